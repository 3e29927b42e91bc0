// Special variables (ids 200-236) and the global variable table (ids
// 8000-9999): reads and writes go through one hook per special, either a
// generic string or integer hook on storage held here or elsewhere, or a hook
// that the owning module installs (RS, FS, FPAT, NF, RECLEN, SIGNAL, SYMINFO,
// FUNINFO).
//
// Owns: the hook table, the storage of the string specials and of the
// integer specials that no other module owns, and the global variable table.
#include <cerrno>
#include <cstdlib>

#include "core/cell.h"
#include "core/engine.h"
#include "core/report.h"
#include "core/alloc.h"
#include "image/image_format.h"
#include "image/loader.h"
#include "platform/platform.h"

namespace {

using namespace imgfmt;

struct SpecialEntry {
  SpecialHook hook;
  void* argument;
};

SpecialEntry hooks[kSpecialCount];
String* strings[kSpecialCount];  // storage of the string specials
int32_t integers[kSpecialCount];  // storage of the integer specials owned here


inline int slot(int id) { return id - kSpecialFirst; }

void string_hook(int mode, Cell* cell, void* argument) {
  auto** stored = static_cast<String**>(argument);
  if (mode == 0) {
    String* s = *stored ? *stored : empty_string;
    string_retain(s);
    set_string(cell, s);
    return;
  }
  String* s = to_string(cell);  // before the release: the cell may hold the same object
  if (*stored) string_release(*stored);
  *stored = s;
}

void integer_hook(int mode, Cell* cell, void* argument) {
  auto* stored = static_cast<int32_t*>(argument);
  if (mode == 0)
    set_int(cell, *stored);
  else
    *stored = to_int(cell);
}

// ERRNO and ERRNO_OS: the C library's error number is the system's last error.
void errno_hook(int mode, Cell* cell, void*) {
  if (mode == 0)
    set_int(cell, errno);
  else
    errno = to_int(cell);
}

void line_hook(int mode, Cell* cell, void*) {
  if (mode == 0)
    set_int(cell, engine.line);
  else
    engine.line = to_int(cell);
}

void stackavail_hook(int mode, Cell* cell, void*) {
  if (mode != 0) return;
  int64_t free_cells = engine.sp ? engine.sp - stack_limit() : stack_cells - kStackReserve;
  if (free_cells < 0) free_cells = 0;
  int64_t bytes = free_cells * kStoredCellSize;
  set_int(cell, int32_t(bytes < 1000000 ? bytes : 1000000));
}

// Tries blocks of 2^25 down to 2^10 bytes, largest first, and gives back the
// sum of those that could be had.  The blocks bypass the allocation service:
// a refusal here is an answer, not an error.
void memavail_hook(int mode, Cell* cell, void*) {
  if (mode != 0) return;
  void* blocks[16];
  int64_t sum = 0;
  for (int i = 0; i < 16; ++i) {
    size_t size = size_t(1) << (25 - i);
    blocks[i] = std::malloc(size);
    if (blocks[i]) sum += int64_t(size);
  }
  for (void* b : blocks) std::free(b);
  set_int(cell, int32_t(sum));
}

void set_generic(int id, SpecialHook hook, void* argument) {
  hooks[slot(id)] = {hook, argument};
}

void string_special(int id, String* start) {
  String*& stored = strings[slot(id)];
  if (stored) string_release(stored);
  stored = start;
  set_generic(id, string_hook, &stored);
}

void integer_special(int id, int32_t start) {
  integers[slot(id)] = start;
  set_generic(id, integer_hook, &integers[slot(id)]);
}

bool in_special_range(int id) { return id >= kSpecialFirst && id <= kSpecialLast; }
bool in_global_range(int id) { return id >= kGlobalFirst && id <= kGlobalLast; }

}  // namespace

void specials_init() {
  String* format = string_from_text("%.6g");
  string_retain(format);
  string_special(SV_CONVFMT, format);
  string_special(SV_OFMT, format);
  string_special(SV_OFS, string_from_text(" "));
  string_special(SV_ORS, string_from_text("\n"));
  string_special(SV_SUBSEP, string_new("\x1c", 1));
  string_retain(empty_string);
  string_special(SV_TMPDIR, empty_string);
  string_retain(empty_string);
  string_special(SV_FILENAME, empty_string);
  string_special(SV_DLLS, string_from_text(os_default_libraries));
  // PROGFN and PROGCTIME read as empty; each has its own storage so that an
  // assignment never alters the shared empty string.
  string_retain(empty_string);
  string_special(SV_PROGFN, empty_string);
  string_retain(empty_string);
  string_special(SV_PROGCTIME, empty_string);

  integer_special(SV_RAWMODE, posix_semantics ? os_posix_rawmode() : 0);
  integer_special(SV_SORTTYPE, 1);
  integer_special(SV_ERRNO_CRIT, 0);
  integer_special(SV_XMSLIMIT, 0);
  integer_special(SV_XMSRESIZE, 0);
  integer_special(SV_EMSLIMIT, 0);
  integer_special(SV_FNR, 0);
  integer_special(SV_NR, 0);
  integer_special(SV_BUFSIZE, 2048);

  // Storage owned by other modules.  WARNINGS and FLOATMASK keep the values
  // their owner gave them (the command line may already have set WARNINGS).
  set_generic(SV_WARNINGS, integer_hook, &warnings_mask);
  set_generic(SV_MASK87, integer_hook, &float_mask);
  set_generic(SV_FLOATMASK, integer_hook, &float_mask);
  set_generic(SV_MALLOCS, integer_hook, &live_blocks);
  set_generic(SV_ERRNO, errno_hook, nullptr);
  set_generic(SV_ERRNO_OS, errno_hook, nullptr);
  set_generic(SV_PROGLN, line_hook, nullptr);
  set_generic(SV_PROGTIME, line_hook, nullptr);
  set_generic(SV_STACKAVAIL, stackavail_hook, nullptr);
  set_generic(SV_MEMAVAIL, memavail_hook, nullptr);

  // FS and RS get their start values through their own hooks, so that the
  // derived state is built as for a program's assignment.
  if (hooks[slot(SV_FS)].hook) {
    Cell c;
    set_string(&c, string_from_text(" "));
    write_special(SV_FS, &c);
    cell_release(&c);
  }
  if (hooks[slot(SV_RS)].hook) {
    Cell c;
    set_string(&c, string_from_text("\n"));
    write_special(SV_RS, &c);
    cell_release(&c);
  }
}

void special_set_hook(int id, SpecialHook hook, void* argument) {
  if (!in_special_range(id)) internal_error(0x2103);
  hooks[slot(id)] = {hook, argument};
}

int32_t* special_int_storage(int id) {
  if (!in_special_range(id)) return nullptr;
  const SpecialEntry& e = hooks[slot(id)];
  return e.hook == integer_hook ? static_cast<int32_t*>(e.argument) : nullptr;
}

String* special_string(int id) {
  if (!in_special_range(id)) return nullptr;
  const SpecialEntry& e = hooks[slot(id)];
  if (e.hook != string_hook) return nullptr;
  String* s = *static_cast<String**>(e.argument);
  return s ? s : empty_string;
}

int read_special(int id, Cell* out) {
  if (in_special_range(id)) {
    const SpecialEntry& e = hooks[slot(id)];
    if (!e.hook) return 2;
    e.hook(0, out, e.argument);
    return 0;
  }
  if (in_global_range(id)) {
    cell_copy(out, global_cell(id));
    return 0;
  }
  return 1;
}

int write_special(int id, Cell* value) {
  if (in_special_range(id)) {
    const SpecialEntry& e = hooks[slot(id)];
    if (!e.hook) return 2;
    e.hook(1, value, e.argument);
    return 0;
  }
  if (in_global_range(id)) {
    cell_assign(global_cell(id), value);
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Global variables
// ---------------------------------------------------------------------------

Cell* global_table = nullptr;
int global_table_length = 0;

void globals_init(int count) {
  if (global_table) {
    for (int i = 0; i < global_table_length; ++i) cell_release(&global_table[i]);
    release(global_table);
  }
  if (count < 0) count = 0;
  if (count > kMaxGlobals) count = kMaxGlobals;
  global_table = static_cast<Cell*>(allocate_zeroed(size_t(count) * sizeof(Cell)));
  global_table_length = count;
}

void global_cell_fault(int id) {
  if (!in_global_range(id)) internal_error(0x2101);
  internal_error(0x2102);
}
