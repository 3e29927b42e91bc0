// The runtime's one door to the operating system: files, directory search,
// environment, process and executable facts, floating-point traps.  Every
// other runtime module reads as if there were one platform; what differs
// between POSIX and Win32 is decided behind these declarations: posix*.cpp
// and win32*.cpp implement them, one file per concern, and files without a
// system prefix (keys.cpp) serve both.
//
// Conventions: paths are NUL-terminated byte strings as the system takes
// them; functions report failure by result and leave the system's error
// number readable through os_last_error().
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

// The separator the system writes when it joins directory and name.
extern const char os_path_separator;
// Whether command-line operands with * and ? still need expanding by the
// runtime: false where the shell has expanded them already (POSIX), so that
// a quoted pattern stays the literal name the user meant.  (A variable so
// that tests can exercise the expansion on any system.)
extern bool os_expand_wildcards;
// Whether c separates directories in a name given to the system.
bool os_is_separator(char c);
// The file part of a path: what follows the last separator (or drive colon).
const char* os_file_part(const char* path);
// The suffix of executable files ("" on POSIX, ".exe" on Win32), tried when
// a bound program looks for itself on PATH and named in that message.
extern const char os_executable_suffix[];
// The separator of directories in PATH (':' on POSIX, ';' on Win32, where
// ':' follows drive letters).
extern const char os_path_list_separator;
// Whether commands run through a POSIX shell (grouping with braces, single
// quotes) rather than the Windows command interpreter.
extern const bool os_posix_shell;
// Whether the system compares file names without case (stream-table names).
extern const bool os_names_ignore_case;
// Whether text-mode output writes each newline as CR LF.
extern const bool os_text_newline_crlf;
// Rewrites a program path in place into the form ARGV[0] shows (Win32:
// lower case, backslashes, drive letter upper case; POSIX: unchanged).
void os_program_name_form(char* path);

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

enum OsError {
  OS_ERR_NONE = 0,
  OS_ERR_EXISTS,           // the file exists (exclusive creation)
  OS_ERR_TOO_MANY_FILES,   // no file handle left in the process or system
  OS_ERR_NOT_FOUND,
  OS_ERR_ACCESS,
  OS_ERR_OTHER,
};
OsError os_last_error();

bool os_file_exists(const char* path);    // any kind of entry
bool os_is_directory(const char* path);
// Creates a new file for reading and writing, failing when it exists;
// returns a file descriptor or -1 (os_last_error says why).
int os_create_exclusive(const char* path);
int os_close(int fd);
bool os_remove_file(const char* path);

struct OsFileStatus {
  uint64_t size;
  int64_t modified;        // seconds since 1970 UTC
  int64_t accessed;
  int64_t changed;         // status change (creation on Win32)
  uint32_t mode;           // permission bits
  bool is_directory;
  bool is_regular;
  bool is_device;
  bool read_only;          // the owner may not write
  bool hidden;             // a leading '.' on POSIX
};
bool os_file_status(const char* path, OsFileStatus* out);

// ---------------------------------------------------------------------------
// Directory search with '*' and '?' patterns
// ---------------------------------------------------------------------------

struct OsDirEntry {
  char name[256];          // file part only
  bool is_directory;       // the entry, or the directory a link leads to
  bool hidden;
  bool is_link;            // a symbolic link (POSIX); a reparse point (Windows)
  uint64_t size;
  int64_t modified;
};
struct OsDirSearch;
// Opens a search for pattern: a directory part (possibly empty) followed by a
// name pattern.  Entries come back in a stable order (sorted by name); "."
// and ".." are returned like any entry so callers can apply their own rule.
// Returns null when the directory cannot be read.
OsDirSearch* os_dir_search_open(const char* pattern);
bool os_dir_search_next(OsDirSearch* search, OsDirEntry* out);
void os_dir_search_close(OsDirSearch* search);
// Pattern matching of one name ('*' any run, '?' one byte), with the
// platform's case rule.
bool os_name_matches(const char* pattern, const char* name);

// ---------------------------------------------------------------------------
// Environment and process
// ---------------------------------------------------------------------------

const char* os_getenv(const char* name);   // null when not set
// Whether the user's locale (LC_ALL, then LC_CTYPE, then LANG) takes text as
// UTF-8, decided as the C library does for other AWKs: the locale must exist.
// When it does, the C library's character tables follow it from then on
// (os_upper_case, os_lower_case); otherwise they stay those of "C".
bool os_locale_is_utf8();
// The other case of a code point by the C library's tables (itself when none).
uint32_t os_upper_case(uint32_t c);
uint32_t os_lower_case(uint32_t c);
char** os_environment();                   // NAME=value entries, null-terminated
int os_process_id();
// The path of the running executable, when the system can tell; false else.
bool os_executable_path(char* buffer, size_t size);
// Name of the directory for temporary files when the program names none.
const char* os_default_temp_directory();

// ---------------------------------------------------------------------------
// Standard streams and floating point
// ---------------------------------------------------------------------------

// Standard streams and files opened later move bytes unchanged.
void os_binary_standard_streams();
// RAWMODE's start value for programs with POSIX AWK semantics: the
// platform's convention for reading text.  POSIX systems read every byte as
// data (3: no CR LF folding, no 0x1A end of input); a Windows build keeps
// its text convention (0).
int os_posix_rawmode();
// Resets the floating-point unit with every exception masked, so invalid
// operations, division by zero, overflow, underflow and inexact results give
// IEEE values instead of traps.
void os_mask_float_traps();

// ---------------------------------------------------------------------------
// Stream transfers and commands (posix_streams.cpp)
// ---------------------------------------------------------------------------

// Opens path with an open mode of the stream table (direction in the low two
// bits; 0x0008 append, 0x0100 create, 0x0200 truncate, 0x0400 exclusive).
// Returns a descriptor or -1; os_stream_error() then says why.
int os_open_file(const char* path, uint16_t mode, bool inheritable);
// Transfers retry on interruption; -1 on error (os_stream_error() says why).
// A read interrupted by a signal calls os_interrupted_hook (when set) before
// it waits again, so that console events are served while input blocks.
extern void (*os_interrupted_hook)();
long os_read(int fd, void* buffer, size_t length);
long os_write(int fd, const void* buffer, size_t length);
// origin 0 start, 1 current, 2 end; the new offset or -1.
int64_t os_seek(int fd, int64_t offset, int origin);
int os_close_file(int fd);  // 0 or the error
bool os_is_terminal(int fd);
bool os_is_character_device(int fd);
// The system names of the null device and of the console.
const char* os_null_device();
const char* os_console_device();
// Why the last stream call failed; OS_ERR_OTHER covers the rest, and the
// two output conditions below are told apart for the output-error message.
OsError os_stream_error();
// The system's own words for the last stream error ("No such file or directory").
const char* os_stream_error_text();
bool os_stream_error_broken_pipe();
bool os_stream_error_disk_full();
// Runs command through interpreter (null: "/bin/sh"; on Win32 COMSPEC or
// "cmd.exe") with "-c" ("/c" on Win32), waiting for it.  environment: NAME=value texts, null-terminated, or null to inherit.
// Result: the exit code, 256 + the signal number when a signal ended it, -1
// when it could not be started.
int os_run_command(const char* interpreter, const char* command, char* const* environment);

// ---------------------------------------------------------------------------
// Files, directories and the clock for the file built-ins (posix_files.cpp)
// ---------------------------------------------------------------------------

// The platform's file status record, reduced to what the status built-in
// reports (every field as wide as the system gives it; the caller truncates).
struct OsStatusRecord {
  uint64_t device, inode, rdev, size;
  uint32_t mode;           // type and permission bits as the system gives them
  uint32_t links, uid, gid;
  int64_t accessed, modified, changed;  // seconds since 1970 UTC, 0 when unknown
};
// Status of a path, or of an open descriptor when path is null.
bool os_status_record(const char* path, int fd, OsStatusRecord* out);
// Status of a symbolic link itself (the path's own entry, not followed).
bool os_link_status_record(const char* path, OsStatusRecord* out);
// The target of a symbolic link as stored in it: its length, or -1 when path
// is not a link.  At most size bytes are written (no terminating NUL);
// a longer target gives its whole length, so the caller can retry.
long os_read_link(const char* path, char* buffer, size_t size);
// File type tests on a status record's mode.
bool os_mode_is_directory(uint32_t mode);
bool os_mode_is_character_device(uint32_t mode);
bool os_mode_is_pipe(uint32_t mode);
bool os_mode_owner_writable(uint32_t mode);
constexpr uint32_t kOsPermissionBits = 07777;

bool os_set_permissions(const char* path, uint32_t bits);  // the bits 07777
bool os_make_directory(const char* path);
bool os_remove_directory(const char* path);
// Renames old_path to new_path; fails when new_path exists.
bool os_rename_no_replace(const char* old_path, const char* new_path);
bool os_change_directory(const char* path);
// Writes the current directory, NUL-terminated, into buffer and gives its
// length.  0 when there is none; a value of size or more when buffer is too
// small (at least that many bytes are worth trying next).
size_t os_current_directory(char* buffer, size_t size);
// The same for the current directory of drive 1 (A:) to 26 (Z:) where the
// system has drives (0: the current drive's); elsewhere the drive means
// nothing and the current directory is given.
size_t os_drive_directory(int drive, char* buffer, size_t size);

// Locks (or unlocks) length bytes from offset of an open descriptor.
bool os_lock_range(int fd, int64_t offset, int64_t length, bool exclusive, bool wait);
bool os_unlock_range(int fd, int64_t offset, int64_t length);
bool os_resize_file(int fd, int64_t size);
bool os_commit_file(int fd);
// Whether fd is an open descriptor that allows the direction (0 read,
// 1 write, 2 both).
bool os_descriptor_allows(int fd, int direction);
int os_duplicate_descriptor(int fd);  // -1 on failure

// The clock: seconds since 1970 UTC, and the local clock's offset from UTC
// at a given instant (time zone plus daylight saving time).
int64_t os_current_time();
int64_t os_local_offset(int64_t utc_seconds);

// Copies up to length bytes of this process's memory from address, stopping
// at the first byte that cannot be read instead of faulting; the count copied.
size_t os_copy_readable(void* to, uintptr_t address, size_t length);

// ---------------------------------------------------------------------------
// Dynamic libraries (foreign function calls)
// ---------------------------------------------------------------------------

struct OsLibrary;
// Loads a library by the name a program gives it (the platform's own search
// and name forms); null when it cannot be loaded, os_library_error() then
// gives the reason as the load warning shows it: the loader's own message
// where the system has one, else "error code N" with the system's code.
OsLibrary* os_library_load(const char* name);
const char* os_library_error();
// The exported entry point name, or null.
void* os_library_symbol(OsLibrary* library, const char* name);
void os_library_free(OsLibrary* library);
// Whether the platform's libraries export decorated names ("_name@bytes",
// "nameA") worth a second lookup.
extern const bool os_library_decorated_names;
// The start value of DLLS: the libraries searched for an external function
// declared without a library.
extern const char os_default_libraries[];
#if defined(_WIN32) && defined(__i386__)
// Calls entry with count 32-bit words as its stack arguments (words[0] is
// the first argument), restoring the stack pointer afterwards: stdcall and
// cdecl entries are both served.  Returns EDX:EAX; with floating, the x87
// result is stored in *real.  (Other platforms call through libffi.)
uint64_t os_call_words(void* entry, const uint32_t* words, size_t count, bool floating, double* real);
// The callback slots' entry points.  Entry k, entered by a library with its
// arguments as 32-bit stack words, calls the handler with k and the address
// of the first word; the handler's low half goes back in EAX and its high
// half is the number of argument bytes the entry removes on return (0 for a
// cdecl caller, 4 per word for a stdcall one).
using OsCallbackHandler = uint64_t (*)(int slot, const uint32_t* words);
void os_callback_handler(OsCallbackHandler handler);
void* os_callback_entry(int slot);
#endif

// ---------------------------------------------------------------------------
// Console events (posix_signals.cpp)
// ---------------------------------------------------------------------------

// The events the system raises at the console.  On POSIX they arrive as
// signals: SIGINT interrupt, SIGQUIT break, SIGHUP log-off, SIGTERM shutdown;
// the window-close event is never raised.
enum OsConsoleEvent {
  OS_EVENT_INTERRUPT = 1,
  OS_EVENT_BREAK = 2,
  OS_EVENT_CLOSE = 3,
  OS_EVENT_SHUTDOWN = 4,
  OS_EVENT_LOGOFF = 5,
};
// Installs (again) the handler of console events.  record runs inside the
// signal handler: it may only update plain counters or call os_exit_now.  A
// signal that was ignored when the process started stays ignored (nohup,
// background jobs).  Blocked reads return on an event (no restart).
void os_console_events_install(void (*record)(int event));
// While recorded events wait to be served, blocking calls are interrupted
// regularly (nudge, callable inside the signal handler) until calm is called.
void os_console_events_nudge();
void os_console_events_calm();
// Whether critical device errors fail without asking the user.
void os_critical_error_mode(bool fail_quietly);
// Ends the process at once, from anywhere (also inside a signal handler):
// restores the terminal the keyboard functions changed, then _exit.
[[noreturn]] void os_exit_now(int status);
// Sleeps milliseconds; an interruption by an event calls interrupted (when
// not null), then the rest is slept.
void os_sleep_milliseconds(int64_t milliseconds, void (*interrupted)());

// ---------------------------------------------------------------------------
// Programs and memory (posix_process.cpp)
// ---------------------------------------------------------------------------

// Whether path names a file the system can start (an executable regular file).
bool os_is_program_file(const char* path);
// Starts the program at path with argv (argv[0] first, null-terminated) and
// environment (null: inherit), with the console-event signals at their
// defaults in the child.  With wait: the exit code, 256 + the signal number
// when a signal ended it; while the wait blocks, an interruption by an event
// calls interrupted (when not null).  Without wait: the process id.  -1 when
// it could not be started.
int64_t os_start_program(const char* path, char* const* argv, char* const* environment, bool wait,
                         void (*interrupted)());
// Whether commands of pipes run beside the runtime and are connected to it by
// a real pipe (os_start_pipe); false: pipes are made of temporary files.
extern const bool os_has_real_pipes;
// Starts command through interpreter (null: "/bin/sh") with "-c" and returns
// at once, connected by a new pipe: direction 0, the command's standard
// output is the pipe and *fd the runtime's end to read; direction 1, its
// standard input is the pipe and *fd the end to write.  The runtime's end is
// not inherited by later children.  The child starts with the console-event
// signals and SIGPIPE at their defaults.  Returns the process id, or -1 when
// the pipe or the process could not be made (os_stream_error() says why).
int64_t os_start_pipe(const char* interpreter, const char* command, char* const* environment,
                      int direction, int* fd);
// Waits for a process that os_start_pipe started: its exit code, 256 + the
// signal number when a signal ended it, -1 when it cannot be waited for.
// An interruption by an event calls interrupted (when not null) and waits on.
int os_wait_process(int64_t process, void (*interrupted)());
// Copies length bytes between the process's own memory at address and
// buffer; false (nothing copied) when the memory is not readable (writable).
bool os_read_memory(uint64_t address, void* buffer, size_t length);
bool os_write_memory(uint64_t address, const void* buffer, size_t length);

// ---------------------------------------------------------------------------
// Console keyboard and screen (posix_console.cpp)
// ---------------------------------------------------------------------------

// One key press as the console reports it: the virtual-key code (Windows
// numbering: 0x25-0x28 arrows, 0x70 F1, 'A' for the A key, ...), the
// character byte it gives (0 for none) and the modifier keys held.
struct OsKeyEvent {
  uint16_t virtual_key;
  uint8_t character;
  bool alt, ctrl, shift;
};
// Opens the keyboard (the console device) once; false when there is none.
bool os_keyboard_open();
// Single-key input without echo (raw) or the mode found when the keyboard
// was opened.  The interrupt keys stay active.
void os_keyboard_mode(bool raw);
// The next key event: 1 got one, 0 none waiting (only without wait), -1 the
// read failed.  Without consume the event stays for the next call.  A wait
// interrupted by an event calls interrupted (when not null) and goes on.
int os_keyboard_next(OsKeyEvent* out, bool wait, bool consume, void (*interrupted)());
// Decodes the bytes a terminal sends for one key: the count of bytes used,
// or 0 when they may be the start of a longer sequence and more is to come
// (complete false).  Exposed for tests.
size_t os_decode_key(const unsigned char* bytes, size_t length, bool complete, OsKeyEvent* out);
// Restores what the keyboard and screen functions changed on the terminal;
// safe inside a signal handler.
void os_console_restore_now();

// The screen: rows count from the top line of the window, columns from 0.
// Cell attributes: bits 0-3 foreground, 4-7 background; 1 blue, 2 green,
// 4 red, 8 bright.  Every call does nothing when there is no screen.
bool os_screen_open();
void os_screen_size(int* rows, int* columns);
// Writes n characters from (row, column) on, wrapping at the right edge,
// without moving the cursor.  attributes: one per character, or null to keep
// the cells' attributes.
void os_screen_write(int row, int column, const char* characters, const uint8_t* attributes, size_t n);
// Reads up to n cells from (row, column) on; returns the count read.
size_t os_screen_read(int row, int column, char* characters, uint8_t* attributes, size_t n);
void os_cursor_get(int* row, int* column);
void os_cursor_set(int row, int column);
// Cursor size as the percentage of the cell it fills (1-100), and visibility.
void os_cursor_shape_get(int* size, bool* visible);
void os_cursor_shape_set(int size, bool visible);
// Sets the console window's title (Win32); nothing on POSIX.
void os_console_title(const char* title);
// For tests: the console device to open instead of the system's own.
void os_console_use_device(const char* path);
