// Foreign calls: decorated second names, the library name forms, callback
// words as the program sees them, entry points kept after the first call,
// and malformed descriptors.  Calls into libc and libm from compiled programs
// are covered end to end (tests/e2e/foreign.cases).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "builtins/foreign.h"
#include "compiler.h"
#include "core/cell.h"
#include "core/engine.h"
#include "image/loader.h"
#include "input/fields.h"
#include "loaded_image.h"
#include "platform/platform.h"

namespace {

// ---------------------------------------------------------------------------
// Decorated names and library names
// ---------------------------------------------------------------------------

TEST(ForeignNames, DecoratedSecondNameCountsArgumentBytes) {
  struct Case {
    uint16_t return_word;
    std::vector<unsigned char> types;
    const char* expected;  // null: no second name
  } cases[] = {
      {0x42, {2, 4, 7}, "_f@16"},   // int, double, char*: 4 + 8 + 4
      {0x42, {}, "_f@0"},
      {0x42, {34, 5, 20}, "_f@12"},  // unsigned int, float, double*: one word each
      {0x82, {2}, "fA"},
      {0xC2, {2}, nullptr},         // both bits: no second name
      {0x02, {2}, nullptr},
  };
  for (const Case& c : cases) {
    char out[64];
    bool made = foreign_decorated_name("f", c.return_word, c.types.data(), int(c.types.size()), out, sizeof out);
    if (!c.expected) {
      EXPECT_FALSE(made) << std::hex << c.return_word;
      continue;
    }
    ASSERT_TRUE(made) << std::hex << c.return_word;
    EXPECT_STREQ(out, c.expected);
  }
  char tiny[4];
  EXPECT_FALSE(foreign_decorated_name("long_name", 0x42, nullptr, 0, tiny, sizeof tiny));
}

TEST(ForeignNames, LibraryNamesAreTriedInTheirShortForms) {
  // "ffi" is found as libffi.so, "libffi" as libffi.so, a file name as given;
  // "m" as libm.so.6 (libm.so is a linker script), "dl" as libdl.so.2 (no
  // libdl.so at all).
  for (const char* name : {"ffi", "libffi", "libm.so.6", "m", "dl"}) {
    OsLibrary* library = os_library_load(name);
    ASSERT_NE(library, nullptr) << name;
    os_library_free(library);
  }
  OsLibrary* m = os_library_load("libm.so.6");
  auto fabs_entry = reinterpret_cast<double (*)(double)>(os_library_symbol(m, "fabs"));
  ASSERT_NE(fabs_entry, nullptr);
  EXPECT_EQ(fabs_entry(-2.5), 2.5);
  EXPECT_EQ(os_library_symbol(m, "vex_no_such_function"), nullptr);
  os_library_free(m);

  // The reason is the loader's own, for the name as the program gave it.
  EXPECT_EQ(os_library_load("vexnosuchlib"), nullptr);
  EXPECT_STREQ(os_library_error(), "vexnosuchlib: cannot open shared object file: No such file or directory");
  // A path is only tried as given: no lib<name>.so form of it.
  EXPECT_EQ(os_library_load("/nonexistent/ffi"), nullptr);
  EXPECT_STREQ(os_library_error(), "/nonexistent/ffi: cannot open shared object file: No such file or directory");
}

// ---------------------------------------------------------------------------
// Programs
// ---------------------------------------------------------------------------

class Foreign : public LoadedImageTest {
 protected:
  void reset_modules() override { foreign_reset(); }

  std::string path_ = "/tmp/foreign_test_" + std::to_string(getpid()) + ".ae";

  // Compiles source, lets patch change the image bytes, loads it and runs
  // its BEGIN actions.
  void run(const std::string& source, void (*patch)(std::vector<uint8_t>&) = nullptr) {
    vexc::CompileOutput out = vexc::compile({vexc::Source{"prog.awk", source}});
    ASSERT_TRUE(out.errors.empty()) << out.errors[0].message;
    if (patch) patch(out.image);
    load_image_bytes(path_, out.image);
    std::remove(path_.c_str());
    if (HasFatalFailure()) return;
    engine_init();
    awk_begin_exec();
  }

  static const Cell* global(const char* name) {
    int id = lookup_name(name);
    EXPECT_GE(id, 8000) << name;
    return global_cell(id);
  }
  static std::string text(const char* name) {
    String* s = to_string(global(name));
    std::string r(s->bytes, s->length);
    string_release(s);
    return r;
  }
};

// The slots' entries as a library sees them: stdcall with four words on
// 32-bit Windows (the default convention there), plain functions elsewhere.
#if defined(_WIN32) && defined(__i386__)
using Trampoline = intptr_t(__attribute__((stdcall)) *)(uintptr_t, uintptr_t, uintptr_t, uintptr_t);
#else
using Trampoline = intptr_t (*)(uintptr_t, uintptr_t, uintptr_t, uintptr_t);
#endif

TEST_F(Foreign, CallbackWordsAreIntsWhenTheyFit32BitsElseWholeAddresses) {
  run(R"(function cb(a, b, c, d) { ta = typeof(a); tb = typeof(b); tc = typeof(c)
           va = a; vb = b; vc = c; return d }
         BEGIN { p = registercallback("cb") })");
  ASSERT_EQ(global("p")->tag, TAG_RAW_POINTER);
  ASSERT_EQ(global("p")->v.p, callback_address(0));
  auto trampoline = reinterpret_cast<Trampoline>(callback_address(0));
  const uintptr_t address = 0x7ffd12345678u;
  intptr_t r = trampoline(uintptr_t(intptr_t(-5)), 0xFFFFFFFFu, address, uintptr_t(intptr_t(-3)));
  EXPECT_EQ(r, -3);  // an int result comes back sign-extended
  EXPECT_EQ(text("ta"), "int");
  EXPECT_EQ(global("va")->v.i, -5);
  EXPECT_EQ(text("tb"), "int");
  EXPECT_EQ(global("vb")->v.i, -1);
  EXPECT_EQ(text("tc"), "raw_pointer");
  EXPECT_EQ(global("vc")->v.bits, uint64_t(address));
  // An address returned by the function comes back whole.
  EXPECT_EQ(trampoline(1, 2, 3, address), intptr_t(address));
}

TEST_F(Foreign, CallbackSlotsAreReusedAndFreedSlotsReportAnError) {
  run(R"(function f(a, b, c, d) { return a * 10 + b }
         function g(a, b, c, d) { return a }
         BEGIN { x = registercallback("f"); y = registercallback("g"); z = registercallback("f")
                 u = unregistercallback("f"); w = registercallback("g") })");
  EXPECT_EQ(global("u")->v.i, 1);
  // The first slot was freed and taken again by g.
  EXPECT_EQ(global("w")->v.p, callback_address(0));
  EXPECT_EQ(reinterpret_cast<Trampoline>(callback_address(0))(7, 1, 0, 0), 7);
  EXPECT_EQ(reinterpret_cast<Trampoline>(callback_address(2))(7, 1, 0, 0), 71);
  foreign_reset();
  EXPECT_EXIT(reinterpret_cast<Trampoline>(callback_address(1))(1, 2, 3, 4), testing::ExitedWithCode(2),
              "Attempt to call unregistered call back function");
}

#if defined(_WIN32) && defined(__i386__)
// Pushes count words (words[0] nearest the top) and calls entry as a
// library would, stores EAX in *result and returns how far the stack
// pointer moved across the call: 0 when the entry removed every word,
// -4 * count when it left them to the caller.
extern "C" int32_t vex_test_call_measuring(void* entry, const uint32_t* words, uint32_t count, uint32_t* result);
asm(R"(
  .text
  .globl _vex_test_call_measuring
_vex_test_call_measuring:
  pushl %ebp
  movl %esp, %ebp
  pushl %esi
  pushl %edi
  pushl %ebx
  movl 12(%ebp), %esi
  movl 16(%ebp), %ecx
  movl %esp, %edi
1:
  testl %ecx, %ecx
  jz 2f
  decl %ecx
  pushl (%esi,%ecx,4)
  jmp 1b
2:
  call *8(%ebp)
  movl 20(%ebp), %ecx
  movl %eax, (%ecx)
  movl %esp, %eax
  subl %edi, %eax
  movl %edi, %esp
  popl %ebx
  popl %edi
  popl %esi
  popl %ebp
  ret
)");

TEST_F(Foreign, CallbackEntriesRemoveTheWordsTheirConventionSays) {
  run(R"(function f(a, b, c, d) { return a * 1000 + b * 100 + c * 10 + d }
         BEGIN { x = registercallback("f"); y = registercallback("f", "cdecl"); z = registercallback("f", "stdcall 2") })");
  const uint32_t words[4] = {1, 2, 3, 4};
  uint32_t result = 0;
  // stdcall, four words: all removed by the entry.
  EXPECT_EQ(vex_test_call_measuring(callback_address(0), words, 4, &result), 0);
  EXPECT_EQ(result, 1234u);
  // cdecl: the caller removes its words (as msvcrt's qsort does).
  EXPECT_EQ(vex_test_call_measuring(callback_address(1), words, 4, &result), -16);
  EXPECT_EQ(result, 1234u);
  // stdcall, two words: two removed, the missing arguments are 0.
  EXPECT_EQ(vex_test_call_measuring(callback_address(2), words, 2, &result), 0);
  EXPECT_EQ(result, 1200u);
}
#endif

TEST_F(Foreign, EntryPointIsKeptAfterTheFirstCall) {
  run(R"(extern "" int labs(int)
         BEGIN { a = labs(-4); DLLS = ""; b = labs(-5) })");
  EXPECT_EQ(global("a")->v.i, 4);
  EXPECT_EQ(global("b")->v.i, 5);
}

// Patches the descriptor whose name text is text: offset 0 is the
// descriptor's first byte.
void patch_descriptor(std::vector<uint8_t>& image, const char* text, size_t offset, uint8_t value) {
  std::string needle(text, std::strlen(text) + 1);
  auto at = std::search(image.begin(), image.end(), needle.begin(), needle.end());
  ASSERT_NE(at, image.end());
  size_t start = size_t(at - image.begin()) - 28;
  image[start + offset] = value;
}

TEST_F(Foreign, MalformedDescriptorsAreInternalErrors) {
  const char* source = R"(extern "libc.so.6" int abs(int)
                          BEGIN { print abs(-1) })";
  struct Case {
    void (*patch)(std::vector<uint8_t>&);
    const char* message;
  } cases[] = {
      {[](std::vector<uint8_t>& i) { patch_descriptor(i, "libc.so.6:abs", 0, 21); }, "#4e03H"},
      {[](std::vector<uint8_t>& i) { patch_descriptor(i, "libc.so.6:abs", 28 + 9, 'x'); }, "#4e04H"},
      {[](std::vector<uint8_t>& i) { patch_descriptor(i, "libc.so.6:abs", 2, 9); }, "#4e02H"},
      {[](std::vector<uint8_t>& i) { patch_descriptor(i, "libc.so.6:abs", 8, 12); }, "#4e01H"},
      {[](std::vector<uint8_t>& i) { patch_descriptor(i, "libc.so.6:abs", 8, 22); }, "#4e01H"},
      {[](std::vector<uint8_t>& i) { patch_descriptor(i, "libc.so.6:abs", 8, 32 + 4); }, "#4e01H"},
  };
  for (const Case& c : cases) EXPECT_EXIT(run(source, c.patch), testing::ExitedWithCode(2), c.message);
}

}  // namespace
