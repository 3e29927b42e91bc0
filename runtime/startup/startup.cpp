// Start-up and exit: the bound/unbound decision from the name slot, locating
// and loading the image, linking, the predefined globals, ENVIRON, the
// floating-point masks, the command line (awk_set_argv), command-line
// assignments, temporary files and the one exit path (terminate).
//
// Owns: the marker and name slot, the bound flag, the program path, the
// image-loaded-from-file flag, and the process-end
// hooks of other modules.
#include "startup/startup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/cell.h"
#include "core/engine.h"
#include "core/report.h"
#include "core/signals.h"
#include "image/image_format.h"
#include "image/loader.h"
#include "input/fields.h"
#include "platform/platform.h"
#include "stream/stream.h"
#include "version/version.h"

using namespace imgfmt;

// The marker and the name slot, one contiguous object in initialised data:
// the binder finds the marker in the executable file and writes the
// program's name into the 12 bytes after it.  volatile keeps the compiler
// from folding the "X1X2" test, since a bound copy changes the bytes on disk.
struct NameSlot {
  char marker[8];
  char name[kNameSlotSize];
};
static_assert(sizeof(NameSlot) == 20);
extern "C" {
__attribute__((used)) volatile NameSlot vex_name_slot = {
    {'Y', 'Z', 'Y', 'Z', 'Y', 'Z', 'Y', '\0'}, {'X', '1', 'X', '2'}};
}

void (*close_streams_hook)() = nullptr;
void (*delete_temp_files_hook)() = nullptr;

namespace {

constexpr size_t kPathSize = 4096;
constexpr int kMaxEmbeddedArguments = 1007;
constexpr size_t kMaxTempDirectory = 240;
constexpr int kTempAttempts = 26;

char path_buffer[kPathSize];
bool bound = false;
bool loaded_from_file = false;

[[noreturn]] void fatal(const char* format, const char* argument = "") {
  report('F', format, argument);
  std::abort();  // report ends the process for 'F'
}

void copy_path(const char* text) { std::snprintf(path_buffer, sizeof path_buffer, "%s", text); }

// Loads directory + separator + name (+ the executable suffix when the name
// has no extension).
bool try_path(const char* directory, const char* name) {
  std::string path(directory);
  if (!path.empty() && !os_is_separator(path.back())) path += os_path_separator;
  path += name;
  if (!std::strchr(os_file_part(name), '.')) path += os_executable_suffix;
  if (path.size() >= kPathSize || !load_image(path.c_str())) return false;
  copy_path(path.c_str());
  loaded_from_file = true;
  return true;
}

bool path_search(const char* name) {
  if (!*name) return false;
  if (try_path("", name)) return true;
  const char* value = os_getenv("PATH");
  if (!value) value = os_getenv("Path");
  if (!value) return false;
  std::string list(value, std::min<size_t>(std::strlen(value), 299));
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(os_path_list_separator, start);
    if (end == std::string::npos) end = list.size();
    std::string piece = list.substr(start, end - start);
    if (!piece.empty() && try_path(piece.c_str(), name)) return true;
    start = end + 1;
  }
  return false;
}

void locate_bound_image(const char* argv0) {
  char self[kPathSize];
  std::string slot_name;
  for (size_t i = 0; i < kNameSlotSize && vex_name_slot.name[i]; ++i) slot_name += vex_name_slot.name[i];
  // The running executable first, when it carries an image: started through
  // a loader or a debugger it may be another program.
  bool found = (os_executable_path(self, sizeof self) && has_appended_image(self) && try_path("", self)) ||
               (*argv0 && try_path("", argv0)) || path_search(argv0) ||
               path_search(os_file_part(argv0)) || path_search(slot_name.c_str());
  if (!found) {
    // Named as the system names programs (lower case where names ignore it).
    std::string shown(argv0);
    if (os_names_ignore_case)
      for (char& c : shown) c = c >= 'A' && c <= 'Z' ? char(c + 32) : c;
    shown += os_executable_suffix;
    fatal("Can not find file %s on PATH", shown.c_str());
  }
  if (!check_version()) fatal("Invalid or old version awk program file");
}

void load_named_image(const char* argument) {
  copy_path(argument);
  const char* file = os_file_part(path_buffer);
  if (!std::strchr(file, '.') && std::strlen(path_buffer) + 3 < kPathSize)
    std::strcat(path_buffer, ".ae");
  // Until the file shows the image magic, a failure most likely means a data
  // file named where the program belongs.
  set_fatal_hint("%s is not a program image: compile one with vexc -o", path_buffer);
  if (!load_image(path_buffer)) {
    set_fatal_hint(nullptr);
    // "vexrun data" with a file named data: the program was left out.
    if (std::strcmp(argument, path_buffer) != 0 && os_file_exists(argument) && !os_is_directory(argument))
      set_fatal_hint("%s exists; did you mean it as an input file? the first argument is the program",
                     argument);
    fatal("Can not open file '%s'", path_buffer);
  }
  loaded_from_file = true;
  if (!check_version()) fatal("Invalid or old version awk program file: %s", path_buffer);
}

// vexc's compile-and-go images name themselves "vexc" as the first word of
// their embedded argument list.
bool compile_and_go() {
  uint32_t list = embedded_argument_list();
  if (list == 0 || segment_bytes_after(list) < 5) return false;
  return std::memcmp(resolve(list, 5), "vexc", 5) == 0;
}

void set_message_name_from_path() {
  if (embedded_argument_list() != 0) {
    set_message_name(compile_and_go() ? "vexc" : "awk");
    return;
  }
  // A bound program is called by the name it was bound with (at most 11
  // characters), whatever its file is called now.
  if (bound) {
    char name[kNameSlotSize];
    size_t n = 0;
    for (; n + 1 < kNameSlotSize && vex_name_slot.name[n]; ++n) name[n] = vex_name_slot.name[n];
    name[n] = '\0';
    set_message_name(name);
    return;
  }
  char name[14];
  size_t n = 0;
  for (const char* p = os_file_part(path_buffer); *p && *p != '.' && n < 13; ++p) {
    char c = *p;
    name[n++] = c >= 'A' && c <= 'Z' ? char(c + 32) : c;
  }
  name[n] = '\0';
  set_message_name(name);
  os_console_title(name);
}

void assign_global(int id, Cell* value) {
  Cell* cell = global_cell(id);
  cell_release(cell);
  *cell = *value;
}

void set_global_string(int id, const char* text) {
  Cell value;
  set_string(&value, string_from_text(text));
  assign_global(id, &value);
}

void set_global_int(int id, int32_t number) {
  Cell value;
  set_int(&value, number);
  assign_global(id, &value);
}

void set_global_array(int id, Array* array) {
  Cell value;
  value.tag = TAG_ARRAY;
  value.places = 0;
  value.aux = 0;
  value.v.bits = 0;
  value.v.a = array;
  assign_global(id, &value);
}

void set_predefined_globals() {
  set_global_string(G_FILEMODE, "r");
  set_global_int(G_OSMODE, 3);
  set_global_int(G_PID, os_process_id());
  set_global_string(G_PROMPT, "qrun input? ");
  set_global_int(G_SYSSWAP, 1);
  set_global_string(G_VENDOR, "Vexmor Automation");
  set_global_string(G_VERSION, kRuntimeVersion);
}

void print_banner() {
  std::fprintf(stderr, "vexrun %s - runs compiled AWK program images (Vexmor Automation)\n",
               kRuntimeVersion);
}

const char kUsage[] =
    "usage: vexrun IMAGE[.ae] [-F fs] [-v var=value]... [-w] [var=value... --] [operand...]\n"
    "       vexrun --help | --version\n"
    "\n"
    "Runs a program image made by vexc -o (or the image of a bound program).\n"
    "  -F fs          field separator\n"
    "  -v var=value   assignment before BEGIN\n"
    "  -w             silence warnings and notes\n"
    "  var=value... --  assignments before BEGIN; later ones happen when reached\n"
    "Operands are input files and var=value assignments; * and ? are expanded.\n"
    "--help and --version count only as the first argument: after the image\n"
    "every argument belongs to the program.\n";

// --help and --version of an unbound runtime, as its first argument only
// (a bound program keeps every argument for itself).
void answer_help_or_version(const char* argument) {
  if (std::strcmp(argument, "--help") == 0) {
    std::fputs(kUsage, stdout);
  } else if (std::strcmp(argument, "--version") == 0) {
    std::printf("vexrun %s\n", kVersionSummary);
  } else {
    return;
  }
  std::fflush(stdout);
  std::exit(0);
}

// The arguments stored in the image: NUL-terminated strings after a first
// one that is skipped, up to an empty string.  Every string must end inside
// its segment.
std::vector<char*> embedded_arguments(uint32_t address) {
  std::vector<char*> list;
  size_t available = segment_bytes_after(address);
  const unsigned char* bytes = resolve(address, 1);
  size_t position = 0;
  bool first = true;
  while (true) {
    const void* nul = position < available ? std::memchr(bytes + position, 0, available - position) : nullptr;
    if (!nul) {
      report('F', "invalid program image: argument list runs past the end of its segment");
      std::abort();
    }
    size_t length = size_t(static_cast<const unsigned char*>(nul) - (bytes + position));
    if (!first && length == 0) break;
    if (!first) {
      if (int(list.size()) == kMaxEmbeddedArguments) break;
      list.push_back(const_cast<char*>(reinterpret_cast<const char*>(bytes + position)));
    }
    first = false;
    position += length + 1;
  }
  return list;
}

void add_argument(Array* argv_array, uint32_t* index, const char* text) {
  Cell value;
  set_field(&value, string_from_text(text));
  array_set_index(argv_array, (*index)++, &value);
}

// A wildcard argument: every match but "." and ".." (hidden names only when
// the pattern asks for them), directory part kept; the argument itself when
// the search finds nothing at all.
void add_wildcard_argument(Array* argv_array, uint32_t* index, const char* pattern) {
  const char* name_pattern = os_file_part(pattern);
  std::string directory(pattern, size_t(name_pattern - pattern));
  bool found = false;
  if (OsDirSearch* search = os_dir_search_open(pattern)) {
    OsDirEntry entry;
    while (os_dir_search_next(search, &entry)) {
      found = true;
      if (!std::strcmp(entry.name, ".") || !std::strcmp(entry.name, "..")) continue;
      if (entry.hidden && name_pattern[0] != '.') continue;
      add_argument(argv_array, index, (directory + entry.name).c_str());
    }
    os_dir_search_close(search);
  }
  if (!found) add_argument(argv_array, index, pattern);
}

void set_fs(const char* text) {
  Cell value;
  set_string(&value, string_from_text(text));
  write_special(SV_FS, &value);
  cell_release(&value);
}

}  // namespace

const char* program_path() { return path_buffer; }
bool runtime_bound() { return bound; }

// ---------------------------------------------------------------------------
// Command-line assignment
// ---------------------------------------------------------------------------

bool command_line_assignment(const char* text) {
  const char* equals = std::strchr(text, '=');
  bool done = false;
  if (equals) {
    std::string name(text, size_t(equals - text));
    int id = lookup_name(name.c_str());
    Cell value;
    set_field(&value, string_from_text(equals + 1));
    if (id >= kGlobalFirst && id <= kGlobalLast && id - kGlobalFirst < global_count()) {
      Cell* cell = global_cell(id);
      cell_release(cell);
      *cell = value;
      done = true;
    } else {
      if (id >= kSpecialFirst && id <= kSpecialLast) done = write_special(id, &value) == 0;
      cell_release(&value);
    }
  }
  if (!done) report('w', "assignment to variable '%s' ignored.", text);
  return done;
}

// ---------------------------------------------------------------------------
// ENVIRON
// ---------------------------------------------------------------------------

void build_environ(char** envp) {
  Array* environment = array_new(8);
  for (char** entry = envp ? envp : os_environment(); entry && *entry; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (!equals) continue;
    HashSlot* slot = array_find_text(environment, *entry, size_t(equals - *entry), true);
    cell_release(&slot->value);
    // POSIX AWK: environment values are input text (numeric when they look
    // numeric), as fields are.
    if (posix_semantics) set_field(&slot->value, string_from_text(equals + 1));
    else set_string(&slot->value, string_from_text(equals + 1));
  }
  array_retain(environment);
  set_global_array(G_ENVIRON, environment);
  set_global_array(G_ENV, environment);

  // The directory for temporary files: ENVIRON["TMP"], else TMPDIR, else
  // the system's default.
  const char* directory = os_default_temp_directory();
  String* chosen = nullptr;
  for (const char* key : {"TMP", "TMPDIR"}) {
    HashSlot* slot = array_find_text(environment, key, std::strlen(key), false);
    if (slot) {
      chosen = to_string(&slot->value);
      break;
    }
  }
  Cell value;
  set_string(&value, chosen ? chosen : string_from_text(directory));
  write_special(SV_TMPDIR, &value);
  cell_release(&value);
}

// ---------------------------------------------------------------------------
// Temporary files
// ---------------------------------------------------------------------------

int create_temp_file(char* name) {
  Cell value;
  set_uninit(&value);
  read_special(SV_TMPDIR, &value);
  String* text = value.tag == TAG_UNINIT ? nullptr : to_string(&value);
  cell_release(&value);
  std::string directory = text ? std::string(text->bytes, text->length) : std::string();
  if (text) string_release(text);
  if (directory.size() > kMaxTempDirectory) fatal("TMPDIR directory name too long");
  size_t semicolon = directory.find(';');
  if (semicolon != std::string::npos) directory.resize(semicolon);
  if (!directory.empty() && os_is_separator(directory.back())) directory.pop_back();

  int pid = os_process_id();
  int number = (pid < 0 ? -pid : pid) % 1000;
  OsError last = OS_ERR_NONE;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    if (directory.empty())
      std::snprintf(name, kTempNameSize, "awktmp.%03d", number);
    else
      std::snprintf(name, kTempNameSize, "%s%cawktmp.%03d", directory.c_str(), os_path_separator, number);
    if (!os_file_exists(name)) {
      int fd = os_create_exclusive(name);
      if (fd >= 0) {
        if (image_flags & kFlagReportTempFiles) report('M', "Temporary file %s has been created.", name);
        return fd;
      }
      last = os_last_error();
    } else {
      last = OS_ERR_EXISTS;
    }
    number = (number + 1) % 1000;
  }
  if (last == OS_ERR_TOO_MANY_FILES) report_no_handles();
  fatal("Can not create temporary file: '%s'", name);
}

// ---------------------------------------------------------------------------
// awk_set_argv
// ---------------------------------------------------------------------------

extern "C" __attribute__((visibility("default"))) int awk_set_argv(const char* path, int argc,
                                                                   char** argv) {
  std::vector<char*> arguments;
  uint32_t list = embedded_argument_list();
  if (list != 0) {
    image_flags |= kFlagNoWildcards;
    arguments = embedded_arguments(list);
  } else {
    for (int i = 0; i < argc; ++i) arguments.push_back(argv[i]);
  }
  size_t i = 0;
  size_t count = arguments.size();

  if (!(image_flags & kFlagNoOptions)) {
    while (i < count && arguments[i][0] == '-') {
      char letter = arguments[i][1];
      if (letter == 'F' || letter == 'v') {
        const char* value = arguments[i] + 2;
        if (!*value) {
          if (i + 1 >= count) {
            report('W', "Invalid -%c flag", letter);
            i = count;
            break;
          }
          value = arguments[++i];
        }
        if (letter == 'F') set_fs(value);
        else command_line_assignment(value);
        ++i;
      } else if (letter == 'w') {
        Cell zero;
        set_int(&zero, 0);
        write_special(SV_WARNINGS, &zero);
        warnings_mask = 0;
        ++i;
      } else {
        break;
      }
    }

    // Leading assignments up to a "--" are performed now and leave the list.
    size_t scan = i;
    while (scan < count && std::strcmp(arguments[scan], "--") != 0 && std::strchr(arguments[scan], '='))
      ++scan;
    if (scan < count && std::strcmp(arguments[scan], "--") == 0) {
      for (size_t k = i; k < scan; ++k) command_line_assignment(arguments[k]);
      i = scan + 1;
    }
  }

  Array* argv_array = array_new(8);
  set_global_array(G_ARGV, argv_array);
  Cell zero;
  std::string program(path ? path : "");
  os_program_name_form(program.data());
  set_string(&zero, string_from_text(program.c_str()));
  array_set_index(argv_array, 0, &zero);
  uint32_t index = 1;
  for (; i < count; ++i) {
    const char* argument = arguments[i];
    if (os_expand_wildcards && !(image_flags & kFlagNoWildcards) && std::strpbrk(argument, "*?"))
      add_wildcard_argument(argv_array, &index, argument);
    else
      add_argument(argv_array, &index, argument);
  }
  set_global_int(G_ARGC, int32_t(index));
  set_global_int(G_ARGI, 1);
  return 0;
}

// ---------------------------------------------------------------------------
// Start-up and exit
// ---------------------------------------------------------------------------

void start_up(int argc, char** argv, char** envp) {
  os_binary_standard_streams();
  bound = std::memcmp(const_cast<const char*>(vex_name_slot.name), kUnboundSlot, 4) != 0;
  const char* argv0 = argc > 0 && argv[0] ? argv[0] : "";
  int first = 1;
  if (bound) {
    locate_bound_image(argv0);
  } else {
    if (argc < 2) {
      print_banner();
      fatal("Expecting filename.ae as first program argument");
    }
    answer_help_or_version(argv[1]);
    load_named_image(argv[1]);
    first = 2;
  }

  strings_init();
  fields_init();
  link_image();
  // An unbound image with an embedded argument list is a temporary file made
  // for this run (compile and go).  It is removed as soon as it is loaded,
  // so that nothing is left behind whatever ends the run.  A bound
  // executable is never deleted: it is the program itself.
  if (!bound && embedded_argument_list() != 0 && loaded_from_file) os_remove_file(path_buffer);
  specials_init();
  engine_init();
  set_predefined_globals();
  set_message_name_from_path();
  signals_init();
  build_environ(envp);
  os_mask_float_traps();
  run_header_function(header_function(kOffInitFunction));
  awk_set_argv(path_buffer, argc - first, argv + first);
}

void terminate(int status, bool run_exit) {
  // The engine runs the exit function at most once, with $0 empty.
  if (run_exit) run_exit_function();
  if (delete_temp_files_hook) delete_temp_files_hook();
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

void runtime_main(int argc, char** argv, char** envp) {
  static char output_buffer[1 << 16];
  std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
  start_up(argc, argv, envp);
  awk_begin_exec();
  awk_patact_exec();
  awk_end_exec();
  std::fflush(stdout);
  if (close_streams_hook) close_streams_hook();
  // Output lost to a redirection that could not be opened (classic rules
  // only warn) must not end as success.
  if (engine.exit_status == 0 && stream_output_lost()) engine.exit_status = 2;
  terminate(engine.exit_status, true);
}
