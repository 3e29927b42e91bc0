// Fields: the field table ($0 .. $10000), lazy splitting by FS or FPAT,
// NF, and $0 rebuilding with OFS.
#pragma once

#include <cstddef>

#include "core/cell.h"

constexpr int kMaxFields = 10000;

void fields_init();
void field_get(int n, Cell* out);  // copy with a new reference
void field_set(int n, Cell* value);  // value's reference handed over
// $0 becomes a record just read (its reference handed over).
void field_set_record(String* record);
// Text of $0 (rebuilt when stale); no new reference.
String* record_text();

// Splits $0 into the field table now (when not yet split) and sets NF.
void split_fields();
// $0 after rebuilding it from the fields when stale; one reference for the
// caller.
String* rebuild_record();
// NF of the current record (splits first when needed).
int field_count();

// The splitting engine shared with split and splitp.  store receives field k
// (from 1) as a byte range of text and returns non-zero to refuse it (which
// stops splitting).  separator: a string, field, int 0 or regular_expression
// cell, or null; pattern: a field pattern, or null.  Returns the number of
// fields stored.
using FieldStore = int (*)(void* context, int k, const char* bytes, size_t length);
int split_text(const char* text, size_t length, FieldStore store, void* context,
               const Cell* separator, Pattern* pattern);

// CSV splitting: fields separated by commas, a field in double quotes may
// hold commas, newlines and doubled quotes ("" for one), and loses its
// quotes.  out (room for length bytes) receives the fields' values, which
// store gets as byte ranges of out.  An empty text has no field.
int split_csv(const char* text, size_t length, char* out, FieldStore store, void* context);
// The derived field separator of FS and the field pattern of FPAT (no new
// references).
const Cell* field_separator();
Pattern* field_pattern();
