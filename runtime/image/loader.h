// The program image in memory: loading (stand-alone or through the trailer
// of a bound executable), the version check, resolving image addresses with
// bounds checks, linking the runtime tables, and name lookup.
//
// Owns: the header copy, the segment table, the remembered compile stamp and
// the linked tables (function entries, foreign-function table, symbol table,
// source-file table, embedded argument list, image flags).
//
// Every image address is checked against its segment's size when it is
// resolved: a malformed image ends with a fatal error naming the problem,
// never with a read outside the loaded bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/cell.h"
#include "image/image_format.h"

struct Array;

// Reads the image from path; false only when the file cannot be opened.
// Any other problem is a fatal error.  A path that does not end in ".ae"
// (any case) is read through the trailer of a bound executable.
bool load_image(const char* path);
// Whether path ends with a trailer that leads to an image's magic number:
// a quiet test, no message, nothing loaded.
bool has_appended_image(const char* path);
// Magic, version and (after the first success) the compile stamp.
bool check_version();
// Builds the runtime tables from the header; once, after loading.
void link_image();
// Forgets the loaded image and every linked table (tests load many images).
void unload_image();
bool image_loaded();

// Header fields of the loaded image.
int16_t header_i16(size_t offset);
uint32_t header_u32(size_t offset);
inline int header_function(size_t offset) { return header_i16(offset); }

// Memory of an image address with at least `need` bytes after it inside its
// segment.  resolve reports a fatal error for an address that does not
// resolve; resolve_or_null returns null instead (callers that give their own
// message).
const unsigned char* resolve(uint32_t address, size_t need = 1);
const unsigned char* resolve_or_null(uint32_t address, size_t need);
// Writable form, for the few in-place rewrites the engine performs.
unsigned char* resolve_writable(uint32_t address, size_t need);
// Bytes from the resolved address to the end of its segment (0 when invalid).
size_t segment_bytes_after(uint32_t address);

// A string object of the image, checked: aligned, whole object (length + NUL)
// inside its segment, reference count at least 1.  Fatal when malformed.
String* image_string(uint32_t address);

// Function code: the 10-byte header followed by the instructions.
// function_entry returns null for an identifier whose table entry is 0 or
// that lies outside the table.  function_code_size is the number of bytes
// from the entry to the end of its segment: the engine's code bound.
const unsigned char* function_entry(int id);
size_t function_code_size(int id);
int function_count();
// Source-file table index of a function (kNoSourceFile when none).
int function_source_index(int id);

// Foreign-function table: image addresses as stored (0 = none).
int foreign_count();
uint32_t foreign_entry(int id);  // id 10000..; 0 outside the table

// Source files: the stored name (for diagnostics) of entry index, or null
// when the entry is empty or the index is outside the table.
int source_file_count();
const String* source_file_name(int index);

// Symbol table: the linked array, and name lookup.  A name "file:name" is
// looked up among the definitions of that source file (file part of the
// stored path, without extension, compared without case).  Result: the
// identifier, or 0; record_out receives the symbol record's image address.
Array* symbol_table();
int lookup_name(const char* name, uint32_t* record_out = nullptr);
// The checked bytes of a symbol record (header and every definition entry).
const unsigned char* symbol_record(uint32_t address);

// Embedded argument list (image address, 0 when none) and the image flags
// word (bit 2 is added by start-up when the list exists).
uint32_t embedded_argument_list();
extern uint16_t image_flags;
// The image asks for POSIX AWK semantics (kFlagPosix); every rule that differs
// between the runtime's own (classic) rules and POSIX AWK tests this.
extern bool posix_semantics;
// The image reads its records and fields as CSV (kFlagCsv): commas separate
// fields, double quotes protect commas, quotes and newlines.
extern bool csv_input;

// Little-endian readers for image bytes.
inline uint16_t read_u16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
inline int16_t read_i16(const unsigned char* p) { return int16_t(read_u16(p)); }
inline uint32_t read_u32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Tests load images with different compile stamps one after another.
void forget_compile_stamp();
