// The record reader and the main input: RS in its four modes, RECLEN,
// RAWMODE, BUFSIZE, RSM, NR/FNR, the console prompt, and the walk over ARGV
// that chooses the main input's next source.
//
// Owns: the RS state, the record buffer, the current main stream and the
// ARGV walk state (stdin default flag, wildcard search).
#pragma once

#include <cstddef>

#include "core/cell.h"

struct Stream;

// Installs the RS and RECLEN hooks and gives RS and RECLEN their start
// values (fields_init calls it).  RSM and the stdin, stdout and stderr
// variables get theirs as soon as the globals exist: here, or when
// specials_init assigns RS again after linking.
void input_init();

// The next record of stream s, or of the main input when s is null, as a new
// string (one reference); null at end of input.  The main input counts NR
// and FNR and runs the per-file start and end functions.
String* read_record(Stream* s);

// RS is empty: records are paragraphs.
bool paragraph_mode();

// The stream the main input currently reads, or null.
Stream* main_input_stream();
// The current main stream has reached its end: the next request chooses the
// next source (which closes this one).
void main_input_exhausted();
// nextfile: the rest of the current main input file is skipped; its per-file
// end function runs now and the next record comes from the next source.
void end_main_input_file();

// Chooses the next main input source from ARGV; false when the input has
// ended.
bool next_input_source();

// The buffer size of a new input stream from BUFSIZE (the variable is raised
// to 256 and reduced modulo 65536 first); 0 means the system's own buffering.
size_t input_buffer_size();
