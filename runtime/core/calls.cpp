// Function calls from native code, frames, references and the
// pass-by-reference stack.
//
// Owns: the pass-by-reference stack (19 entries and its depth).
//
// Compiled calls (CALL_FUNCTION) are made inside the dispatch loop; this
// module enters functions from native code: phase functions (marker 31), the
// rule entry (marker 29), call by name, foreign callbacks and the line hook
// (marker 30, as a compiled call).  Every entry pushes uninitialised cells
// for parameters that the callee addresses beyond the arguments given, so
// missing parameters act as locals however the function is entered.
#include <cstdio>
#include <cstring>

#include "core/array.h"
#include "core/code.h"
#include "image/image_format.h"
#include "core/report.h"
#include "image/loader.h"
#include "input/fields.h"

using namespace imgfmt;

namespace {

// One pending write-back of a pass-by-reference element: the array cell and the key cell, each
// holding its own reference from ref_stack_push until ref_stack_pop assigns and releases them.
struct RefEntry {
  Cell array;
  Cell key;
};
// Entries 0..ref_depth-1 are in use, the last pushed on top.
RefEntry ref_stack[kRefStackEntries];
int ref_depth = 0;

// Room for n more cells above the reserve, or "awk stack overflow".
void ensure_room(int n) {
  // The evaluation stack grows downward (each push decrements engine.sp), so room_for is asked
  // about cells below sp.
  if (!room_for(engine.sp, n)) stack_overflow();
}

inline void push_uninit() { set_uninit(--engine.sp); }
inline void push_int(int32_t i) { set_int(--engine.sp, i); }

// Runs f in a frame pushed over `cells` parameter cells already on the
// stack, checks the marker when the body returns, restores the caller's
// registers and pops the frame and the parameter cells.
void run_frame(DecodedFunction* f, int marker, int argument_count, int cells, unsigned marker_error) {
  // Callers push the result cell first, then the parameter cells, so once those are popped the
  // result cell is left on top for pop_result or the caller.
  Cell* saved_base = engine.argument_base;
  push_frame(marker, argument_count, cells, f);
  execute(f);
  // The frame cell must be back on top with its marker tag; any other tag means the stack is out
  // of balance, and each entry passes its own error number.
  if (engine.sp->tag != marker) internal_error(marker_error);
  restore_registers();
  // Pops the frame cell, then releases every parameter cell, including arguments the caller copied
  // in.
  ++engine.sp;
  for (int k = 0; k < cells; ++k) cell_release(engine.sp++);
  engine.argument_base = saved_base;
}

// Pops the result cell into out (whose old value is released).
void pop_result(Cell* out) {
  // out is released first, so it must hold a valid cell (callers set_uninit a local result); the
  // stack cell's reference moves to out without a new retain.
  cell_release(out);
  *out = *engine.sp++;
}

void new_array(Cell* c) {
  c->tag = TAG_ARRAY;
  c->places = 0;
  c->aux = 0;
  c->v.bits = 0;
  // The cell's old value is not released, so callers release first; 4 is only a hint that
  // array_new raises to its minimum of 8 slots.
  c->v.a = array_new(4);
}

// A kind-3 reference must point at a live value cell of the stack.
Cell* local_target(const Cell* ref) {
  Cell* c = ref->v.c;
  // Live cells lie from engine.sp up to the end of evaluation_stack; tags from TAG_FRAME_RULE up
  // are frame markers, not values.
  if (c < engine.sp || c >= evaluation_stack + stack_cells || c->tag >= TAG_FRAME_RULE)
    internal_error(0x2216);
  return c;
}

void element_cells(const ElementRef* e, Cell* array_cell, Cell* key_cell) {
  // Both cells borrow e's array and key without retaining them, so they must not be released; they
  // serve only as arguments to array_subscript.
  array_cell->tag = TAG_ARRAY;
  array_cell->places = 0;
  array_cell->v.bits = 0;
  array_cell->v.a = e->array;
  key_cell->tag = TAG_STRING;
  key_cell->places = 0;
  key_cell->v.bits = 0;
  key_cell->v.s = e->key;
}

// The reference cell becomes a (new reference to the) local array in out.
void replace_reference(Cell* ref, const Cell* array) {
  // Releasing ref may free an ElementRef; afterwards the parameter holds its own reference to the
  // array, so later reads through it see that array instead of the special or field.
  cell_release(ref);
  cell_copy(ref, array);
}

}  // namespace

// ---------------------------------------------------------------------------
// Native entries
// ---------------------------------------------------------------------------

int32_t run_phase_function(int id) {
  DecodedFunction* f = decoded_function(id);
  int cells = f->max_param;
  // cells + 2: the parameter cells, the result cell and the frame cell; with an argument count of
  // 0, every parameter acts as a local.
  ensure_room(cells + 2);
  push_uninit();
  for (int k = 0; k < cells; ++k) push_uninit();
  run_frame(f, TAG_FRAME_NATIVE, 0, cells, 0x5001);
  Cell result;
  set_uninit(&result);
  pop_result(&result);
  // 0 when the result cell stays uninitialised, since set_uninit zeroes the payload.
  int32_t word = result.v.i;
  cell_release(&result);
  return word;
}

void rule_entry(int id) {
  DecodedFunction* f = decoded_function(id);
  int cells = f->max_param;
  // One check for the parameter cells, the frame cell and the body's deepest
  // path (room for the cells is the frame cell's first condition).
  if (!frame_fits(engine.sp - cells, f->max_depth)) stack_overflow();
  for (int k = 0; k < cells; ++k) push_uninit();
  // Unlike run_frame there is no result cell, no argument_base save and no marker check; the
  // marker is built by hand just below the parameters, places holding their count.
  Cell* saved_fp = engine.fp;
  Cell* marker = engine.sp - 1;
  marker->tag = TAG_FRAME_RULE;
  marker->places = int16_t(cells);
  marker->aux = 0;
  marker->v.bits = 0;
  engine.sp = marker;
  engine.function = id;
  engine.fp = marker;
  engine.line = 0;
  execute(f);
  // engine.function goes to 0 rather than back to a saved value.
  engine.function = 0;
  engine.fp = saved_fp;
  // Assumes the body left sp at the marker: pops it, then releases the parameter cells.
  ++engine.sp;
  for (int k = 0; k < cells; ++k) cell_release(engine.sp++);
}

int call_user_function(int id, int argc, const Cell* args, Cell* out) {
  DecodedFunction* f = decoded_function(id);
  // The largest of params, argc and max_param: params 2, argc 3, max_param 4 gives 4 slots, slot 4
  // uninitialised.
  int slots = f->params > argc ? f->params : argc;
  if (f->max_param > slots) slots = f->max_param;
  ensure_room(slots + 2);
  push_uninit();
  // Pushing from the last slot down leaves slot 1 on top; arguments are copied with their own
  // references, so the caller keeps args.
  for (int slot = slots; slot >= 1; --slot) {
    --engine.sp;
    if (slot > argc) set_uninit(engine.sp);
    else cell_copy(engine.sp, &args[slot - 1]);
  }
  run_frame(f, TAG_FRAME_NATIVE, argc, slots, 0x5008);
  pop_result(out);
  return slots;
}

uint32_t callback_entry(int id, int count, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4) {
  // Id 0 is reported and gives 0 without touching the stack.
  if (id == 0) {
    report('e', "Attempt to call unregistered call back function");
    return 0;
  }
  DecodedFunction* f = decoded_function(id);
  // The four words always go as ints, w1 on top; with max_param 6, two uninitialised cells sit
  // between the result cell and w4, and count, not slots, is the frame's argument count.
  int slots = f->max_param > 4 ? f->max_param : 4;
  ensure_room(slots + 2);
  push_uninit();
  for (int k = slots; k > 4; --k) push_uninit();
  push_int(int32_t(w4));
  push_int(int32_t(w3));
  push_int(int32_t(w2));
  push_int(int32_t(w1));
  run_frame(f, TAG_FRAME_NATIVE, count, slots, 0x5009);
  Cell result;
  set_uninit(&result);
  pop_result(&result);
  uint32_t word = result.v.u;
  cell_release(&result);
  return word;
}

// The line hook: one-shot, called as a compiled call with the current
// function as first argument and the line as second.
void call_line_hook(int line) {
  int hook = engine.line_hook;
  // Cleared before the hook runs, so it fires once per setting.
  engine.line_hook = 0;
  DecodedFunction* f = decoded_function(hook);
  int slots = f->max_param > 2 ? f->max_param : 2;
  ensure_room(slots + 2);
  push_uninit();
  for (int k = slots; k > 2; --k) push_uninit();
  // Only the low 15 bits of the line are passed: 0x8005 becomes 5.
  push_int(line & 0x7FFF);
  push_int(engine.function);
  run_frame(f, TAG_FRAME_COMPILED, 2, slots, 0x5003);
  cell_release(engine.sp++);
}

// ---------------------------------------------------------------------------
// Call by name
// ---------------------------------------------------------------------------

namespace {

// Converts a copy of an argument by the kind field of a built-in's
// descriptor.
void convert_argument(Cell* c, int kind, int position, const char* name, char* message) {
  // The stack copy is converted in place, leaving the caller's args unchanged; each case reads c
  // before releasing its old reference.
  switch (kind) {
    case kArgAny:
      return;
    case kArgInt: {
      int32_t i = to_int(c);
      cell_release(c);
      set_int(c, i);
      return;
    }
    case kArgFloat: {
      Cell n;
      to_number(c, &n);
      cell_release(c);
      // An int is widened to a float with 0 places, so the built-in always sees TAG_FLOAT.
      if (n.tag == TAG_INT) set_float(&n, double(n.v.i), 0);
      *c = n;
      return;
    }
    case kArgString: {
      String* s = to_string(c);
      cell_release(c);
      set_string(c, s);
      return;
    }
    case kArgArray:
      if (c->tag == TAG_ARRAY) return;
      // Only the first message is kept, so a count message or an earlier argument's notice is not
      // overwritten.
      if (!message[0])
        std::snprintf(message, kCallMessageSize, "n:non-array argument %d to function %s ignored", position, name);
      cell_release(c);
      new_array(c);
      return;
    default:
      internal_error(0x520B);
  }
}

bool call_builtin_by_name(int number, uint32_t record_address, const char* name, int argc, const Cell* args,
                          Cell* out, char* message) {
  const unsigned char* record = symbol_record(record_address);
  // Only the first definition, right after the header, is used; its bit 0x10 marks it callable at
  // runtime.
  uint16_t definitions = read_u16(record + 2);
  const unsigned char* entry = record + kSymbolHeaderSize;
  if (definitions == 0 || !(read_u16(entry) & 0x10)) {
    std::snprintf(message, kCallMessageSize, "w:Function %s can not be called at runtime", name);
    return false;
  }
  uint16_t counts = read_u16(entry + 2), kinds = read_u16(entry + 4);
  // Minimum in bits 0-3, maximum in 4-7, 15 meaning no maximum: counts 0x32 gives 2..3, so one
  // argument gets an uninitialised second and five are cut to three.
  int minimum = counts & 0xF, maximum = (counts >> 4) & 0xF;
  int n = argc;
  if (argc < minimum) {
    std::snprintf(message, kCallMessageSize, "n:too few params for function %s, extras supplied", name);
    n = minimum;
  } else if (maximum != 15 && argc > maximum) {
    std::snprintf(message, kCallMessageSize, "n:too many params for function %s, extras ignored", name);
    n = maximum;
  }
  ensure_room(n + 1);
  // The first argument ends on top; argument i meets kind field i.
  for (int i = n; i >= 1; --i) {
    Cell* c = --engine.sp;
    if (i <= argc) cell_copy(c, &args[i - 1]);
    else set_uninit(c);
    // Three bits per argument, argument 2 in bits 3-5; arguments past the fifth are not converted.
    if (i <= 5) convert_argument(c, (kinds >> (3 * (i - 1))) & 7, i, name, message);
  }
  Cell* saved_base = engine.argument_base;
  Cell* arguments = engine.sp;
  // out itself is the handler's result cell, so no result cell is pushed and ensure_room asked
  // only for n + 1.
  engine.argument_base = out;
  builtin_handlers[number](n);
  engine.argument_base = saved_base;
  // sp is reset to the argument cells whatever the handler left, then all n are released.
  engine.sp = arguments;
  for (int k = 0; k < n; ++k) cell_release(engine.sp++);
  return true;
}

bool call_foreign_by_name(int id, const char* name, int argc, const Cell* args, Cell* out, char* message) {
  uint32_t descriptor = foreign_entry(id);
  const unsigned char* d = descriptor ? resolve_or_null(descriptor, 2) : nullptr;
  if (!d) internal_error(0x5011);
  // The parameter count is the low 7 bits; fewer arguments is a warning with no call, more is a
  // notice and the extras are not pushed.
  int params = read_u16(d) & 0x7F;
  if (argc < params) {
    std::snprintf(message, kCallMessageSize, "w:function %s requires %d params", name, params);
    return false;
  }
  if (argc > params)
    std::snprintf(message, kCallMessageSize, "n:too many params for function %s, extras ignored", name);
  if (!foreign_call_hook) internal_error(0x5010);
  ensure_room(params + 2);
  push_uninit();
  // This pushed cell is where argument_base points during the hook; pop_result then moves it into
  // out.
  Cell* result = engine.sp;
  for (int i = params; i >= 1; --i) cell_copy(--engine.sp, &args[i - 1]);
  Cell* saved_base = engine.argument_base;
  Cell* arguments = engine.sp;
  engine.argument_base = result;
  foreign_call_hook(id, params);
  engine.argument_base = saved_base;
  engine.sp = arguments;
  for (int k = 0; k < params; ++k) cell_release(engine.sp++);
  pop_result(out);
  return true;
}

}  // namespace

bool call_by_name(const char* name, int argc, const Cell* args, Cell* out, char* message) {
  // Cleared first because convert_argument writes only into an empty message; a 'w' message comes
  // with false, an 'n' notice may come with success.
  message[0] = '\0';
  uint32_t record = 0;
  int id = lookup_name(name, &record);
  // An id in a range also needs its symbol record, function entry or foreign entry, else the name
  // counts as not found.
  if (id >= kBuiltinFirst && id <= kBuiltinLast && record)
    return call_builtin_by_name(id, record, name, argc, args, out, message);
  if (id >= kFunctionFirst && id <= kFunctionLast && function_entry(id)) {
    call_user_function(id, argc, args, out);
    return true;
  }
  if (id >= kForeignFirst && id <= kForeignLast && foreign_entry(id))
    return call_foreign_by_name(id, name, argc, args, out, message);
  std::snprintf(message, kCallMessageSize, "w:call() function name '%s' not found", name);
  return false;
}

// ---------------------------------------------------------------------------
// References
// ---------------------------------------------------------------------------

void read_through_reference(Cell* ref, Cell* out, bool array_mode) {
  if (ref->tag != TAG_REF) {
    cell_copy(out, ref);
    return;
  }
  switch (ref->places) {
    case REF_GLOBAL:
    case REF_LOCAL: {
      Cell* target = ref->places == REF_GLOBAL ? global_cell(ref->v.i) : local_target(ref);
      // A scalar variable is replaced by an empty array in place, so variable and out share it.
      if (array_mode && target->tag != TAG_ARRAY) {
        cell_release(target);
        new_array(target);
      }
      cell_copy(out, target);
      return;
    }
    case REF_SPECIAL:
      set_uninit(out);
      read_special(ref->v.i, out);
      // A special cannot become an array: out gets a new one and the reference cell itself is
      // replaced by it.
      if (array_mode && out->tag != TAG_ARRAY) {
        report('n', "pass-by-reference parameter is a pre-defined variable that can not be converted into an array");
        cell_release(out);
        new_array(out);
        replace_reference(ref, out);
      }
      return;
    case REF_FIELD:
      if (!array_mode) {
        field_get(ref->v.i, out);
        return;
      }
      report('n', "pass-by-reference parameter is field $%d and can not be converted into an array", ref->v.i);
      new_array(out);
      replace_reference(ref, out);
      return;
    case REF_ELEMENT: {
      Cell array_cell, key_cell;
      element_cells(ref->v.elem, &array_cell, &key_cell);
      // A missing element is created; a false return leaves out uninitialised.
      int flags = SUB_CREATE | SUB_FETCH | (array_mode ? SUB_ARRAY : 0);
      if (!array_subscript(&array_cell, &key_cell, out, flags)) set_uninit(out);
      return;
    }
    default:
      internal_error(0x2210);
  }
}

void write_through_reference(Cell* ref, Cell* value) {
  // value is consumed on every path; with no reference it is just released.
  if (ref->tag != TAG_REF) {
    cell_release(value);
    return;
  }
  switch (ref->places) {
    case REF_GLOBAL:
    case REF_LOCAL: {
      Cell* target = ref->places == REF_GLOBAL ? global_cell(ref->v.i) : local_target(ref);
      // The old value is released and value's reference moves in without a retain.
      cell_release(target);
      *target = *value;
      return;
    }
    case REF_SPECIAL:
      // write_special does not consume value, so it is released here.
      write_special(ref->v.i, value);
      cell_release(value);
      return;
    case REF_FIELD:
      field_set(ref->v.i, value);
      return;
    case REF_ELEMENT:
      // array_set releases the key reference it gets, so one is taken first to keep the
      // ElementRef's key alive.
      string_retain(ref->v.elem->key);
      array_set(ref->v.elem->array, ref->v.elem->key, value);
      return;
    default:
      internal_error(0x2210);
  }
}

Cell* reference_target(Cell* c) {
  if (c->tag != TAG_REF) return c;
  // Only global and local references have a cell to return; a non-reference is its own target.
  switch (c->places) {
    case REF_GLOBAL: return global_cell(c->v.i);
    case REF_LOCAL: return local_target(c);
    case REF_FIELD: internal_error(0x2212);
    case REF_SPECIAL: internal_error(0x2213);
    case REF_ELEMENT: internal_error(0x2214);
    default: internal_error(0x2210);
  }
}

int32_t reference_to_int(Cell* ref) {
  Cell v;
  read_through_reference(ref, &v, false);
  int32_t i = to_int(&v);
  cell_release(&v);
  return i;
}

String* reference_to_string(Cell* ref) {
  Cell v;
  read_through_reference(ref, &v, false);
  // to_string_consuming takes over v's reference where it can, so no release follows.
  return to_string_consuming(&v);
}

// ---------------------------------------------------------------------------
// The pass-by-reference stack
// ---------------------------------------------------------------------------

void ref_stack_push(const Cell* array_cell, const Cell* key_cell) {
  int16_t t = array_cell->tag;
  if (t != TAG_ARRAY && t != TAG_PACKED_ARRAY && t != TAG_RAW_POINTER) internal_error(0x220D);
  // The check before the push allows depths 0..kRefStackEntries-1, so at most kRefStackEntries
  // entries.
  if (ref_depth > kRefStackEntries - 1) report('f', "Pass-By-Reference Stack Overflow");
  cell_copy(&ref_stack[ref_depth].array, array_cell);
  cell_copy(&ref_stack[ref_depth].key, key_cell);
  ++ref_depth;
}

void ref_stack_pop(Cell* value) {
  if (ref_depth <= 0) internal_error(0x2211);
  RefEntry* e = &ref_stack[--ref_depth];
  // Only a real array takes the value (array_assign converts the key); for a packed array or raw
  // pointer it is released.
  if (e->array.tag == TAG_ARRAY) array_assign(&e->array, &e->key, value);
  else cell_release(value);
  cell_release(&e->key);
  cell_release(&e->array);
  // The freed entry is reset so it keeps no stale pointers.
  set_uninit(&e->key);
  set_uninit(&e->array);
}

int ref_stack_depth() { return ref_depth; }
