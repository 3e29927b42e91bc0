// vexbind and bound executables: the layout of the bound file (runtime with
// the name in its slot, image, trailer), the default name, and how a bound
// program finds its image, names itself and reports a damaged trailer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "image_writer.h"
#include "scratch_folder.h"

using namespace imgfmt;

namespace {

const std::string bin = VEX_BIN_DIR;

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

struct Outcome {
  int status;
  std::string out, err;
};

// Runs a shell command line in the work directory.
Outcome run(const std::string& command) {
  std::string out = scratch_folder() + "/.out", err = scratch_folder() + "/.err";
  std::string line = "cd '" + scratch_folder() + "' && " + command + " >'" + out + "' 2>'" + err + "' </dev/null";
  int status = std::system(line.c_str());
  auto text = [](const std::string& path) {
    auto bytes = read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
  };
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status), text(out), text(err)};
}

std::vector<uint8_t> empty_image() {
  vexc::ImageWriter w;
  w.add_global("count");
  return w.finish();
}

std::string bind(const std::string& output, const std::string& extra = "") {
  write_bytes(scratch_folder() + "/prog.ae", empty_image());
  Outcome r = run(bin + "/vexbind prog.ae -o " + output + " " + extra);
  EXPECT_EQ(r.status, 0) << r.err;
  return scratch_folder() + "/" + output;
}

// The name slot of the unbound runtime: the marker followed by "X1X2" (the
// marker's bytes alone may also appear elsewhere, e.g. in debug data).
size_t runtime_slot() {
  static size_t slot = [] {
    std::vector<uint8_t> bytes = read_bytes(bin + "/vexrun");
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string wanted(kMarker, sizeof kMarker);
    wanted.append(kUnboundSlot, 4);
    size_t at = text.find(wanted);
    return at == std::string_view::npos ? size_t(0) : at + sizeof kMarker;
  }();
  return slot;
}

std::string slot_name(const std::vector<uint8_t>& bound) {
  return std::string(reinterpret_cast<const char*>(&bound[runtime_slot()]));
}

TEST(Binder, BoundFileIsRuntimeNameImageAndTrailer) {
  std::string path = bind("mytool");
  std::vector<uint8_t> runtime = read_bytes(bin + "/vexrun");
  std::vector<uint8_t> bound = read_bytes(path);
  std::vector<uint8_t> image = empty_image();
  ASSERT_EQ(bound.size(), runtime.size() + image.size() + 4);

  size_t slot = runtime_slot();
  ASSERT_NE(slot, 0u);
  EXPECT_EQ(slot_name(bound), "mytool");
  for (size_t i = slot + 6; i < slot + kNameSlotSize; ++i) EXPECT_EQ(bound[i], 0) << i;
  // Everything else of the runtime is unchanged.
  EXPECT_TRUE(std::equal(runtime.begin(), runtime.begin() + long(slot), bound.begin()));
  EXPECT_TRUE(std::equal(runtime.begin() + long(slot + kNameSlotSize), runtime.end(),
                         bound.begin() + long(slot + kNameSlotSize)));
  EXPECT_TRUE(std::equal(image.begin(), image.end(), bound.begin() + long(runtime.size())));
  EXPECT_EQ(vexc::get_u32(&bound[bound.size() - 4]), image.size());

  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
}

TEST(Binder, DefaultNameIsTheOutputStemCutToElevenCharacters) {
  std::string path = bind("averyveryverylongname.bin");
  std::vector<uint8_t> bound = read_bytes(path);
  EXPECT_EQ(slot_name(bound), "averyveryve");
  path = bind("other", "--name given");
  EXPECT_EQ(slot_name(read_bytes(path)), "given");
}

TEST(Binder, BoundProgramUsesItsOwnNameAndNoBanner) {
  bind("mytool");
  // An option error is reported before any phase runs.
  Outcome r = run("./mytool -F");
  EXPECT_EQ(r.err.rfind("mytool: warning: Invalid -F flag\n", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("vexrun 5.0"), std::string::npos);
  // Found through PATH when called by its bare name.
  r = run("PATH='" + scratch_folder() + "' mytool -F");
  EXPECT_EQ(r.err.rfind("mytool: warning: Invalid -F flag\n", 0), 0u) << r.err;
  // The unbound runtime runs the image appended to a bound executable named
  // with an extension (without one it would look for NAME.ae).
  bind("tool.bin");
  r = run(bin + "/vexrun ./tool.bin -F");
  EXPECT_EQ(r.err.rfind("tool: warning: Invalid -F flag\n", 0), 0u) << r.err;
}

// An image with an embedded argument list named on the command line is a
// temporary file of compile and go: it is deleted at exit.  Bound to an
// executable, the same image must not delete the executable.
TEST(Binder, EmbeddedArgumentListDeletesOnlyATemporaryImage) {
  vexc::ImageWriter w;
  w.set_argument_list({"prog", "a"});
  write_bytes(scratch_folder() + "/temp.ae", w.finish());
  Outcome r = run(bin + "/vexrun temp.ae");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(scratch_folder() + "/temp.ae"));

  vexc::ImageWriter w2;
  w2.set_argument_list({"prog", "a"});
  write_bytes(scratch_folder() + "/prog.ae", w2.finish());
  r = run(bin + "/vexbind prog.ae -o keeper");
  ASSERT_EQ(r.status, 0) << r.err;
  r = run("./keeper");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(scratch_folder() + "/keeper"));
}

// A bound program is one file: besides the C library (libc, libm, the
// loader) it needs nothing installed, and it runs from any folder with an
// empty environment.
TEST(Binder, BoundProgramNeedsOnlyTheCLibrary) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer build links its run-time libraries dynamically";
#endif
  bind("alone");
  Outcome r = run("ldd ./alone");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string line, unexpected;
  for (size_t start = 0; start < r.out.size();) {
    size_t end = r.out.find('\n', start);
    line = r.out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? r.out.size() : end + 1;
    bool allowed = false;
    for (const char* known : {"linux-vdso", "libc.so", "libm.so", "ld-linux", "libpthread.so", "libdl.so"})
      allowed = allowed || line.find(known) != std::string::npos;
    if (!allowed && !line.empty()) unexpected += line + "\n";
  }
  EXPECT_EQ(unexpected, "");
  std::filesystem::create_directories(scratch_folder() + "/elsewhere");
  r = run("cd elsewhere && env -i ../alone -F");
  EXPECT_EQ(r.err.rfind("alone: warning: Invalid -F flag\n", 0), 0u) << r.err;
}

TEST(Binder, DamagedBoundExecutables) {
  std::string path = bind("broken");
  std::vector<uint8_t> bytes = read_bytes(path);

  std::vector<uint8_t> long_trailer = bytes;
  uint32_t too_long = uint32_t(bytes.size());  // more than the bytes before the trailer
  for (int i = 0; i < 4; ++i) long_trailer[bytes.size() - 4 + i] = uint8_t(too_long >> (8 * i));
  write_bytes(path, long_trailer);
  Outcome r = run("./broken");
  EXPECT_EQ(r.status, 2);
  // The running file carries no usable image, so argv[0] is tried next.
  EXPECT_EQ(r.err, "vexr: fatal error: (2) invalid awk executable file: ./broken\n");

  std::vector<uint8_t> bad_magic = bytes;
  size_t image_start = bytes.size() - 4 - vexc::get_u32(&bytes[bytes.size() - 4]);
  bad_magic[image_start] ^= 0x55;
  write_bytes(path, bad_magic);
  r = run("./broken");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "vexr: fatal error: Invalid or old version awk program file\n");
}

}  // namespace
