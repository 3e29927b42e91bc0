// Debugging services for programs that trace or debug themselves: the line
// hook (debug_function), frame walking with the parameter and local names of
// each function (debug_get_frame, debug_get_stack_var, debug_set_stack_var),
// and the SYMINFO and FUNINFO tables built from the image's symbol table.
//
// Owns: the SYMINFO and FUNINFO arrays (built once, on the first read).
#include <cstdio>
#include <cstring>
#include <string>

#include "builtins/builtins.h"
#include "core/array.h"
#include "core/code.h"
#include "core/engine.h"
#include "core/report.h"
#include "core/signals.h"
#include "image/image_format.h"
#include "image/loader.h"

using namespace imgfmt;

namespace {

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------

struct FrameView {
  Cell* frame;
  int function;
  int32_t line;
  FrameInfo info;
};

// Depth 1 is the current function; each further level steps to the caller
// through a frame of a compiled call (or of the line hook).  A native or rule
// frame ends the walk.
bool walk_frames(int depth, FrameView* out) {
  if (depth < 1 || !engine.fp) return false;
  Cell* frame = engine.fp;
  int function = engine.function;
  int32_t line = engine.line;
  for (int d = 1; d < depth; ++d) {
    FrameInfo info;
    if (!frame_info(frame, &info) || info.marker != TAG_FRAME_COMPILED) return false;
    function = info.saved_function;
    line = info.saved_line;
    frame = info.saved_frame;
  }
  if (!frame_info(frame, &out->info)) return false;
  out->frame = frame;
  out->function = function;
  out->line = line;
  return true;
}

// The "params;locals" text of a function, bounded by its segment.
struct NameList {
  const char* params;
  size_t params_length;
  const char* locals;
  size_t locals_length;
};

bool name_list(int function, NameList* out) {
  *out = NameList{"", 0, "", 0};
  const unsigned char* entry = function_entry(function);
  if (!entry) return false;
  size_t size = function_code_size(function);
  if (size < kFunctionHeaderSize) return false;
  size_t offset = read_u16(entry + kFnOffNameList);
  if (offset == 0 || offset >= size) return false;
  const char* text = reinterpret_cast<const char*>(entry + offset);
  const void* nul = std::memchr(text, 0, size - offset);
  if (!nul) return false;
  size_t length = size_t(static_cast<const char*>(nul) - text);
  const char* semicolon = static_cast<const char*>(std::memchr(text, ';', length));
  if (!semicolon) return true;
  out->params = text;
  out->params_length = size_t(semicolon - text);
  out->locals = semicolon + 1;
  out->locals_length = length - out->params_length - 1;
  return true;
}

// Position (from 1) of the word that name matches in a blank-separated list:
// the word starts with the name and is followed by a blank or the end.
int find_name(const char* list, size_t length, const String* name) {
  int position = 1;
  size_t i = 0;
  while (i < length) {
    size_t end = i;
    while (end < length && list[end] != ' ') ++end;
    if (end - i >= name->length && std::memcmp(list + i, name->bytes, name->length) == 0 &&
        (i + name->length == end))
      return position;
    ++position;
    i = end + 1;
  }
  return 0;
}

// The cell of a parameter or local of the frame, or null.
Cell* stack_variable(const FrameView& view, const String* name) {
  NameList names;
  name_list(view.function, &names);
  int k = find_name(names.params, names.params_length, name);
  if (k > 0) return k <= view.info.cell_count ? view.frame + k : nullptr;
  k = find_name(names.locals, names.locals_length, name);
  if (k <= 0) return nullptr;
  Cell* local = view.frame - k;
  if (local < engine.sp || local->tag >= TAG_FRAME_RULE) return nullptr;
  return local;
}

void set_text(Cell* c, const char* bytes, size_t length) { set_string(c, string_new(bytes, length)); }

// ---------------------------------------------------------------------------
// SYMINFO and FUNINFO
// ---------------------------------------------------------------------------

Array* syminfo = nullptr;
Array* funinfo = nullptr;

// The file name of a stored path without directory and extension; stored
// paths may use either slash and a drive colon.
std::string base_name(const char* path, size_t length) {
  size_t start = 0;
  for (size_t i = 0; i < length; ++i)
    if (path[i] == '\\' || path[i] == '/' || path[i] == ':') start = i + 1;
  size_t end = length;
  for (size_t i = length; i > start; --i)
    if (path[i - 1] == '.') {
      end = i - 1;
      break;
    }
  return std::string(path + start, end - start);
}

void put_entry(Array* target, int id, const char* text, size_t length) {
  char key[16];
  int n = std::snprintf(key, sizeof key, "%d", id);
  Cell value;
  set_text(&value, text, length);
  HashSlot* slot = array_find_text(target, key, size_t(n), true);
  cell_release(&slot->value);
  slot->value = value;
}

void build_symbol_tables() {
  if (syminfo) return;
  syminfo = array_new(64);
  funinfo = array_new(32);
  Array* symbols = image_loaded() ? symbol_table() : nullptr;
  if (!symbols || symbols->kind != ARRAY_HASH) return;
  const uint32_t slots = array_slot_count(symbols);
  for (uint32_t i = 0; i < slots; ++i) {
    HashSlot* slot = array_slot(symbols, i);
    if (!slot || !slot->key) continue;
    const unsigned char* record = symbol_record(slot->value.v.u);
    int kind = read_u16(record) & 0xF;
    if (kind == 11 || kind == kSymBuiltin) continue;
    const char* name = slot->key->bytes;
    size_t name_length = slot->key->length;
    if (kind == kSymPredefinedGlobal || kind == kSymSpecial) {
      put_entry(syminfo, read_u16(record + 4), name, name_length);
      continue;
    }
    if (name_length && name[0] == ':') {
      ++name;
      --name_length;
    }
    int definitions = read_u16(record + 2);
    for (int d = 0; d < definitions; ++d) {
      const unsigned char* entry = record + kSymbolHeaderSize + size_t(d) * kSymbolEntrySize;
      uint16_t word = read_u16(entry);
      int entry_kind = word & 0xF;
      int id = read_u16(entry + 2);
      unsigned n = read_u16(entry + 4);
      Array* target = nullptr;
      if ((entry_kind == kDefFunction || entry_kind == kDefFileFunction) && id >= kFunctionFirst &&
          id <= kFunctionLast)
        target = funinfo;
      else if ((entry_kind == kDefGlobal || entry_kind == kDefFileGlobal || entry_kind == kDefOther) &&
               id >= kGlobalFirst && id <= kGlobalLast)
        target = syminfo;
      if (!target) continue;
      const String* file = source_file_name(word >> 7);
      const char* path = file ? file->bytes : "";
      size_t path_length = file ? file->length : 0;
      std::string text;
      if (entry_kind == kDefFileFunction || entry_kind == kDefFileGlobal || entry_kind == kDefOther)
        text = base_name(path, path_length) + ":";
      text.append(name, name_length);
      text += ' ';
      text.append(path, path_length);
      text += ' ';
      text += std::to_string(n);
      put_entry(target, id, text.data(), text.size());
    }
  }
}

void symbol_table_hook(int mode, Cell* cell, Array** table) {
  if (mode != 0) return;  // read-only
  build_symbol_tables();
  array_retain(*table);
  cell->tag = TAG_ARRAY;
  cell->places = 0;
  cell->v.bits = 0;
  cell->v.a = *table;
}

}  // namespace

void debug_syminfo_hook(int mode, Cell* cell, void*) { symbol_table_hook(mode, cell, &syminfo); }
void debug_funinfo_hook(int mode, Cell* cell, void*) { symbol_table_hook(mode, cell, &funinfo); }

// ---------------------------------------------------------------------------
// Built-ins
// ---------------------------------------------------------------------------

// debug_function([name]): the current function becomes the hook owner, and
// the named function (or without a name the current one) the line hook.
// Result: the line hook in effect afterwards.
void bi_debug_function(int count) {
  engine.hook_owner = engine.function;
  if (count < 1) {
    engine.line_hook = engine.function;
  } else {
    String* name = to_string(builtin_arg(1));
    int id = image_loaded() && std::strlen(name->bytes) == name->length ? lookup_name(name->bytes) : 0;
    if (id >= kFunctionFirst && id <= kFunctionLast && function_entry(id))
      engine.line_hook = id;
    else
      report('w', "invalid debug_function() function name");
    string_release(name);
  }
  set_int(builtin_result(), engine.line_hook);
}

void bi_debug_get_frame(int count) {
  FrameView view;
  if (!walk_frames(to_int(builtin_arg(1)), &view)) return;
  set_int(builtin_result(), view.function);
  if (count < 2) return;
  Cell* target = builtin_arg(2);
  if (target->tag != TAG_ARRAY) internal_error(0x5101);
  Array* a = target->v.a;
  array_clear(a);
  NameList names;
  name_list(view.function, &names);
  Cell value;
  set_int(&value, view.function);
  array_set_index(a, 1, &value);
  set_int(&value, view.line & 0x7FFF);
  array_set_index(a, 2, &value);
  set_int(&value, view.info.argument_count);
  array_set_index(a, 3, &value);
  set_text(&value, names.params, names.params_length);
  array_set_index(a, 4, &value);
  set_text(&value, names.locals, names.locals_length);
  array_set_index(a, 5, &value);
}

// A parameter that holds a reference is read and written through it: the
// caller's variable is what the name stands for.
void bi_debug_get_stack_var(int count) {
  FrameView view;
  Cell* variable = nullptr;
  if (walk_frames(to_int(builtin_arg(1)), &view)) {
    String* name = to_string(builtin_arg(2));
    variable = stack_variable(view, name);
    string_release(name);
  }
  if (variable) read_through_reference(variable, builtin_result(), false);
  if (count >= 3) {
    Cell found;
    set_int(&found, variable ? 1 : 0);
    write_through_reference(builtin_arg(3), &found);
  }
}

void bi_debug_set_stack_var(int) {
  Cell* result = builtin_result();
  set_int(result, 0);
  FrameView view;
  if (!walk_frames(to_int(builtin_arg(1)), &view)) return;
  String* name = to_string(builtin_arg(2));
  Cell* variable = stack_variable(view, name);
  string_release(name);
  if (!variable) return;
  Cell value;
  cell_copy(&value, builtin_arg(3));
  if (variable->tag == TAG_REF) {
    write_through_reference(variable, &value);
  } else {
    cell_release(variable);
    *variable = value;
  }
  set_int(result, 1);
}
