// vexbind: binds a program image to a copy of the runtime, giving a
// standalone program.
//
//   vexbind IMAGE.ae -o OUTPUT [--name NAME] [--runtime PATH]
//
// The copy of vexrun (default: the one beside vexbind) gets NAME (default:
// OUTPUT's file name without extension, cut to 11 characters) in the name
// slot after its marker; the image follows the runtime's bytes, then a
// 4-byte little-endian trailer with the image's length.  The result is
// marked executable.
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "image/image_format.h"
#include "version/version.h"

namespace {

using Bytes = std::vector<unsigned char>;

int fail(const std::string& message) {
  std::fprintf(stderr, "vexbind: %s\n", message.c_str());
  return 1;
}

std::optional<Bytes> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

uint32_t get_u32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// What differs between the systems: where vexbind itself lives, the
// runtime's file name, the separators of a path, and marking the result
// executable (Windows goes by the name alone).
#ifdef _WIN32
constexpr const char* kRuntimeName = "vexrun.exe";
constexpr const char* kSeparators = "/\\:";

std::string self_path() {
  char buffer[MAX_PATH + 1];
  DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  return n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string();
}

bool make_executable(const std::string&) { return true; }
#else
constexpr const char* kRuntimeName = "vexrun";
constexpr const char* kSeparators = "/";

std::string self_path() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

bool make_executable(const std::string& path) {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return ::chmod(path.c_str(), 0777 & ~mask) == 0;
}
#endif

std::string directory_of_self() {
  std::string path = self_path();
  size_t slash = path.find_last_of(kSeparators);
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The vexrun beside vexbind (a build tree, or an installed pair), else the
// one of the installation vexbind was built for.
std::string default_runtime() {
  std::string beside = directory_of_self() + "/" + kRuntimeName;
#ifdef VEX_INSTALLED_RUNTIME
  if (::access(beside.c_str(), R_OK) != 0 && ::access(VEX_INSTALLED_RUNTIME, R_OK) == 0)
    return VEX_INSTALLED_RUNTIME;
#endif
  return beside;
}

std::string stem_of(const std::string& path) {
  size_t slash = path.find_last_of(kSeparators);
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = file.find('.');
  return dot == std::string::npos ? file : file.substr(0, dot);
}

// What is wrong with an image, or empty when it is a whole image: header,
// magic, version and exactly the segments its header declares.
std::string image_problem(const Bytes& image) {
  using namespace imgfmt;
  if (image.size() < kHeaderSize) return "shorter than an image header";
  if (get_u32(&image[kOffMagic]) != kMagic || get_u32(&image[kOffVersion]) != kVersion)
    return "not a program image of this version";
  int32_t count = int32_t(get_u32(&image[kOffSegmentCount]));
  if (count < 0 || count > kMaxSegments) return "segment count outside 0-600";
  size_t total = kHeaderSize;
  for (int k = 0; k < count; ++k) {
    int16_t size = int16_t(image[kOffSegmentSizes + 2 * k] | image[kOffSegmentSizes + 2 * k + 1] << 8);
    if (size < 0) return "negative segment size";
    total += size_t(size);
  }
  if (total != image.size()) return "length does not match its segment sizes";
  return "";
}

const char kUsage[] =
    "usage: vexbind IMAGE.ae -o OUTPUT [--name NAME] [--runtime PATH]\n"
    "       vexbind --help | --version\n"
    "\n"
    "Binds a program image to a copy of vexrun, giving a standalone program.\n"
    "  -o, --output OUTPUT  the program to write\n"
    "  --name NAME          name in messages (default: OUTPUT's file name, at most 11 characters)\n"
    "  --runtime PATH       the vexrun to copy (default: the one beside vexbind, else the installed one)\n";

// After a mistake, the synopsis alone; --help gives the whole text.
void usage() {
  std::fprintf(stderr, "usage: vexbind IMAGE.ae -o OUTPUT [--name NAME] [--runtime PATH]\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string image_path, output, name, runtime;
  bool have_name = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* option) -> std::optional<std::string> {
      if (i + 1 >= argc) {
        fail(std::string("option ") + option + " needs a value");
        return std::nullopt;
      }
      return std::string(argv[++i]);
    };
    if (arg == "-o" || arg == "--output") {
      auto v = value("-o");
      if (!v) return 2;
      output = *v;
    } else if (arg == "--name") {
      auto v = value("--name");
      if (!v) return 2;
      name = *v;
      have_name = true;
    } else if (arg == "--runtime") {
      auto v = value("--runtime");
      if (!v) return 2;
      runtime = *v;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("vexbind %s\n", kVersionSummary);
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      usage();
      return fail("unknown option '" + arg + "'") + 1;
    } else if (image_path.empty()) {
      image_path = arg;
    } else {
      usage();
      return fail("more than one image given") + 1;
    }
  }
  if (image_path.empty() || output.empty()) {
    usage();
    return 2;
  }

  if (!have_name) name = stem_of(output).substr(0, imgfmt::kNameSlotSize - 1);
  if (name.empty()) return fail("the program name is empty");
  if (name.size() > imgfmt::kNameSlotSize - 1)
    return fail("program name '" + name + "' is longer than 11 characters");
  if (name.size() >= 4 && std::memcmp(name.data(), imgfmt::kUnboundSlot, 4) == 0)
    return fail("program name '" + name + "' would read as an unbound runtime");
  if (runtime.empty()) runtime = default_runtime();

  std::error_code same_error;
  for (const std::string& input : {runtime, image_path}) {
    if (std::filesystem::equivalent(output, input, same_error))
      return fail("the output '" + output + "' would overwrite its input '" + input + "'");
  }

  auto image = read_file(image_path);
  if (!image) return fail("can not read image '" + image_path + "': " + std::strerror(errno));
  std::string problem = image_problem(*image);
  if (!problem.empty()) return fail("'" + image_path + "' is not a usable program image: " + problem);

  auto executable = read_file(runtime);
  if (!executable) return fail("can not read runtime '" + runtime + "': " + std::strerror(errno));

  // The one unbound name slot: the marker followed by "X1X2".
  std::vector<size_t> slots;
  const size_t marker_size = sizeof imgfmt::kMarker;
  const size_t slot_span = marker_size + imgfmt::kNameSlotSize;
  for (size_t at = 0; at + slot_span <= executable->size(); ++at) {
    if (std::memcmp(&(*executable)[at], imgfmt::kMarker, marker_size) == 0 &&
        std::memcmp(&(*executable)[at + marker_size], imgfmt::kUnboundSlot, 4) == 0)
      slots.push_back(at + marker_size);
  }
  if (slots.empty())
    return fail("no unbound name slot (marker \"YZYZYZY\") in runtime '" + runtime + "'");
  if (slots.size() > 1) return fail("more than one name slot in runtime '" + runtime + "'");
  std::memset(&(*executable)[slots[0]], 0, imgfmt::kNameSlotSize);
  std::memcpy(&(*executable)[slots[0]], name.data(), name.size());

  executable->insert(executable->end(), image->begin(), image->end());
  uint32_t length = uint32_t(image->size());
  for (int i = 0; i < 4; ++i) executable->push_back(static_cast<unsigned char>(length >> (8 * i)));

  std::string partial = output + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(executable->data()), std::streamsize(executable->size()));
    out.close();
    if (!out) {
      std::remove(partial.c_str());
      return fail("can not write '" + output + "'");
    }
  }
  // Windows' rename does not replace an existing file.
#ifdef _WIN32
  std::remove(output.c_str());
#endif
  if (!make_executable(partial) || std::rename(partial.c_str(), output.c_str()) != 0) {
    int error = errno;
    std::remove(partial.c_str());
    return fail("can not write '" + output + "': " + std::strerror(error));
  }
  return 0;
}
