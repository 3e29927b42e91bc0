// One folder under the temporary folder (/tmp) for the files a test program makes: created on first
// use, removed with everything in it once all the program's tests are over.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "win32_compat.h"

inline const std::string& scratch_folder() {
  static const std::string folder = [] {
    // Named after the program without its "_test": paths stay short enough
    // for messages that quote them on one line.
#ifdef _WIN32
    std::string name = std::filesystem::path(__argv[0]).stem().string();
#else
    std::string name = program_invocation_short_name;
#endif
    if (name.size() > 5 && name.compare(name.size() - 5, 5, "_test") == 0) name.resize(name.size() - 5);
    std::string pattern = test_temp_folder() + "vex-" + name + "-XXXXXX";
    if (!mkdtemp(pattern.data())) ADD_FAILURE() << "no scratch folder";
    return pattern;
  }();
  return folder;
}

struct RemoveScratchFolder : ::testing::Environment {
  void TearDown() override { std::filesystem::remove_all(scratch_folder()); }
};
inline const auto* const remove_scratch_folder =
    ::testing::AddGlobalTestEnvironment(new RemoveScratchFolder);
