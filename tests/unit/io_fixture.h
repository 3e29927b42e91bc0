// Shared set-up of the stream, record and field tests: a runtime with the
// predefined globals and the input side ready, working in a fresh directory.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/cell.h"
#include "core/report.h"
#include "image/image_format.h"
#include "input/fields.h"
#include "input/record.h"
#include "startup/startup.h"
#include "stream/stream.h"
#include "runtime_start.h"
#include "win32_compat.h"

// Base fixture for the stream, record and field tests. It starts the runtime and gives each test
// its own temporary directory as both working directory and TMPDIR. TearDown closes the streams,
// returns to the old directory and deletes the temporary one.
class IoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_runtime_once();
#ifdef _WIN32
    // Commands need the interpreter from ENVIRON (COMSPEC), which the
    // runtime's start builds.
    static const bool environment_built = (build_environ(nullptr), true);
    (void)environment_built;
#endif
    // mkdtemp replaces the XXXXXX in the buffer with a unique suffix and creates the directory.
    std::string pattern = test_temp_folder() + "io_test_XXXXXX";
    directory_ = mkdtemp(pattern.data());
    // If getcwd fails, previous_ is left empty and TearDown does not try to change back.
    if (!getcwd(previous_, sizeof previous_)) previous_[0] = 0;
    EXPECT_EQ(chdir(directory_.c_str()), 0);
    // TMPDIR points into the test directory, so temporary files the runtime makes there are
    // removed with it.
    set_text(imgfmt::SV_TMPDIR, directory_);
  }
  void TearDown() override {
    // Streams are closed before the directory is removed, because on Windows files that are still
    // open cannot be deleted.
    streams_close_all();
    if (previous_[0] && chdir(previous_) != 0) ADD_FAILURE() << "chdir back";
    std::error_code error;
#ifdef _WIN32
    // Read-only files (the attribute) cannot be removed on Windows.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory_, error))
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::add, error);
#endif
    // The error_code overload reports failure through error instead of throwing.
    std::filesystem::remove_all(directory_, error);
    if (error) ADD_FAILURE() << "cleanup: " << error.message();
  }

  // Returns a string cell that the caller must release.
  static Cell text_cell(const std::string& text) {
    Cell c;
    set_string(&c, string_new(text.data(), text.size()));
    return c;
  }
  static void set_text(int id, const std::string& text) {
    Cell c = text_cell(text);
    write_special(id, &c);
    cell_release(&c);
  }
  static void set_number(int id, int value) {
    Cell c;
    set_int(&c, value);
    write_special(id, &c);
  }
  static std::string text_of(const String* s) { return std::string(s->bytes, s->length); }
  static std::string global_text(int id) {
    String* s = to_string(global_cell(id));
    std::string r = text_of(s);
    string_release(s);
    return r;
  }
  // Binary mode keeps bytes such as CR LF and 0x1A exactly as given. A failing ASSERT_NE returns
  // only from this helper.
  static void write_file(const std::string& name, const std::string& bytes) {
    FILE* f = std::fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  // A missing file gives the text "<missing>" instead of failing the test.
  static std::string read_file(const std::string& name) {
    FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) return "<missing>";
    std::string r;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) r.append(chunk, n);
    std::fclose(f);
    return r;
  }
  static int open_descriptors() {
    int n = 0;
#ifdef _WIN32
    // The C runtime's descriptors.
    for (int fd = 0; fd < 2048; ++fd) n += _get_osfhandle(fd) != -1;
    return n;
#endif
    // The count includes "." and ".." and the descriptor opendir holds, so only the difference
    // between two calls is meaningful.
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d)) ++n;
    closedir(d);
    return n;
  }
  // Opens name for reading through the getline gate.
  static Stream* reader(const std::string& name) {
    Cell c = text_cell(name);
    Stream* s = stream_for_operation(&c, MODE_READ, "getline",
                                     GATE_OPEN | GATE_DIRECTION | GATE_REDIRECTION);
    cell_release(&c);
    return s;
  }
  static Stream* writer(const std::string& name, uint16_t mode) {
    Cell c = text_cell(name);
    Stream* s = stream_for_operation(&c, mode, "print",
                                     GATE_OPEN | GATE_WARN | GATE_DIRECTION | GATE_REDIRECTION);
    cell_release(&c);
    return s;
  }
  static void print_line(Stream* s, const std::string& text) {
    Cell c = text_cell(text);
    print_values(s, &c, 1);
    cell_release(&c);
  }
  // Every record of s with the RSM after it.
  static std::vector<std::pair<std::string, std::string>> records(Stream* s) {
    std::vector<std::pair<std::string, std::string>> out;
    // read_record returns null at the end of input. G_RSM is read right after each record, so it
    // holds the separator text that ended that record.
    while (String* r = read_record(s)) {
      out.emplace_back(text_of(r), global_text(imgfmt::G_RSM));
      string_release(r);
      // The cap stops a reader that never reaches the end.
      if (out.size() > 100000) break;
    }
    return out;
  }

  // Path of the temporary directory created for the test.
  std::string directory_;
  // Working directory before the test; empty when getcwd failed.
  char previous_[4096];
};
