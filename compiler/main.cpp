// vexc: the AWK compiler command.  Compiles the program; with -o writes the
// image, with -S prints its listing, and otherwise writes a temporary image
// carrying the operands as its embedded argument list and replaces itself
// with vexrun on it (the runtime deletes the temporary image at exit), which
// makes vexc usable as an `awk` command.
#include <sys/stat.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "compiler.h"
#include "parser.h"
#include "image/image_format.h"
#include "image/disassemble.h"
#include "version/version.h"

namespace {

const char kUsage[] =
    "usage: vexc [-F fs] [-v var=value]... [-w] 'program' [operand...]\n"
    "       vexc [-F fs] [-v var=value]... [-w] -f progfile [-f progfile]... [operand...]\n"
    "       vexc [-f progfile]... [-o image.ae] [-S] ['program']\n"
    "\n"
    "Compiles an AWK program and runs it with vexrun, like awk.\n"
    "  -f progfile     read the program from a file (repeatable; files are joined)\n"
    "  -F fs           field separator, passed to the program (escapes as in strings)\n"
    "  -v var=value    assignment before BEGIN (escapes in value as in strings)\n"
    "  -w              silence the runtime's warnings and notes\n"
    "  -o image.ae     compile only: write the program image\n"
    "  --classic       the runtime's own rules instead of POSIX AWK's\n"
    "  --csv           read records and fields as CSV (quoted fields, commas)\n"
    "  --bytes         text is bytes even in a UTF-8 locale\n"
    "  --lint          show the runtime's notes (off by default for POSIX AWK)\n"
    "  -S              print the compiled code of every function\n"
    "  --help, --version\n";

int usage_error(const std::string& msg) {
  std::cerr << "vexc: " << msg << "\n" << kUsage;
  return 2;
}

// Escapes of -v values, assignment operands and -F, as in AWK string
// literals.  An unknown escape \c is c in POSIX mode (except in -F, where
// it stays for the regex: -F 'a\.b'), else it keeps its backslash.
std::string unescape(const std::string& s, bool drop_unknown = false) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    std::string decoded;
    bool unknown = false;
    size_t next = vexc::decode_escape(s, i + 1, decoded, &unknown);
    if (unknown && !drop_unknown) out += '\\';
    out += decoded;
    i = next - 1;
  }
  return out;
}

bool read_source(const std::string& path, vexc::Source* src, std::string* error) {
  src->name = path;
  if (path == "-") {
    std::ostringstream ss;
    ss << std::cin.rdbuf();
    src->text = ss.str();
    src->size = uint32_t(src->text.size());
    return true;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    *error = "program file " + path + " is a directory";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open program file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  src->text = ss.str();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) src->mtime = uint32_t(st.st_mtime);
  src->size = uint32_t(src->text.size());
  return true;
}

// What differs between the systems for compile-and-go: where vexc itself
// lives, the temporary image, and how the runtime takes over.
#ifdef _WIN32
constexpr const char* kRuntimeName = "vexrun.exe";
constexpr const char* kSeparators = "/\\";

std::string self_path() {
  char self[MAX_PATH + 1];
  DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  return n > 0 && n < sizeof self ? std::string(self, n) : std::string();
}

bool is_runnable(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string temp_directory() {
  for (const char* key : {"TMP", "TEMP"})
    if (const char* dir = std::getenv(key); dir && *dir) return dir;
  char buffer[MAX_PATH + 1];
  DWORD n = GetTempPathA(sizeof buffer, buffer);
  if (n == 0 || n >= sizeof buffer) return ".";
  if (n > 3 && buffer[n - 1] == '\\') --n;
  return std::string(buffer, n);
}

// Creates a new file "vexcNNNNNN.ae" in dir; its descriptor, the name in path.
int create_temp_image(const std::string& dir, std::vector<char>* path) {
  unsigned seed = unsigned(GetCurrentProcessId()) * 2654435761u ^ unsigned(GetTickCount());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "\\vexc%06u.ae", (seed + unsigned(attempt) * 7919u) % 1000000u);
    std::string full = dir + name;
    int fd = ::_open(full.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd >= 0 || errno != EEXIST) {
      path->assign(full.begin(), full.end());
      path->push_back(0);
      return fd;
    }
  }
  errno = EEXIST;
  return -1;
}

// One argument as the C runtime's start-up of the child splits it again.
std::string quoted(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos) return word;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') ++backslashes;
    else if (c == '"') out.append(backslashes + 1, '\\'), backslashes = 0;
    else backslashes = 0;
    out += c;
  }
  out.append(backslashes, '\\');
  return out + "\"";
}

// Windows has no exec: the runtime runs as a child and its status is vexc's
// (the whole 32-bit exit code, so a runtime ended by an exception passes its
// code on).  False when it could not be started.
bool hand_over(const std::string& runtime, char* image, int* status) {
  std::string a0 = quoted(runtime), a1 = quoted(image);
  const char* args[] = {a0.c_str(), a1.c_str(), nullptr};
  errno = 0;
  intptr_t code = ::_spawnv(_P_WAIT, runtime.c_str(), args);
  if (code == -1 && errno == ENOENT) {
    errno = 0;
    code = ::_spawnvp(_P_WAIT, runtime.c_str(), args);
  }
  if (code == -1 && errno != 0) return false;
  ::_unlink(image);  // normally gone already: the runtime deletes it
  *status = int(code);
  return true;
}
#else
constexpr const char* kRuntimeName = "vexrun";
constexpr const char* kSeparators = "/";

std::string self_path() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, size_t(n)) : std::string();
}

bool is_runnable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

std::string temp_directory() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

int create_temp_image(const std::string& dir, std::vector<char>* path) {
  std::string full = dir + "/vexcXXXXXX.ae";
  path->assign(full.begin(), full.end());
  path->push_back(0);
  return ::mkstemps(path->data(), 3);
}

// Replaces vexc with the runtime; returns only when that failed.
bool hand_over(const std::string& runtime, char* image, int*) {
  char* args[] = {const_cast<char*>(runtime.c_str()), image, nullptr};
  if (runtime.find('/') != std::string::npos) ::execv(runtime.c_str(), args);
  else ::execvp(runtime.c_str(), args);
  return false;
}
#endif

std::string runtime_path() {
  std::string dir = self_path();
  size_t slash = dir.find_last_of(kSeparators);
  if (slash != std::string::npos) {
    std::string candidate = dir.substr(0, slash + 1) + kRuntimeName;
    if (is_runnable(candidate)) return candidate;
  }
  return kRuntimeName;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files, passed;
  std::string output;
  bool list = false, have_program = false, quiet = false;
  // vexc's programs follow POSIX AWK unless --classic asks for the runtime's
  // own rules.
  uint16_t flags = imgfmt::kFlagPosix;
  std::string program;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--version") {
      std::cout << "vexc " << kVersionSummary << "\nprogram image format " << std::hex
                << imgfmt::kVersion << "\n";
      return 0;
    }
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--classic") {
      flags &= uint16_t(~imgfmt::kFlagPosix);
      continue;
    }
    if (a == "--csv") {
      flags |= imgfmt::kFlagCsv;
      continue;
    }
    if (a == "--bytes") {
      flags |= imgfmt::kFlagBytes;
      continue;
    }
    if (a == "--lint") {
      flags |= imgfmt::kFlagLint;
      continue;
    }
    if (a.size() < 2 || a[0] != '-') break;
    char opt = a[1];
    if (opt == 'S' && a.size() == 2) {
      list = true;
      continue;
    }
    if (opt == 'w' && a.size() == 2) {
      quiet = true;
      passed.push_back("-w");
      continue;
    }
    if (opt == 'f' || opt == 'F' || opt == 'v' || opt == 'o') {
      std::string value = a.substr(2);
      if (value.empty()) {
        if (i + 1 >= argc) return usage_error(std::string("option -") + opt + " needs a value");
        value = argv[++i];
      }
      if (opt == 'f') files.push_back(value);
      else if (opt == 'o') output = value;
      else if (opt == 'F') {
        passed.push_back("-F");
        passed.push_back(value == "t" ? "\t" : unescape(value));
      } else {
        if (value.find('=') == std::string::npos || value[0] == '=')
          return usage_error("-v needs var=value, not '" + value + "'");
        passed.push_back("-v");
        passed.push_back(value);  // unescaped once --classic may have been seen
      }
      continue;
    }
    return usage_error("unknown option " + a);
  }
  bool posix = (flags & imgfmt::kFlagPosix) != 0;
  for (size_t k = 0; k + 1 < passed.size(); ++k)
    if (passed[k] == "-v" || passed[k] == "-F") {
      if (passed[k] == "-v") passed[k + 1] = unescape(passed[k + 1], posix);
      ++k;
    }
  std::vector<vexc::Source> sources;
  if (files.empty()) {
    if (i >= argc) return usage_error("no program given");
    program = argv[i++];
    have_program = true;
    vexc::Source s;
    s.name = "cmdline";
    s.text = program;
    s.size = uint32_t(program.size());
    sources.push_back(std::move(s));
  } else {
    for (const std::string& f : files) {
      vexc::Source s;
      std::string error;
      if (!read_source(f, &s, &error)) {
        std::cerr << "vexc: " << error << "\n";
        return 2;
      }
      sources.push_back(std::move(s));
    }
  }
  (void)have_program;
  std::vector<std::string> operands(argv + i, argv + argc);
  bool run = output.empty() && !list;

  std::vector<std::string> embedded;
  if (run) {
    embedded.push_back("vexc");
    for (const std::string& p : passed) {
      if (p.empty()) return usage_error("an empty -F or -v value cannot be passed on");
      embedded.push_back(p);
    }
    // "--" ends the runtime's option scan, so that operands such as "-v" or
    // "-F" stay file names as in awk; the runtime drops it from ARGV.
    embedded.push_back("--");
    for (const std::string& o : operands) {
      if (o.empty()) continue;  // awk skips empty operands too
      // name=value operands get string escapes in the value, as -v does:
      // awk '...' OFS='\t' file.
      size_t eq = o.find('=');
      bool assignment = eq != std::string::npos && eq > 0 &&
                        (std::isalpha(static_cast<unsigned char>(o[0])) || o[0] == '_');
      for (size_t k = 1; assignment && k < eq; ++k)
        assignment = std::isalnum(static_cast<unsigned char>(o[k])) || o[k] == '_';
      embedded.push_back(assignment ? o.substr(0, eq + 1) + unescape(o.substr(eq + 1), posix) : o);
    }
  }
  // Names that -v and assignment operands set, so that names the program
  // never mentions are still accepted quietly.
  std::vector<std::string> assigned;
  auto note_assignment = [&](const std::string& a) {
    size_t eq = a.find('=');
    if (eq != std::string::npos && eq > 0) assigned.push_back(a.substr(0, eq));
  };
  for (size_t k = 0; k + 1 < passed.size(); ++k)
    if (passed[k] == "-v") note_assignment(passed[k + 1]);
  for (const std::string& o : operands) note_assignment(o);
  vexc::CompileOutput result =
      vexc::compile(sources, embedded, flags, uint32_t(std::time(nullptr)), run ? assigned : std::vector<std::string>{});
  if (!quiet)
    for (const vexc::Diagnostic& d : result.warnings) std::cerr << vexc::format_diagnostic(d, sources);
  if (!result.errors.empty()) {
    for (const vexc::Diagnostic& d : result.errors) std::cerr << vexc::format_diagnostic(d, sources);
    return 2;
  }
  if (list)
    std::cout << imgfmt::disassemble_flags(result.image.data(), result.image.size())
              << imgfmt::disassemble_image(result.image.data(), result.image.size());
  if (!output.empty()) {
    std::string error;
    if (!vexc::write_file(output, result.image, &error)) {
      std::cerr << "vexc: " << error << "\n";
      return 2;
    }
  }
  if (!run) return 0;

  std::string dir = temp_directory();
  std::vector<char> templ;
  int fd = create_temp_image(dir, &templ);
  if (fd < 0) {
    std::cerr << "vexc: cannot create a temporary image in " << dir << ": " << std::strerror(errno) << "\n";
    return 2;
  }
  size_t done = 0;
  while (done < result.image.size()) {
    ssize_t n = ::write(fd, result.image.data() + done, result.image.size() - done);
    if (n <= 0) {
      std::cerr << "vexc: cannot write the temporary image: " << std::strerror(errno) << "\n";
      ::close(fd);
      ::unlink(templ.data());
      return 2;
    }
    done += size_t(n);
  }
  ::close(fd);
  std::string runtime = runtime_path();
  std::fflush(nullptr);
  int status = 0;
  if (hand_over(runtime, templ.data(), &status)) return status;
  std::cerr << "vexc: cannot run " << runtime << ": " << std::strerror(errno) << "\n";
  ::unlink(templ.data());
  return 2;
}
