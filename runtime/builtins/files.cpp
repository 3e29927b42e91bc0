// File and directory built-ins: streams opened and moved by the program
// (fopen, fdopen, fread, fwrite, fseek, ftell, fflush, fileno, feof, ferror,
// flock, funlock, chsize), files by name (stat, chmod, filetime, filesize,
// filemode, rmfile, rmdir, mkdir, rename) and directories (chdir, getcwd,
// findfirst, findnext, dirlist, getdirlist).  Every file argument reaches its
// stream through the stream table's gate.
//
// Owns: the one open directory search of findfirst and findnext.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "builtins/builtins.h"
#include "core/array.h"
#include "core/engine.h"
#include "core/report.h"
#include "image/loader.h"
#include "core/alloc.h"
#include "input/record.h"
#include "stream/stream.h"
#include "platform/platform.h"

void set_count(Cell* c, int64_t value) {
  if (value >= INT32_MIN && value <= INT32_MAX) set_int(c, int32_t(value));
  else set_float(c, double(value), 0);
}

namespace {

// Names of 260 bytes or more are refused by the removal and creation calls.
constexpr uint32_t kNameLimit = 260;
constexpr int32_t kMaxReadLength = 2147483647;
constexpr size_t kReadChunk = 65536;

// File attribute bits, as stat's MODE and findfirst's "attrs" carry them.
enum Attribute : uint32_t {
  ATTR_READ_ONLY = 0x01,
  ATTR_HIDDEN = 0x02,
  ATTR_SYSTEM = 0x04,
  ATTR_DIRECTORY = 0x10,
  ATTR_LINK = 0x400,       // a symbolic link (the Windows reparse-point bit)
};

void set_fileid(Cell* c, Stream* s) {
  c->tag = TAG_FILEID;
  c->places = 0;
  c->v.bits = 0;
  c->v.f = s;
  if (s) stream_retain(s);
}

bool is_text(const Cell* c) { return c->tag == TAG_STRING || c->tag == TAG_FIELD; }

// A file name argument as a NUL-terminated path; a name holding a NUL byte
// names no file (path is then null).
struct PathArg {
  String* s;
  const char* path;
  explicit PathArg(const Cell* c) {
    s = to_string(c);
    path = std::memchr(s->bytes, 0, s->length) ? nullptr : s->bytes;
  }
  ~PathArg() { string_release(s); }
  PathArg(const PathArg&) = delete;
  PathArg& operator=(const PathArg&) = delete;
};

bool usable_path(const String* s) { return !std::memchr(s->bytes, 0, s->length); }

// The attribute bits of a file, from its status and its name.
uint32_t attributes_of(const char* path, const OsStatusRecord& st) {
  uint32_t attrs = 0;
  if (!os_mode_owner_writable(st.mode)) attrs |= ATTR_READ_ONLY;
  if (os_file_part(path)[0] == '.') attrs |= ATTR_HIDDEN;
  if (os_mode_is_directory(st.mode)) attrs |= ATTR_DIRECTORY;
  return attrs;
}

int64_t file_time_value(int64_t utc) { return utc ? local_seconds(utc) : 0; }

// The status of a named file, or of a symbolic link itself when link_itself.
bool named_status(const String* name, bool link_itself, OsStatusRecord* st) {
  if (!usable_path(name)) return false;
  return link_itself ? os_link_status_record(name->bytes, st) : os_status_record(name->bytes, -1, st);
}

// The target stored in a symbolic link, or null when path is not a link.
String* link_target(const char* path) {
  size_t size = 256;
  for (;;) {
    char* buffer = static_cast<char*>(allocate(size));
    long n = os_read_link(path, buffer, size);
    if (n < 0) {
      release(buffer);
      return nullptr;
    }
    if (size_t(n) < size) {
      String* target = string_alloc(size_t(n));
      std::memcpy(target->bytes, buffer, size_t(n));
      release(buffer);
      return target;
    }
    release(buffer);
    size = size_t(n) + 1;
  }
}

// The stream of an optional file argument: the main input without one.
Stream* stream_or_main_input(int count, int i, const char* operation) {
  if (count < i) return main_input_stream();
  return stream_for_operation(builtin_arg(i), MODE_READ, operation, 0);
}

// An entry whose file was closed at the end of its input is opened again by
// name with its saved mode and options, positioned at its end.  Truncation
// and exclusive creation are not repeated: they would destroy or refuse the
// file the entry stands for.
bool reopen_entry(Stream* s) {
  if (!s->name || !s->name->length || !usable_path(s->name)) return false;
  uint16_t mode = uint16_t(s->mode & ~(MODE_TRUNCATE | MODE_EXCLUSIVE));
  int fd = os_open_file(s->name->bytes, mode, !(s->options & OPTION_NOT_INHERITED));
  if (fd < 0) return false;
  s->fd = fd;
  s->position = os_seek(fd, 0, 2);
  if (s->position < 0) s->position = 0;
  s->read_pos = s->read_len = 0;
  s->write_len = 0;
  s->last_direction = 0;
  s->eof = false;
  s->error = false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------

void bi_fopen(int) {
  Cell* result = builtin_result();
  set_fileid(result, nullptr);
  String* name = to_string(builtin_arg(1));
  Stream* existing = stream_find(name, true);
  if (existing && !(existing->flags & STREAM_DEVICE)) {
    report('w', "fopen: file %s already open", name->bytes);
    string_release(name);
    return;
  }
  String* text = to_string(builtin_arg(2));
  uint16_t mode, options;
  bool valid = parse_open_mode(text, "fopen", &mode, &options);
  string_release(text);
  if (valid) set_fileid(result, open_input(name, true, mode, options, 0));
  string_release(name);
}

void bi_fdopen(int) {
  Cell* result = builtin_result();
  int fd = to_int(builtin_arg(1));
  String* text = to_string(builtin_arg(2));
  uint16_t mode, options;
  bool valid = parse_open_mode(text, "fdopen", &mode, &options);
  string_release(text);
  // Handles and C-level streams are descriptors here: "h", "s" and "F" all
  // name a descriptor.
  if (!valid || fd < 0 || !os_descriptor_allows(fd, mode & MODE_DIRECTION)) return;
  // The standard descriptors stay with the standard streams: closing the
  // new entry must not close them.
  if (fd <= 2) {
    fd = os_duplicate_descriptor(fd);
    if (fd < 0) return;
  }
  set_fileid(result, stream_adopt(fd, "fdopen file", mode, options));
}

void bi_fread(int) {
  Cell* result = builtin_result();
  int32_t length = to_int(builtin_arg(1));
  if (length < 0) {
    report('w', "fread: requested length truncated to %d", kMaxReadLength);
    length = kMaxReadLength;
  }
  Stream* s = stream_for_operation(builtin_arg(2), MODE_READ, "fread",
                                   GATE_OPEN | GATE_WARN | GATE_DIRECTION);
  if (!s || length == 0 || !stream_begin_read(s)) {
    string_retain(empty_string);
    set_string(result, empty_string);
    return;
  }
  // The buffer grows with what arrives, not with what was asked for.
  size_t wanted = size_t(length), capacity = wanted < kReadChunk ? wanted : kReadChunk, done = 0;
  char* buffer = static_cast<char*>(allocate(capacity));
  while (done < wanted) {
    if (done == capacity) {
      capacity = capacity * 2 < wanted ? capacity * 2 : wanted;
      buffer = static_cast<char*>(reallocate(buffer, capacity));
    }
    size_t n = stream_read(s, buffer + done, capacity - done);
    if (!n) break;
    done += n;
  }
  set_string(result, string_new(buffer, done));
  release(buffer);
}

void bi_fwrite(int) {
  Cell* result = builtin_result();
  set_int(result, 0);
  Stream* s = stream_for_operation(builtin_arg(2), kModeTruncate, "fwrite",
                                   GATE_OPEN | GATE_WARN | GATE_DIRECTION);
  if (!s || !stream_begin_write(s)) return;
  String* text = to_string(builtin_arg(1));
  stream_write(s, text->bytes, text->length);
  stream_end_write(s);
  set_count(result, int64_t(text->length));
  string_release(text);
}

void bi_fseek(int count) {
  if (count < 2 || count > 3) internal_error(0x3C09);
  Cell* result = builtin_result();
  Stream* s = stream_for_operation(builtin_arg(1), MODE_READ, "fseek", 0);
  if (!s) {
    set_int(result, 0);
    return;
  }
  int32_t offset = to_int(builtin_arg(2));
  int32_t origin = count >= 3 ? to_int(builtin_arg(3)) : 0;
  if (!stream_is_open(s)) {
    // Only an entry read to its end has a file to come back to.
    if ((s->mode & MODE_DIRECTION) != MODE_READ || (s->flags & STREAM_PIPE)) {
      set_int(result, 0);
      return;
    }
    if (!reopen_entry(s)) {
      s->error = true;
      return;
    }
  }
  bool done = origin >= 0 && origin <= 2 && stream_seek(s, offset, origin);
  set_int(result, done ? 1 : 0);
}

void bi_ftell(int) {
  Stream* s = stream_for_operation(builtin_arg(1), MODE_READ, "ftell", 0);
  set_count(builtin_result(), s ? stream_tell(s) : -1);
}

void bi_fflush(int count) {
  // Under POSIX rules pipes are found by their command too, and the result
  // is 0, or -1 when nothing by that name is open or the output failed.
  Stream* s = stream_for_operation(builtin_arg(1), MODE_WRITE, "fflush", posix_semantics ? GATE_PIPES : 0);
  if (posix_semantics) set_int(builtin_result(), -1);
  if (!s) return;
  // fflush() names standard output; POSIX AWK flushes everything then.
  if (posix_semantics && s == standard_stream(1)) flush_all_output();
  stream_flush(s);
  if (posix_semantics) set_int(builtin_result(), s->error ? -1 : 0);
  if (count >= 2 && to_int(builtin_arg(2)) != 0 && stream_is_open(s)) os_commit_file(s->fd);
}

void bi_fileno(int) {
  Stream* s = stream_for_operation(builtin_arg(1), MODE_READ, "fileno", 0);
  // Descriptor and operating-system handle are one number here.
  set_int(builtin_result(), s && stream_is_open(s) ? s->fd : -1);
}

void bi_feof(int count) {
  Cell* result = builtin_result();
  Stream* s = stream_or_main_input(count, 1, "feof");
  if (!s || (s->mode & MODE_DIRECTION) == MODE_READ_WRITE || s->error) {
    set_int(result, -1);
    return;
  }
  if (!stream_is_open(s)) {
    set_int(result, 1);
    return;
  }
  // A write-only stream has nothing to read: the read attempt would only
  // report the end.  It is not turned around to find that out.
  if ((s->mode & MODE_DIRECTION) == MODE_WRITE) {
    set_int(result, 1);
    return;
  }
  int next = stream_peek(s);
  set_int(result, next < 0 ? (s->error ? -1 : 1) : 0);
}

void bi_ferror(int count) {
  Cell* result = builtin_result();
  Stream* s = stream_or_main_input(count, 1, "ferror");
  if (!s) {
    set_int(result, -1);
    return;
  }
  if (count >= 2) s->error = to_int(builtin_arg(2)) != 0;
  set_int(result, s->error ? 1 : 0);
}

namespace {

// The open descriptor of a file argument for the lock calls, or -1.
int lock_descriptor(const char* operation) {
  Stream* s = stream_for_operation(builtin_arg(1), MODE_READ, operation, 0);
  return s && stream_is_open(s) ? s->fd : -1;
}

}  // namespace

void bi_flock(int count) {
  Cell* result = builtin_result();
  set_int(result, 0);
  bool exclusive = true, wait = true;
  if (count >= 4) {
    String* mode = to_string(builtin_arg(4));
    for (uint32_t i = 0; i < mode->length; ++i) {
      char c = mode->bytes[i];
      if (c == 'x') exclusive = true;
      else if (c == 's') exclusive = false;
      else if (c == 'n') wait = false;
      else {
        report('w', "invalid flock mode");
        break;
      }
    }
    string_release(mode);
  }
  int fd = lock_descriptor("flock");
  int32_t offset = to_int(builtin_arg(2)), length = to_int(builtin_arg(3));
  if (fd < 0 || offset < 0 || length < 0) return;
  // A range of no bytes locks nothing (a zero length would mean "to the
  // end" to the system).
  if (length == 0 || os_lock_range(fd, offset, length, exclusive, wait)) set_int(result, 1);
}

void bi_funlock(int) {
  Cell* result = builtin_result();
  set_int(result, 0);
  int fd = lock_descriptor("funlock");
  int32_t offset = to_int(builtin_arg(2)), length = to_int(builtin_arg(3));
  if (fd < 0 || offset < 0 || length < 0) return;
  if (length == 0 || os_unlock_range(fd, offset, length)) set_int(result, 1);
}

namespace {

bool resize_by_name(const String* name, int64_t size) {
  if (!name->length || !usable_path(name)) return false;
  int fd = os_open_file(name->bytes, MODE_READ_WRITE, false);
  if (fd < 0) return false;
  bool done = os_resize_file(fd, size);
  os_close_file(fd);
  return done;
}

}  // namespace

void bi_chsize(int) {
  const Cell* target = builtin_arg(1);
  int32_t size = to_int(builtin_arg(2));
  if (size < 0) return;
  Stream* s = nullptr;
  if (is_text(target)) {
    s = stream_find(target->v.s, false);
    if (!s) {
      set_int(builtin_result(), resize_by_name(target->v.s, size) ? 1 : 0);
      return;
    }
  } else if (target->tag == TAG_FILEID) {
    s = target->v.f;
  }
  if (!s) {
    report('w', "inappropriate chsize argument");
    return;
  }
  Cell* result = builtin_result();
  if (!stream_is_open(s)) {
    set_int(result, resize_by_name(s->name, size) ? 1 : 0);
    return;
  }
  if ((s->mode & MODE_DIRECTION) == MODE_READ) {
    report('n', "chsize failed: file %s is open for reading only (close it first!)", s->name->bytes);
    set_int(result, 0);
    return;
  }
  if (s->last_direction == 'w') stream_flush(s);
  set_int(result, os_resize_file(s->fd, size) ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Files by name
// ---------------------------------------------------------------------------

namespace {

void put_le(unsigned char* out, uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out[i] = uint8_t(value >> (8 * i));
}

}  // namespace

void bi_stat(int count) {
  Cell* result = builtin_result();
  set_int(result, 0);
  Array* a = nullptr;
  if (count >= 2) {
    if (builtin_arg(2)->tag != TAG_ARRAY) internal_error(0x4A01);
    a = builtin_arg(2)->v.a;
    array_clear(a);
  }
  const Cell* target = builtin_arg(1);
  // A third argument asks for a symbolic link's own status, not its target's.
  bool link_itself = count >= 3 && to_int(builtin_arg(3)) != 0;
  OsStatusRecord st;
  String* name;
  bool known;
  if (target->tag == TAG_FILEID) {
    Stream* s = target->v.f;
    if (!s || !stream_is_open(s)) return;
    known = os_status_record(nullptr, s->fd, &st);
    name = s->name;
    string_retain(name);
  } else {
    name = to_string(target);
    known = named_status(name, link_itself, &st);
  }
  if (!known) {
    string_release(name);
    return;
  }
  // The platform's 36-byte status record, every field cut to its width.
  unsigned char record[36] = {};
  put_le(record + 0, st.device, 4);
  put_le(record + 4, st.inode, 2);
  put_le(record + 6, st.mode, 2);
  put_le(record + 8, st.links, 2);
  put_le(record + 10, st.uid, 2);
  put_le(record + 12, st.gid, 2);
  put_le(record + 16, st.rdev, 4);
  put_le(record + 20, st.size, 4);
  put_le(record + 24, file_time_value(st.accessed), 4);
  put_le(record + 28, file_time_value(st.modified), 4);
  put_le(record + 32, file_time_value(st.changed), 4);
  if (a) {
    static const char kFormat[] =
        "DEV@l INODE@S MODE@S NLINK@S UID@S GID@S @2x RDEV@l SIZE@l ATIME@l MTIME@l CTIME@l";
    unpack_record(kFormat, sizeof kFormat - 1, reinterpret_cast<const char*>(record),
                  sizeof record, a);
    OsStatusRecord named;
    if (name->length && named_status(name, link_itself, &named)) {
      String* link = link_target(name->bytes);
      uint32_t attrs = attributes_of(name->bytes, named) | (link ? uint32_t(ATTR_LINK) : 0u);
      Cell mode;
      set_int(&mode, int32_t((attrs << 16) + (st.mode & 0xFFFF)));
      array_set_text(a, "MODE", &mode);
      if (link) {
        Cell value;
        set_string(&value, link);
        array_set_text(a, "LINK", &value);
      }
    }
  }
  string_release(name);
  set_int(result, 1);
}

namespace {

// Symbolic mode text: clauses "who op letters [op letters...]" separated by
// commas, letters without regard to case.  Gathers the bits to clear and to
// set; false when the text is refused (with the error for a bad character,
// silently when it ends where an operator is due).
bool parse_symbolic_mode(const String* text, uint32_t* clear_out, uint32_t* set_out) {
  uint32_t clear = 0, set = 0;
  const char* p = text->bytes;
  const char* end = p + text->length;
  for (;;) {
    uint32_t who = 0;
    for (; p < end; ++p) {
      char c = char(*p | 0x20);
      if (c == 'u') who |= 0700;
      else if (c == 'g') who |= 0070;
      else if (c == 'o') who |= 0007;
      else if (c == 'a') who |= 0777;
      else break;
    }
    if (!who) who = 0777;
    if (p == end) return false;
    while (p < end && *p != ',') {
      char op = *p++;
      if (op != '+' && op != '-' && op != '=') {
        report('e', "Invalid chmod mode");
        return false;
      }
      uint32_t bits = 0;
      for (; p < end && *p != ',' && *p != '+' && *p != '-' && *p != '='; ++p) {
        char c = char(*p | 0x20);
        if (c == 'r') bits |= 0444 & who;
        else if (c == 'w') bits |= 0222 & who;
        else if (c == 'x') bits |= 0111 & who;
        else if (!std::strchr("hsaltv", c)) {
          report('e', "Invalid chmod mode");
          return false;
        }
      }
      if (op == '+') set |= bits;
      else if (op == '-') clear |= bits;
      else {
        clear |= who;
        set |= bits;
      }
    }
    if (p == end) break;
    ++p;  // the comma
  }
  *clear_out = clear;
  *set_out = set;
  return true;
}

}  // namespace

void bi_chmod(int) {
  Cell* result = builtin_result();
  const Cell* target = builtin_arg(1);
  const String* name = nullptr;
  if (is_text(target)) name = target->v.s;
  else if (target->tag == TAG_FILEID && target->v.f) name = target->v.f->name;
  if (!name) {
    report('w', "inappropriate chmod argument");
    set_int(result, 0);
    return;
  }
  if (!name->length || !usable_path(name)) {
    set_int(result, 0);
    return;
  }
  const Cell* mode = builtin_arg(2);
  uint32_t bits;
  if (is_text(mode) || mode->tag == TAG_UNINIT) {
    OsStatusRecord st;
    if (!os_status_record(name->bytes, -1, &st)) {
      set_int(result, 0);
      return;
    }
    uint32_t clear, set;
    String* text = to_string(mode);
    bool valid = parse_symbolic_mode(text, &clear, &set);
    string_release(text);
    if (!valid) return;
    bits = ((st.mode & kOsPermissionBits) & ~clear) | set;
  } else {
    bits = uint32_t(to_int(mode)) & kOsPermissionBits;
  }
  set_int(result, os_set_permissions(name->bytes, bits) ? 1 : 0);
}

void bi_filetime(int count) {
  Cell* result = builtin_result();
  char which = 'm';
  if (count >= 2) {
    String* text = to_string(builtin_arg(2));
    char c = text->length ? char(text->bytes[0] | 0x20) : 0;
    string_release(text);
    if (c == 'm' || c == 'a' || c == 'c') which = c;
    else report('n', "second argument must be \"m\", \"a\" or \"c\"");
  }
  PathArg name(builtin_arg(1));
  OsStatusRecord st;
  if (!name.path || !os_status_record(name.path, -1, &st)) {
    set_int(result, 0);
    return;
  }
  int64_t utc = which == 'a' ? st.accessed : which == 'c' ? st.changed : st.modified;
  set_count(result, file_time_value(utc));
}

void bi_filesize(int) {
  PathArg name(builtin_arg(1));
  OsStatusRecord st;
  int64_t size = -1;
  if (name.path && os_status_record(name.path, -1, &st))
    size = os_mode_is_directory(st.mode) ? 0 : int64_t(st.size);
  set_count(builtin_result(), size);
}

void bi_filemode(int) {
  PathArg name(builtin_arg(1));
  OsStatusRecord st;
  Cell* result = builtin_result();
  if (!name.path || !os_status_record(name.path, -1, &st)) {
    string_retain(empty_string);
    set_string(result, empty_string);
    return;
  }
  const char* text;
  char flags[7];
  if (os_mode_is_character_device(st.mode)) {
    text = "crw---";
  } else if (os_mode_is_pipe(st.mode)) {
    text = "prw---";
  } else {
    uint32_t attrs = attributes_of(name.path, st);
    flags[0] = (attrs & ATTR_DIRECTORY) ? 'd' : 'f';
    flags[1] = 'r';
    flags[2] = (attrs & ATTR_READ_ONLY) ? '-' : 'w';
    flags[3] = (attrs & ATTR_HIDDEN) ? 'h' : '-';
    flags[4] = (attrs & ATTR_SYSTEM) ? 's' : '-';
    flags[5] = '-';  // no archive attribute here
    flags[6] = 0;
    text = flags;
  }
  set_string(result, string_from_text(text));
}

namespace {

void by_name(bool (*operation)(const char*)) {
  PathArg name(builtin_arg(1));
  bool done = name.path && name.s->length < kNameLimit && operation(name.path);
  set_int(builtin_result(), done ? 1 : 0);
}

}  // namespace

void bi_rmfile(int) { by_name(os_remove_file); }
void bi_rmdir(int) { by_name(os_remove_directory); }
void bi_mkdir(int) { by_name(os_make_directory); }

void bi_rename(int) {
  PathArg from(builtin_arg(1));
  PathArg to(builtin_arg(2));
  bool done = from.path && to.path && os_rename_no_replace(from.path, to.path);
  set_int(builtin_result(), done ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Directories
// ---------------------------------------------------------------------------

void bi_chdir(int) {
  PathArg name(builtin_arg(1));
  set_int(builtin_result(), name.path && os_change_directory(name.path) ? 1 : 0);
}

// The argument names a drive where drives exist; here there is one tree.
// The name is given whole however long it is: the buffer grows until it fits.
void bi_getcwd(int count) {
  // The drive of the argument's first letter in any case, "A" being 1;
  // anything below "A" (or no argument) is the current drive.
  int drive = 0;
  if (count >= 1) {
    String* letter = to_string(builtin_arg(1));
    if (letter->length) {
      int c = std::toupper(static_cast<unsigned char>(letter->bytes[0]));
      if (c >= 'A') drive = c - 'A' + 1;
    }
    string_release(letter);
  }
  char first[4096];
  char* buffer = first;
  size_t size = sizeof first, length;
  while ((length = os_drive_directory(drive, buffer, size)) >= size) {
    if (buffer != first) release(buffer);
    size = length + 1;
    buffer = static_cast<char*>(allocate(size));
  }
  String* s;
  if (length) {
    s = string_new(buffer, length);
  } else {
    string_retain(empty_string);
    s = empty_string;
  }
  if (buffer != first) release(buffer);
  set_string(builtin_result(), s);
}

namespace {

// The open search of findfirst and findnext.
OsDirSearch* search;
char* search_directory;  // the directory part of the pattern, NUL-terminated
uint32_t search_mask;

void end_search() {
  if (search) os_dir_search_close(search);
  search = nullptr;
  release(search_directory);
  search_directory = nullptr;
}

// The next entry the attribute mask lets through, as directory part + name,
// with the info array filled; the empty string when there is none.
void next_found(Array* info) {
  OsDirEntry entry;
  size_t directory_length = search_directory ? std::strlen(search_directory) : 0;
  while (search && os_dir_search_next(search, &entry)) {
    size_t name_length = std::strlen(entry.name);
    String* path = string_alloc(directory_length + name_length);
    if (directory_length) std::memcpy(path->bytes, search_directory, directory_length);
    std::memcpy(path->bytes + directory_length, entry.name, name_length);
    uint32_t attrs = (entry.is_directory ? uint32_t(ATTR_DIRECTORY) : 0u) |
                     (entry.hidden ? uint32_t(ATTR_HIDDEN) : 0u) | (entry.is_link ? uint32_t(ATTR_LINK) : 0u);
    OsStatusRecord st;
    if (os_status_record(path->bytes, -1, &st) && !os_mode_owner_writable(st.mode))
      attrs |= ATTR_READ_ONLY;
    // An entry comes back only when each of its special attributes is asked for.
    if (attrs & (ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY) & ~search_mask) {
      string_release(path);
      continue;
    }
    if (info) {
      array_clear(info);
      Cell value;
      set_int(&value, 0);
      array_set_text(info, "time", &value);
      set_int(&value, 0);
      array_set_text(info, "date", &value);
      set_int(&value, int32_t(attrs));
      array_set_text(info, "attrs", &value);
      set_count(&value, int64_t(uint32_t(entry.size)));
      array_set_text(info, "size", &value);
      if (String* link = entry.is_link ? link_target(path->bytes) : nullptr) {
        set_string(&value, link);
        array_set_text(info, "link", &value);
      }
    }
    set_string(builtin_result(), path);
    return;
  }
  end_search();
  string_retain(empty_string);
  set_string(builtin_result(), empty_string);
}

Array* info_argument(int count, int i) {
  return count >= i && builtin_arg(i)->tag == TAG_ARRAY ? builtin_arg(i)->v.a : nullptr;
}

}  // namespace

void bi_findfirst(int count) {
  end_search();
  PathArg pattern(builtin_arg(1));
  search_mask = count >= 2 ? uint32_t(to_int(builtin_arg(2))) : 0;
  if (pattern.path) {
    search = os_dir_search_open(pattern.path);
    size_t length = size_t(os_file_part(pattern.path) - pattern.path);
    search_directory = static_cast<char*>(allocate(length + 1));
    std::memcpy(search_directory, pattern.path, length);
    search_directory[length] = 0;
  }
  next_found(info_argument(count, 3));
}

void bi_findnext(int count) { next_found(info_argument(count, 1)); }

namespace {

// Stores the names of every entry matching pattern under 1, 2, 3, ...;
// the number stored.  links, when given, gets the target of every entry
// that is a symbolic link under the entry's number.
uint32_t list_entries(const char* pattern, Array* a, Array* links = nullptr) {
  uint32_t n = 0;
  OsDirSearch* listing = os_dir_search_open(pattern);
  OsDirEntry entry;
  size_t directory = size_t(os_file_part(pattern) - pattern);
  while (listing && os_dir_search_next(listing, &entry)) {
    if (a) {
      Cell name;
      set_string(&name, string_from_text(entry.name));
      array_set_index(a, ++n, &name);
      if (links && entry.is_link) {
        std::string path = std::string(pattern, directory) + entry.name;
        if (String* target = link_target(path.c_str())) {
          Cell value;
          set_string(&value, target);
          array_set_index(links, n, &value);
        }
      }
    } else {
      ++n;
    }
  }
  if (listing) os_dir_search_close(listing);
  return n;
}

}  // namespace

void bi_dirlist(int count) {
  PathArg path(builtin_arg(1));
  uint32_t length = path.s->length;
  if (!path.path || length < 1 || length > kNameLimit) return;
  bool ends_with_separator = os_is_separator(path.path[length - 1]);
  if (!ends_with_separator && !os_is_directory(path.path)) return;
  Array* a = count >= 2 && builtin_arg(2)->tag == TAG_ARRAY ? builtin_arg(2)->v.a : nullptr;
  Array* links = count >= 3 && builtin_arg(3)->tag == TAG_ARRAY ? builtin_arg(3)->v.a : nullptr;
  if (links) array_clear(links);
  if (a) {
    char* pattern = static_cast<char*>(allocate(length + 5));
    std::memcpy(pattern, path.path, length);
    size_t at = length;
    if (!ends_with_separator) pattern[at++] = os_path_separator;
    std::memcpy(pattern + at, "*.*", 4);
    array_clear(a);
    uint32_t listed = list_entries(pattern, a, links);
    // Names without a dot escape "*.*" where it keeps its literal meaning.
    std::memcpy(pattern + at, "*", 2);
    if (list_entries(pattern, nullptr) > listed) {
      array_clear(a);
      if (links) array_clear(links);
      list_entries(pattern, a, links);
    }
    release(pattern);
  }
  set_int(builtin_result(), 1);
}

void bi_getdirlist(int count) { bi_dirlist(count); }
