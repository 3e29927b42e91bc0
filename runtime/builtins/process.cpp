// Built-ins that start programs (spawn), pause (sleep), and touch memory or
// hardware (peek, poke, and the port and interrupt calls, which do nothing on
// this platform).  system and the pipe commands run through the stream
// table's command runner.
//
// Owns: nothing.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "builtins/builtins.h"
#include "core/array.h"
#include "core/engine.h"
#include "core/report.h"
#include "core/signals.h"
#include "core/alloc.h"
#include "image/image_format.h"
#include "stream/stream.h"
#include "platform/platform.h"

namespace {

constexpr size_t kMaxProgramName = 260;
constexpr double kMaxSleepMilliseconds = 864000000.0;  // ten days

void serve_while_blocked() {
  if (signals_pending) signal_poll_blocked();
}

// NAME=value texts of an array in its iteration order, for a child process;
// subarrays have no text and are left out.
std::vector<std::string> environment_texts(Array* a) {
  std::vector<std::string> texts;
  if (a->kind != ARRAY_HASH) return texts;
  const uint32_t slots = array_slot_count(a);
  for (uint32_t i = 0; i < slots; ++i) {
    HashSlot* slot = array_slot(a, i);
    if (!slot || slot->value.tag == TAG_ARRAY) continue;
    String* value = to_string(&slot->value);
    std::string text(slot->key->bytes, slot->key->length);
    text += '=';
    text.append(value->bytes, value->length);
    string_release(value);
    texts.push_back(std::move(text));
  }
  return texts;
}

Array* environ_array() {
  if (global_count() <= imgfmt::G_ENVIRON - imgfmt::kGlobalFirst) return nullptr;
  Cell* c = global_cell(imgfmt::G_ENVIRON);
  return c->tag == TAG_ARRAY ? c->v.a : nullptr;
}

String* environ_value(const char* key) {
  Array* a = environ_array();
  if (!a || a->kind != ARRAY_HASH) return nullptr;
  HashSlot* slot = array_find_text(a, key, std::strlen(key), false);
  return slot ? to_string(&slot->value) : nullptr;
}

// The words of a command line: blanks and tabs separate, double quotes
// group, a backslash before a double quote makes it literal.
std::vector<std::string> split_command_line(const char* text, size_t length) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < length) {
    while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= length) break;
    std::string word;
    bool quoted = false;
    for (; i < length; ++i) {
      char c = text[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\' && i + 1 < length && text[i + 1] == '"') {
        word += '"';
        ++i;
      } else if (c == '"') {
        quoted = !quoted;
      } else {
        word += c;
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

// Whether a path names a program, trying the forms programs take: the path
// itself, or where programs carry an extension (Windows) and the file part
// has none, PATH.com and PATH.exe.  *found gets the last form tried.
bool program_at(const std::string& path, std::string* found) {
  const char* file = os_file_part(path.c_str());
  if (os_executable_suffix[0] && !std::strchr(file, '.')) {
    for (const char* extension : {".com", ".exe"}) {
      *found = path + extension;
      if (os_is_program_file(found->c_str())) return true;
    }
    return false;
  }
  *found = path;
  return os_is_program_file(path.c_str());
}

// The program a name stands for: the name itself, then (unless it has a
// directory part) each directory of ENVIRON's PATH, split at the system's
// list separator.  When nothing is found, the last candidate tried
// (starting it then fails).
std::string find_program(const std::string& name) {
  std::string candidate;
  if (program_at(name, &candidate)) return candidate;
  for (char c : name)
    if (os_is_separator(c)) return candidate;
  String* path = environ_value("PATH");
  if (!path) path = environ_value("Path");
  std::string search = path ? std::string(path->bytes, path->length) : std::string(".");
  if (path) string_release(path);
  size_t start = 0;
  for (;;) {
    size_t end = search.find(os_path_list_separator, start);
    std::string directory = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (directory.empty()) directory = ".";
    if (!os_is_separator(directory.back())) directory += os_path_separator;
    if (program_at(directory + name, &candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return candidate;
}

// The machine address a number or pointer cell stands for.
bool machine_address(const Cell* c, uint64_t* out) {
  switch (c->tag) {
    case TAG_RAW_POINTER:
      *out = c->v.bits;
      return true;
    case TAG_ADDRESS:
      *out = c->v.s ? uint64_t(reinterpret_cast<uintptr_t>(c->v.s->bytes)) : 0;
      return true;
    case TAG_INT:
      *out = uint32_t(c->v.i);
      return true;
    default: {
      double d = to_double(c);
      if (!(d >= 0 && d < 18446744073709551616.0) || d != std::floor(d)) return false;
      *out = uint64_t(d);
      return true;
    }
  }
}

}  // namespace

// spawn(command line [, environment] [, options]): bit 0 of the options
// returns the process id instead of waiting for the exit code.
void bi_spawn(int count) {
  Cell* result = builtin_result();
  int options = count >= 3 ? to_int(builtin_arg(3)) : 0;
  Array* source = nullptr;
  if (count < 2) source = environ_array();
  else if (builtin_arg(2)->tag == TAG_ARRAY) source = builtin_arg(2)->v.a;

  String* line = to_string(builtin_arg(1));
  std::vector<std::string> words = split_command_line(line->bytes, line->length);
  string_release(line);
  if (words.empty() || words[0].empty()) {
    set_int(result, 0);
    return;
  }
  if (words[0].size() > kMaxProgramName) words[0].resize(kMaxProgramName);
  std::string program = find_program(words[0]);

  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> texts;
  std::vector<char*> environment;
  if (source) {
    texts = environment_texts(source);
    for (std::string& t : texts) environment.push_back(t.data());
    environment.push_back(nullptr);
  }

  flush_all_output();
  int64_t status = os_start_program(program.c_str(), argv.data(), source ? environment.data() : nullptr,
                                    !(options & 1), serve_while_blocked);
  signal_reinstall();
  set_int(result, int32_t(status));
}

// sleep(seconds [, milliseconds]).
void bi_sleep(int count) {
  Cell seconds;
  to_number(builtin_arg(1), &seconds);
  double milliseconds;
  if (seconds.tag == TAG_FLOAT) {
    milliseconds = seconds.v.d * 1000.0;
    if (!(milliseconds >= 0)) milliseconds = 0;
    if (milliseconds > kMaxSleepMilliseconds) milliseconds = kMaxSleepMilliseconds;
  } else {
    milliseconds = double(seconds.v.i) * 1000.0;
  }
  if (count >= 2) milliseconds += double(to_int(builtin_arg(2)));
  if (milliseconds > 0) os_sleep_milliseconds(int64_t(milliseconds), serve_while_blocked);
}

// peek(address): the byte there; memory the process cannot read is a
// warning and 0, never a crash.
void bi_peek(int) {
  uint64_t address;
  unsigned char byte = 0;
  if (!machine_address(builtin_arg(1), &address) || !os_read_memory(address, &byte, 1)) {
    report_bad_argument("peek");
    byte = 0;
  }
  set_int(builtin_result(), byte);
}

void bi_poke(int) {
  uint64_t address;
  unsigned char byte = uint8_t(to_int(builtin_arg(2)));
  if (!machine_address(builtin_arg(1), &address) || !os_write_memory(address, &byte, 1))
    report_bad_argument("poke");
}

// Port and interrupt calls have no meaning here.
void bi_inp(int) {}
void bi_inpw(int) {}
void bi_outp(int) {}
void bi_outpw(int) {}
void bi_interrupt(int) {}
