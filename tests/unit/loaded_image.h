// Plumbing of the tests that load an image into the test process itself:
// making image bytes the loaded, linked image, and letting go of the values
// that still hold strings of an image before it goes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/cell.h"
#include "core/engine.h"
#include "image/loader.h"
#include "image_writer.h"
#include "input/fields.h"

// Writes `bytes` to the file `path` and makes them the loaded and linked
// image in place of any image before.  The file stays for the caller.
inline void load_image_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::string error;
  ASSERT_TRUE(vexc::write_file(path, bytes, &error)) << error;
  unload_image();
  forget_compile_stamp();
  ASSERT_TRUE(load_image(path.c_str()));
  ASSERT_TRUE(check_version());
  link_image();
}

// Values that may hold string objects of the image go before the image: the
// record, the field table's split of it, and the globals.
inline void release_image_values() {
  if (!image_loaded()) return;
  Cell empty;
  string_retain(empty_string);
  set_string(&empty, empty_string);
  field_set(0, &empty);
  Cell first;  // splitting again drops the field table's hold on the old record
  field_get(1, &first);
  cell_release(&first);
  globals_init(0);
}

// A fixture for tests that load images in-process: the modules an image
// needs started once per suite, and no image, program or compile stamp left
// over from the test before or kept after.
class LoadedImageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    strings_init();
    fields_init();
    specials_init();
  }
  void SetUp() override {
    forget_image();
    forget_compile_stamp();
  }
  void TearDown() override { forget_image(); }

  // Modules of a suite that hold state of the program loaded.
  virtual void reset_modules() {}

 private:
  void forget_image() {
    release_image_values();
    reset_modules();
    engine_reset_program();
    unload_image();
  }
};
