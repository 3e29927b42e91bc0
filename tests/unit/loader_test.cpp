// The image loader: stand-alone and appended images, the version and stamp
// check, checked resolving, linking, name lookup, and malformed images
// (including random byte flips) ending in a message instead of a crash.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/cell.h"
#include "core/alloc.h"
#include "image/loader.h"
#include "compiler.h"
#include "image_writer.h"
#include "scratch_folder.h"

using namespace imgfmt;

namespace {

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
// returning void; the path is returned even when writing failed.
std::string write_image(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::string path = scratch_folder() + "/" + name;
  std::string error;
  EXPECT_TRUE(vexc::write_file(path, bytes, &error)) << error;
  return path;
}

// An image with a bit of everything the loader touches: two source files,
// globals defined in each, functions with and without a source file, a hole
// in the function table, strings, an embedded argument list.
struct Sample {
  std::vector<uint8_t> bytes;
  int count_id, other_id, helper_id, phase_id;
  uint32_t hello;
};

// The stamp parameter lets a test build two otherwise equal images whose stamps differ.
Sample make_sample(uint32_t stamp = 1234) {
  vexc::ImageWriter w;
  Sample s;
  int main_file = w.add_source_file("C:\\src\\MAIN.AWK", 10, 20);
  int util_file = w.add_source_file("lib/util.awk", 10, 20);
  s.count_id = w.add_global("count", main_file);
  s.other_id = w.add_global("other", util_file);
  // With "count" defined in both files, "util:count" finds the same id as "main:count", and its
  // symbol record counts two files.
  w.add_global("count", util_file);  // a second definition of the same global
  std::vector<uint8_t> ret = {opcode_byte(OP_RETURN)};
  s.phase_id = w.add_function(ret, 0, ";", vexc::kNoSource, "");
  // A slot reserved first and defined later gives the table a third function, between the phase
  // function and helper.
  int hole = w.reserve_function();
  w.define_function(hole, ret, 0, ";", vexc::kNoSource, "");
  s.helper_id = w.add_function(ret, 1, "x;", util_file, "helper");
  s.hello = w.add_string("hello, world");
  w.set_phase(kOffBeginFunction, s.phase_id);
  w.set_stamp(stamp);
  s.bytes = w.finish();
  return s;
}

class Loader : public ::testing::Test {
 protected:
  // Unloading any image and forgetting the compile stamp before each test means the first
  // check_version of a test accepts whatever stamp its image carries.
  void SetUp() override {
    strings_init();
    unload_image();
    forget_compile_stamp();
  }
  void TearDown() override { unload_image(); }

  // Loading, then the version check, then linking: the order the loader tests use throughout.
  void load_and_link(const std::string& path) {
    ASSERT_TRUE(load_image(path.c_str()));
    ASSERT_TRUE(check_version());
    link_image();
  }
};

TEST_F(Loader, LoadsStandAloneImageAndLinksItsTables) {
  Sample s = make_sample();
  load_and_link(write_image("sample.ae", s.bytes));

  EXPECT_EQ(header_function(kOffBeginFunction), s.phase_id);
  EXPECT_EQ(function_count(), 3);
  const unsigned char* code = function_entry(s.phase_id);
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(read_u16(code + kFnOffOne), 1);
  EXPECT_EQ(code[kFunctionHeaderSize], opcode_byte(OP_RETURN));
  EXPECT_GE(function_code_size(s.phase_id), kFunctionHeaderSize + 1);
  // Function ids start at kFunctionFirst; with three functions, kFunctionFirst + 3 is the first id
  // past the table.
  EXPECT_EQ(function_entry(kFunctionFirst + 3), nullptr);  // beyond the table
  EXPECT_EQ(function_entry(999), nullptr);
  EXPECT_EQ(function_source_index(s.phase_id), kNoSourceFile);
  // helper was added with util_file, the second source file added, so its index is 1; a function
  // added with kNoSource gives kNoSourceFile.
  EXPECT_EQ(function_source_index(s.helper_id), 1);

  ASSERT_EQ(source_file_count(), 2);
  EXPECT_STREQ(source_file_name(0)->bytes, "C:\\src\\MAIN.AWK");
  EXPECT_STREQ(source_file_name(1)->bytes, "lib/util.awk");
  EXPECT_EQ(source_file_name(2), nullptr);
  EXPECT_EQ(source_file_name(-1), nullptr);

  String* hello = image_string(s.hello);
  EXPECT_EQ(hello->length, 12u);
  EXPECT_STREQ(hello->bytes, "hello, world");
  EXPECT_GE(hello->refs, 1);
}

// The cases show the rules of qualified names: the qualifier is the file's base name without
// directory or extension, compared ignoring case ("MAIN", "Main" and "main" all match
// C:\src\MAIN.AWK); a name is found only through a file that defines it, so "main:other" and
// "main:helper" give 0; built-ins and specials cannot be qualified; a qualifier with an extension
// or a directory finds nothing.
TEST_F(Loader, NameLookupPlainAndFileQualified) {
  Sample s = make_sample();
  load_and_link(write_image("names.ae", s.bytes));

  struct {
    const char* name;
    int id;
  } cases[] = {
      {"count", s.count_id},        {"other", s.other_id},  {"helper", s.helper_id},
      {"length", BI_length},        {"FS", SV_FS},          {"ARGV", G_ARGV},
      {"stdout", G_stdout},         {"nosuch", 0},          {"", 0},
      {"main:count", s.count_id},   {"MAIN:count", s.count_id}, {"Main:count", s.count_id},
      {"util:count", s.count_id},   {"util:other", s.other_id}, {"main:other", 0},
      {"util:helper", s.helper_id}, {"main:helper", 0},     {"nofile:count", 0},
      {"main:nosuch", 0},           {"main:length", 0},     {"main:FS", 0},
      {"main.awk:count", 0},        {"src\\main:count", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup_name(c.name), c.id) << c.name;

  uint32_t record = 0;
  EXPECT_EQ(lookup_name("count", &record), s.count_id);
  const unsigned char* bytes = symbol_record(record);
  // The low four bits of the record's first u16 give the symbol's kind, and the next u16 the
  // number of files defining it.
  EXPECT_EQ(read_u16(bytes) & 0x0F, kSymUserGlobal);
  EXPECT_EQ(read_u16(bytes + 2), 2);  // defined in two files
}

TEST_F(Loader, AppendedImageIsFoundThroughTheTrailer) {
  Sample s = make_sample();
  // 5000 bytes stand for the runtime's own, then the image and its trailer.
  const size_t runtime_size = 5000;
  // 5000 filler bytes of 0x7F come first, then the image, then four bytes giving the image's
  // length.
  std::vector<uint8_t> bound(runtime_size + s.bytes.size() + 4, 0x7F);
  std::copy(s.bytes.begin(), s.bytes.end(), bound.begin() + long(runtime_size));
  uint32_t length = uint32_t(s.bytes.size());
  // The length is written low byte first: a length of 0x1234 gives the bytes 34 12 00 00.
  for (size_t i = 0; i < 4; ++i) bound[runtime_size + length + i] = uint8_t(length >> (8 * i));

  // None of these names ends in .ae, so each file is read as a runtime with an image appended and
  // found through its trailer.
  for (const char* name : {"prog", "prog.exe", "prog.ae.exe", "x"}) {
    unload_image();
    load_and_link(write_image(name, bound));
    EXPECT_EQ(lookup_name("count"), s.count_id) << name;
  }
  // The extension test ignores case: .AE is a stand-alone image.
  unload_image();
  load_and_link(write_image("UPPER.AE", s.bytes));
  EXPECT_EQ(lookup_name("other"), s.other_id);
}

// The first stamp accepted, 100, is remembered: an image stamped 200 then fails the check, and
// reloading the first image passes it again.
TEST_F(Loader, StampMustMatchTheFirstAcceptedImage) {
  std::string first = write_image("first.ae", make_sample(100).bytes);
  std::string second = write_image("second.ae", make_sample(200).bytes);
  ASSERT_TRUE(load_image(first.c_str()));
  EXPECT_TRUE(check_version());
  ASSERT_TRUE(load_image(second.c_str()));
  EXPECT_FALSE(check_version());
  ASSERT_TRUE(load_image(first.c_str()));
  EXPECT_TRUE(check_version());
}

TEST_F(Loader, WrongMagicOrVersionFailsTheCheck) {
  for (size_t offset : {size_t(kOffMagic), size_t(kOffVersion)}) {
    std::vector<uint8_t> bytes = make_sample().bytes;
    // Flips bit 4 of the second byte of the magic or version field; loading still succeeds and
    // only the check fails.
    bytes[offset + 1] ^= 0x10;
    ASSERT_TRUE(load_image(write_image("bad.ae", bytes).c_str()));
    EXPECT_FALSE(check_version());
  }
}

TEST_F(Loader, MissingFileIsReportedToTheCaller) {
  EXPECT_FALSE(load_image((scratch_folder() + "/none.ae").c_str()));
  // Nothing was loaded, since SetUp unloaded any image, so the check fails too.
  EXPECT_FALSE(check_version());
}

TEST_F(Loader, LaterSegmentCutShortLeavesAHole) {
  vexc::ImageWriter w;
  std::string big(30000, 'x');
  uint32_t first = w.add_string(big);
  // Two strings of over 30000 bytes each cannot share one segment, since segment sizes are stored
  // as u16 (see file_offset), so the second starts a new segment.
  uint32_t second = w.add_string(big + "y");  // does not fit: a segment of its own
  w.add_global("count");
  std::vector<uint8_t> bytes = w.finish();
  ASSERT_NE(address_segment(first), address_segment(second));
  // Cut the image inside the last segment (it holds the tables): loading
  // still succeeds, an address into it is an invalid vmid when used.
  int count = int(read_u32(&bytes[kOffSegmentCount]));
  // Cutting 10 bytes from the end shortens the last segment; the first string lies in an earlier
  // segment and still resolves.
  bytes.resize(bytes.size() - 10);
  ASSERT_TRUE(load_image(write_image("cut.ae", bytes).c_str()));
  EXPECT_TRUE(check_version());
  EXPECT_NE(resolve_or_null(first, 8), nullptr);
  EXPECT_EQ(resolve_or_null(make_address(count - 1, 4), 1), nullptr);
  // Resolving into the cut segment ends the process with exit code 2 and a message naming that
  // segment, count - 1.
  EXPECT_EXIT(resolve(make_address(count - 1, 4)), ::testing::ExitedWithCode(2),
              "vexr: internal error: invalid vmid: " + std::to_string(count - 1));
}

// after is the number of bytes from the string to the end of its segment: a read of exactly that
// many is allowed, one more is refused, as are offset 0xFFFF, segment -1 and segment 599.
TEST_F(Loader, ResolveChecksTheSegmentSize) {
  Sample s = make_sample();
  load_and_link(write_image("bounds.ae", s.bytes));
  int segment = address_segment(s.hello);
  size_t after = segment_bytes_after(s.hello);
  ASSERT_GT(after, 0u);
  EXPECT_NE(resolve_or_null(s.hello, after), nullptr);
  EXPECT_EQ(resolve_or_null(s.hello, after + 1), nullptr);
  EXPECT_EQ(resolve_or_null(make_address(segment, 0xFFFF), 1), nullptr);
  EXPECT_EQ(resolve_or_null(make_address(-1, 0), 1), nullptr);
  EXPECT_EQ(resolve_or_null(make_address(599, 0), 1), nullptr);
  EXPECT_EXIT(resolve(s.hello, after + 1), ::testing::ExitedWithCode(2),
              "vexr: fatal error: \n     invalid program image: record runs past the end of its "
              "segment at");
  // A string address 2 bytes past a valid one is not on a 4-byte boundary and ends the process.
  EXPECT_EXIT(image_string(s.hello + 2), ::testing::ExitedWithCode(2),
              "string object not on a 4-byte boundary");
}

// Patches one u32 of the sample and expects the named fatal error when it is
// loaded and linked (or when its strings are used).
struct Corruption {
  const char* what;
  // header_offset is where the value is written; whether it takes 4 or 2 bytes is decided by the
  // test from the offset.
  size_t header_offset;
  uint32_t value;
  const char* message;
};

TEST_F(Loader, MalformedHeadersEndWithAMessage) {
  Corruption cases[] = {
      {"segment count", kOffSegmentCount, 601, "segment count outside 0-600"},
      {"function count", kOffFunctionCount, 0x7FFF, "function count outside 0-2000"},
      {"function table", kOffFunctionTable, make_address(0, 0x7FF0), "record runs past the end"},
      {"symbol table", kOffSymbolTable, make_address(40, 0), "invalid vmid: 40"},
      {"source count", kOffSourceCount, 0x4000, "record runs past the end"},
      {"global count", kOffGlobalCount, 3, "global variable count outside 18-2000"},
  };
  for (const Corruption& c : cases) {
    std::vector<uint8_t> bytes = make_sample().bytes;
    // The segment count, function table and symbol table fields are 4 bytes wide, the others 2;
    // either way the value is written low byte first.
    bool wide = c.header_offset == kOffSegmentCount || c.header_offset == kOffFunctionTable ||
                c.header_offset == kOffSymbolTable;
    for (int i = 0; i < (wide ? 4 : 2); ++i) bytes[c.header_offset + i] = uint8_t(c.value >> (8 * i));
    std::string path = write_image("corrupt.ae", bytes);
    // Inside the death-test child the image is loaded, checked and linked, then exit(0) is called,
    // so a corruption that is not caught gives code 0 and fails the expectation; for example a
    // segment count of 601 is above 600 and a global count of 3 is below 18.
    EXPECT_EXIT(
        {
          if (load_image(path.c_str()) && check_version()) link_image();
          std::exit(0);
        },
        ::testing::ExitedWithCode(2), c.message)
        << c.what;
  }
}

// Where an image address lies in the image file.
size_t file_offset(const std::vector<uint8_t>& bytes, uint32_t address) {
  // The segments follow the header in order, with their sizes as u16 values at kOffSegmentSizes:
  // an address at offset 8 of segment 2, with segments 0 and 1 of 100 and 200 bytes, is at
  // kHeaderSize + 300 + 8.
  size_t at = kHeaderSize;
  for (int k = 0; k < address_segment(address); ++k) at += read_u16(&bytes[kOffSegmentSizes + 2 * k]);
  return at + size_t(address_offset(address));
}

TEST_F(Loader, FunctionTableEntriesOutsideEverySegmentAreRefused) {
  for (uint32_t entry : {make_address(-1, 16), make_address(1, 16), make_address(0, 0x7FFF)}) {
    std::vector<uint8_t> bytes = make_sample().bytes;
    // The header gives the function table's image address; its file offset is where the first
    // entry is overwritten.
    size_t at = file_offset(bytes, read_u32(&bytes[kOffFunctionTable]));
    for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(entry >> (8 * i));
    std::string path = write_image("badentry.ae", bytes);
    EXPECT_EXIT(
        {
          if (load_image(path.c_str()) && check_version()) link_image();
          std::exit(0);
        },
        ::testing::ExitedWithCode(2), "function table entry outside every segment")
        << std::hex << entry;
  }
}

// The loader accepts the oversized string when loading and linking; only image_string checks the
// length and exits.
TEST_F(Loader, StringRunningPastItsSegmentIsRefused) {
  Sample s = make_sample();
  // Find the string object in the file and give it a huge length.
  std::vector<uint8_t>& bytes = s.bytes;
  const char* text = "hello, world";
  auto at = std::search(bytes.begin(), bytes.end(), text, text + 12);
  ASSERT_NE(at, bytes.end());
  // The string's header comes just before its text, so the header starts kStringHeaderSize bytes
  // before the match.
  size_t length_at = size_t(at - bytes.begin()) - kStringHeaderSize;
  // Setting the third byte of the field at the header's start to 0x7F makes the length far larger
  // than the segment.
  bytes[length_at + 2] = 0x7F;
  std::string path = write_image("longstring.ae", bytes);
  load_and_link(path);
  EXPECT_EXIT(image_string(s.hello), ::testing::ExitedWithCode(2),
              "string object runs past the end of its segment");
}

// Random byte flips and truncations of a valid image: loading, linking and
// every lookup either work or end with a message; never a crash or a
// sanitizer report (the sanitizer build exits with status 1 on those).
TEST_F(Loader, RandomCorruptionNeverCrashes) {
  Sample s = make_sample();
  // A fixed seed makes every round reproducible, so a failing round number can be run again.
  std::mt19937 random(20240611);
  const char* names[] = {"count", "other", "helper", "main:count", "util:helper", "length", "FS"};
  int loaded = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> bytes = s.bytes;
    int flips = 1 + int(random() % 6);
    for (int f = 0; f < flips; ++f) {
      // Half of the flips hit the header's interesting first 0x60 bytes.
      size_t at = random() % 2 ? random() % 0x60 : random() % bytes.size();
      bytes[at] ^= uint8_t(1u << (random() % 8));
    }
    // One round in eight also truncates the image to a random length, which can be 0 bytes.
    if (random() % 8 == 0) bytes.resize(random() % bytes.size());
    std::string path = write_image("fuzz.ae", bytes);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // Each round runs in a child with standard error sent to /dev/null: exit code 3 means loading
    // or the check failed, 2 a fatal message, 0 that every lookup worked; a signal or any other
    // code fails the test.
    if (child == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      if (!load_image(path.c_str()) || !check_version()) _exit(3);
      link_image();
      for (const char* name : names) lookup_name(name);
      for (int i = 0; i < source_file_count(); ++i) source_file_name(i);
      for (int id = kFunctionFirst; id < kFunctionFirst + function_count(); ++id) {
        const unsigned char* code = function_entry(id);
        if (code) {
          // Reading the last byte of each function's code through a volatile keeps the read, so a
          // code size that runs past the image shows up as a crash or a sanitizer report.
          volatile unsigned char last = code[function_code_size(id) - 1];
          (void)last;
          function_source_index(id);
        }
      }
      image_string(s.hello);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "round " << round << " killed by signal " << WTERMSIG(status);
    int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == 2 || code == 3) << "round " << round << " exit " << code;
    loaded += code == 0;
  }
  // Most single flips land in bytes the loader never reads.
  EXPECT_GT(loaded, 20);
}

// The same over a compiled program run by vexrun: whatever a flip hits
// (header, tables, symbol table, code, strings), the runtime ends with its
// output or a message, never with a signal or a sanitizer report.
TEST(LoaderProcess, RandomCorruptionOfAProgramNeverCrashesTheRuntime) {
  // The program uses functions, arrays, field splitting, patterns and printf, so that flips can
  // hit many kinds of code and strings.
  const char* program =
      "function add(a, b) { return a + b }\n"
      "BEGIN { FS = \":\"; x[\"k\"] = 1 }\n"
      "{ n[$1] += add($2, 1); s = s substr($0, 2, 3) }\n"
      "/b/ { print toupper($1), length(s) }\n"
      "END { for (k in n) printf \"%s=%d\\n\", k, n[k]; print sprintf(\"%5.2f\", 3.14159) }\n";
  vexc::CompileOutput compiled = vexc::compile({{"fuzz.awk", program}});
  ASSERT_TRUE(compiled.errors.empty());
  std::string input = scratch_folder() + "/fuzz-input.txt";
  std::ofstream(input) << "a:1\nb:2\nc:3\n";
  std::string runtime = std::string(VEX_BIN_DIR) + "/vexrun";
  std::mt19937 random(977);
  int ran = 0;
  for (int round = 0; round < 150; ++round) {
    std::vector<uint8_t> bytes = compiled.image;
    int flips = 1 + int(random() % 4);
    for (int f = 0; f < flips; ++f) {
      // Here random() % 5 sends four flips in five anywhere in the image and one in five into the
      // first 0x60 bytes.
      size_t at = random() % 5 ? random() % bytes.size() : random() % 0x60;
      bytes[at] ^= uint8_t(1u << (random() % 8));
    }
    std::string path = write_image("program-fuzz.ae", bytes);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The runtime runs with all three standard descriptors on /dev/null; its exit code must be 0
    // or 2, and at least eleven of the 150 rounds must run through.
    if (child == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execl(runtime.c_str(), runtime.c_str(), path.c_str(), input.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "round " << round << " killed by signal " << WTERMSIG(status);
    int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == 2) << "round " << round << " exit " << code;
    ran += code == 0;
  }
  EXPECT_GT(ran, 10);
}

// live_blocks counts blocks handed out and not released: allocate(0) still counts one, reallocate
// keeps the count, and releasing nullptr changes nothing.
TEST(Alloc, CountsLiveBlocks) {
  int32_t before = live_blocks;
  void* a = allocate(0);
  void* b = allocate_zeroed(64);
  EXPECT_EQ(live_blocks, before + 2);
  EXPECT_EQ(static_cast<unsigned char*>(b)[63], 0);
  b = reallocate(b, 4096);
  EXPECT_EQ(live_blocks, before + 2);
  release(a);
  release(b);
  release(nullptr);
  EXPECT_EQ(live_blocks, before);
}

}  // namespace
