// Input sources: the walk over ARGV driven by ARGI that chooses the main
// input's next file, with command-line assignments among the operands,
// wildcard operands, the special device names, FILENAME and FNR.
//
// Owns: the current main stream, the stdin default flag and the wildcard
// search in progress.
#include <cstdio>
#include <cstring>

#include "core/array.h"
#include "core/engine.h"
#include "core/report.h"
#include "image/image_format.h"
#include "image/loader.h"
#include "input/record.h"
#include "stream/stream.h"
#include "platform/platform.h"
#include "startup/startup.h"

namespace {

constexpr size_t kWildcardNameLimit = 260;

Stream* current;          // the main stream (one reference), also after its end until replaced
bool exhausted;           // current has reached its end
// Set at start; cleared when standard input is taken as the default source
// and, under POSIX semantics, as soon as an operand names a file.
bool stdin_default = true;
OsDirSearch* wildcard;    // the search in progress
char wildcard_directory[kWildcardNameLimit];

void set_exit_status_one() {
  if (engine.exit_status == 0) engine.exit_status = 1;
}

int global_int(int id) { return to_int(global_cell(id)); }

// Next name of the wildcard search, or false when it has no more.
bool next_wildcard_match(char* name, size_t size) {
  OsDirEntry entry;
  while (os_dir_search_next(wildcard, &entry)) {
    if (entry.is_directory || entry.hidden) continue;
    // A name longer than the buffer is cut at its end, as directory results are.
    int written = std::snprintf(name, size, "%s%s", wildcard_directory, entry.name);
    if (written < 0 || size_t(written) >= size) name[size - 1] = '\0';
    return true;
  }
  os_dir_search_close(wildcard);
  wildcard = nullptr;
  return false;
}

void start_wildcard(const char* operand) {
  if (wildcard) internal_error(0x3C02);
  size_t cut = 0;
  for (size_t i = 0; operand[i]; ++i)
    if (os_is_separator(operand[i])) cut = i + 1;
  if (cut >= sizeof wildcard_directory) cut = sizeof wildcard_directory - 1;
  std::memcpy(wildcard_directory, operand, cut);
  wildcard_directory[cut] = 0;
  wildcard = os_dir_search_open(operand);
}

void close_current() {
  if (current) {
    stream_close(current, 2);
    stream_release(current);
  }
  current = nullptr;
  exhausted = false;
}

// Opens name as the next main stream; false after the warnings.
bool open_source(const char* name) {
  String* text = string_from_text(name);
  // Under POSIX semantics the main input has a stream of its own, whatever
  // getline has open under the same name.
  Stream* open = posix_semantics ? nullptr : stream_find(text, false);
  if (open && !(open->flags & STREAM_DEVICE) && !(open->flags & STREAM_PERMANENT))
    report('w', "automatic input file %s is already open", name);
  Stream* s = nullptr;
  bool directory = os_is_directory(name);
  if (!directory) s = open_input(text, false, 0, 0, OPEN_USE_FILEMODE);
  if (!s) {
    if (directory) report('W', "Skipping directory %s", name);
    // POSIX AWK programs stop, as every awk does, naming the system's reason.
    else if (posix_semantics) report('E', "Can not open file: \"%s\" (%s)", name, os_stream_error_text());
    else report('W', "Can not open file: \"%s\"", name);
    set_exit_status_one();
    string_release(text);
    return false;
  }
  if (posix_semantics && !(s->flags & STREAM_PERMANENT)) s->flags |= STREAM_MAIN_INPUT;
  current = s;
  stream_retain(s);  // held while current, even past a close at program end
  exhausted = false;
  Cell filename;
  set_string(&filename, text);
  write_special(imgfmt::SV_FILENAME, &filename);
  cell_release(&filename);
  if (int32_t* fnr = special_int_storage(imgfmt::SV_FNR)) *fnr = 0;
  return true;
}

}  // namespace

Stream* main_input_stream() { return exhausted ? nullptr : current; }

void main_input_exhausted() { exhausted = true; }

bool next_input_source() {
  char name[kWildcardNameLimit + 1];
  for (;;) {
    int argc = global_int(imgfmt::G_ARGC);
    close_current();
    if (wildcard) {
      if (next_wildcard_match(name, sizeof name)) {
        if (open_source(name)) return true;
        continue;
      }
    }
    const char* operand = nullptr;
    String* element_text = nullptr;
    if (argc == 1 && stdin_default) {
      stdin_default = false;
      operand = "-";
    } else {
      Cell* argv = global_cell(imgfmt::G_ARGV);
      if (argv->tag != TAG_ARRAY) {
        report('W', "ARGV has been changed to a non-array");
        return false;
      }
      for (;;) {
        int argi = global_int(imgfmt::G_ARGI);
        if (argi >= argc || argi <= 0) {
          // POSIX AWK: when no operand named a file (only assignments, or
          // none), standard input is read after the assignments.
          if (!posix_semantics || !stdin_default) return false;
          stdin_default = false;
          break;
        }
        char key[16];
        int key_length = std::snprintf(key, sizeof key, "%d", argi);
        HashSlot* slot = array_find_text(argv->v.a, key, size_t(key_length), false);
        Cell next;
        set_int(&next, argi + 1);
        cell_assign(global_cell(imgfmt::G_ARGI), &next);
        if (!slot) continue;
        String* text = to_string(&slot->value);
        if (text->length == 0 || std::memchr(text->bytes, 0, text->length)) {
          string_release(text);
          continue;
        }
        if (std::memchr(text->bytes, '=', text->length)) {
          command_line_assignment(text->bytes);
          string_release(text);
          continue;
        }
        element_text = text;
        if (posix_semantics) stdin_default = false;
        break;
      }
      operand = element_text ? element_text->bytes : "-";
    }
    // Operands with wildcards are expanded here too where the shell does
    // not expand them; elsewhere "*.txt" is a file of that name.
    if (os_expand_wildcards && std::strpbrk(operand, "*?")) {
      start_wildcard(operand);
      if (wildcard && next_wildcard_match(name, sizeof name)) {
        if (element_text) string_release(element_text);
        if (open_source(name)) return true;
        continue;
      }
      if (wildcard) {
        os_dir_search_close(wildcard);
        wildcard = nullptr;
      }
      report('W', "Can not open file: \"%s\"", operand);
      set_exit_status_one();
      if (element_text) string_release(element_text);
      continue;
    }
    bool opened = open_source(operand);
    if (element_text) string_release(element_text);
    if (opened) return true;
  }
}
