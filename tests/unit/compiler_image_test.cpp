// Compiled images read back by the runtime's own loader: the symbol table
// finds every kind of name (built-ins, special variables, predefined and
// user globals, functions, foreign functions), file:name lookups follow the
// source-file table, and the header carries the phases and the argument list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "compiler.h"
#include "core/code.h"
#include "image/loader.h"
#include "loaded_image.h"

namespace {

class CompiledImage : public testing::Test {
 protected:
  // Compiles the sources with the given arguments, writes the image bytes to a temporary file and
  // loads that file with the runtime's loader. mkstemps is given a suffix length of 3 so the six X
  // characters are replaced while the ".ae" ending is kept. The file is unlinked right after
  // loading. An ASSERT failure here ends only this helper, not the calling test.
  void load(const std::vector<vexc::Source>& sources, const std::vector<std::string>& args = {}) {
    vexc::CompileOutput out = vexc::compile(sources, args, 0, 1700000000u);
    // The streamed message is evaluated only when the assertion fails, which is exactly when
    // errors holds an element.
    ASSERT_TRUE(out.errors.empty()) << out.errors[0].message;
    char path[] = "/tmp/vexc_image_testXXXXXX.ae";
    int fd = mkstemps(path, 3);
    ASSERT_GE(fd, 0);
    close(fd);
    load_image_bytes(path, out.image);
    unlink(path);
  }
  // Unloading after each test means the next test's load starts with no image present.
  void TearDown() override { unload_image(); }
};

// The compiler refuses code deeper than the runtime's stack (20 nested calls
// of 250 arguments); the deepest it accepts, 19 of them, the runtime's
// decoder accepts too.
TEST_F(CompiledImage, DeepestAcceptedExpressionDecodes) {
  // Each level wraps the previous expression as the second argument of sprintf, followed by 249
  // literal ones. For levels 2 this gives sprintf("%s", sprintf("%s", 1, 1, ...), 1, ...).
  auto nested = [](int levels) {
    std::string text = "1";
    for (int depth = 0; depth < levels; ++depth) {
      std::string call = "sprintf(\"%s\", " + text;
      for (int k = 0; k < 249; ++k) call += ", 1";
      text = call + ")";
    }
    return "BEGIN { x = " + text + " }\n";
  };
  std::vector<vexc::Source> too_deep{{"p.awk", nested(20), 0, 0}};
  // Twenty levels must fail at compile time, before any image is produced.
  EXPECT_FALSE(vexc::compile(too_deep).errors.empty());
  load({{"p.awk", nested(19), 0, 0}});
  DecodedFunction* begin = decoded_function(header_function(imgfmt::kOffBeginFunction));
  ASSERT_NE(begin, nullptr);
  // The decoder's depth must exceed the 19 x 250 = 4750 cells the arguments need, and must stay
  // below the stack with its reserve taken off.
  EXPECT_GT(begin->max_depth, 19 * 250);
  EXPECT_LT(begin->max_depth, kStackCells - kStackReserve);
}

TEST_F(CompiledImage, SymbolTableFindsEveryKindOfName) {
  load({{"/src/one.awk", "function helper(x) { return x }\nBEGIN { count = 1; shared = 2 }\n", 0, 0},
        {"/src/two.awk", "extern \"libc.so.6\" int abs(int)\nEND { print helper(shared), abs(-1) }\n", 0, 0}});
  struct Case {
    const char* name;
    int id;
  };
  // A file:name lookup finds the name only when it occurs in that file. shared is used in both
  // files, so two:shared is found. count appears only in one.awk, so two:count gives 0. An unknown
  // file gives 0, and the upper-case ONE still matches one.awk.
  for (Case c : {Case{"helper", 1000}, Case{"count", 8018}, Case{"shared", 8019}, Case{"length", 17},
                 Case{"table", 120}, Case{"NR", 225}, Case{"RS", 200}, Case{"ARGV", 8002},
                 Case{"stdout", 8017}, Case{"abs", 10000}, Case{"one:count", 8018},
                 Case{"two:shared", 8019}, Case{"ONE:shared", 8019}, Case{"one:helper", 1000},
                 Case{"two:count", 0}, Case{"three:count", 0}, Case{"missing", 0}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lookup_name(c.name), c.id);
  }
  EXPECT_NE(header_function(imgfmt::kOffBeginFunction), 0);
  EXPECT_NE(header_function(imgfmt::kOffEndFunction), 0);
  // There is no pattern-action rule, so the main phase is 0. No arguments were given, so the
  // argument list address is 0.
  EXPECT_EQ(header_function(imgfmt::kOffMainFunction), 0);
  EXPECT_EQ(embedded_argument_list(), 0u);
}

TEST_F(CompiledImage, EmbeddedArgumentsAndFunctionNames) {
  // The extra spaces before c do not make it a local: the parameter count is 3. The local d is
  // stored after the ';' in the name list.
  load({{"p.awk", "function f(a, b,   c) { local d; d = a; return d }\n{ print f($1) }\n", 0, 0}},
       {"vexc", "-v", "x=1", "--", "file"});
  uint32_t list = embedded_argument_list();
  ASSERT_NE(list, 0u);
  // The list is a run of NUL-terminated strings ended by an empty string, so the 21 compared bytes
  // include the final double NUL.
  const char* text = reinterpret_cast<const char*>(resolve(list, 20));
  EXPECT_EQ(0, std::memcmp(text, "vexc\0-v\0x=1\0--\0file\0\0", 21));
  const unsigned char* fn = function_entry(1000);
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(read_u16(fn + imgfmt::kFnOffParamCount), 3);
  EXPECT_EQ(read_u16(fn + imgfmt::kFnOffSourceIndex), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(fn + read_u16(fn + imgfmt::kFnOffNameList)), "a b c;d");
  // The unnamed rule is compiled into the main-phase function, and its source index is 0 because
  // it comes from the only file.
  const unsigned char* rule = function_entry(header_function(imgfmt::kOffMainFunction));
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(read_u16(rule + imgfmt::kFnOffSourceIndex), 0);
}

}  // namespace
