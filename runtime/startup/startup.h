// Start-up and exit of the runtime: the bound/unbound decision, locating and
// loading the image, the environment, the command line (awk_set_argv),
// command-line assignments, temporary files and the one exit path.
//
// Owns: the name slot, the bound flag, the program path, the
// image-loaded-from-file flag, and the module hooks
// run at process end.
#pragma once

#include <cstddef>
#include <cstdint>

// The process entry's work: start-up with the command line, the three
// phases, then terminate.  Never returns.
[[noreturn]] void runtime_main(int argc, char** argv, char** envp);

// Start-up proper (loading, linking, environment, awk_set_argv); exposed so
// that a host or a test can drive the phases itself.
void start_up(int argc, char** argv, char** envp);

// The single exit path: with run_exit the image's exit function runs once;
// then the streams' temporary files are deleted, an image that was itself a
// temporary file is deleted, and the process ends with status.
[[noreturn]] void terminate(int status, bool run_exit);

// The image flags word is image_flags (image/loader.h); start-up adds the
// no-wildcards bit when the image carries an embedded argument list.

// The path of the image that was loaded (the executable when bound).
const char* program_path();
bool runtime_bound();

// Creates a temporary file "awktmp.NNN" in the TMPDIR directory; returns its
// descriptor and writes its path into name (at least kTempNameSize bytes).
// Fatal errors when no name can be made.
constexpr size_t kTempNameSize = 260;
int create_temp_file(char* name);

// name=value from the command line, performed through the symbol table.
// Warns "assignment to variable '%s' ignored." when it cannot be done.
// Returns whether the assignment was made.
bool command_line_assignment(const char* text);

// Builds ENVIRON and ENV from envp (null: the process environment) and sets
// the temporary-file directory from ENVIRON["TMP"].
void build_environ(char** envp);

// Work of other modules at process end, set by those modules when they
// start: flush and close every stream (after the END phase), and delete the
// temporary files of pipes (in terminate).  Null hooks are skipped.
extern void (*close_streams_hook)();
extern void (*delete_temp_files_hook)();

// Exported entries (C linkage, dynamic symbols of vexrun).
extern "C" {
int awk_set_argv(const char* path, int argc, char** argv);
void awk_begin_exec();
int awk_patact_exec();
int awk_end_exec();
}
