// The program image in memory: loading, version check, checked address
// resolution, linking and name lookup (see loader.h).
//
// Owns: the header copy, the 600-entry segment table with each segment's
// size, the remembered compile stamp, and the linked tables: function entry
// points, foreign-function table, symbol table, source-file table address
// and count, embedded-argument-list address, image flags.
#include "image/loader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/array.h"
#include "core/characters.h"
#include "core/report.h"
#include "core/alloc.h"

using namespace imgfmt;

uint16_t image_flags = 0;
bool posix_semantics = false;
bool csv_input = false;

namespace {

// Copy of the loaded header. unload_image zeroes it, so after an unload every header field reads
// as 0.
unsigned char header[kHeaderSize];
// Set as soon as the header bytes are read, even when the magic or version does not match. This
// lets check_version tell a wrong image apart from none.
bool loaded = false;
// Indexed by the segment number of an image address. An entry is null when its stored size was 0
// or it was never read, and resolve reports that as an invalid vmid.
unsigned char* segments[kMaxSegments];
// A size is at most 32767, because load_image rejects sizes that are negative as int16.
uint16_t segment_sizes[kMaxSegments];
// 0 means no stamp is remembered yet. check_version stores the first stamp it accepts.
uint32_t remembered_stamp = 0;

// Linked tables.
Array* symbols = nullptr;
uint32_t source_table = 0;
int source_count = 0;
uint32_t argument_list = 0;
const unsigned char** functions = nullptr;  // entry points, null = none
uint32_t* function_sizes = nullptr;          // bytes to the end of the segment
// The number of entries in functions and function_sizes, and the bound that function_entry and
// function_code_size check ids against.
int functions_linked = 0;
// Addresses copied from the image as stored. They are not resolved at link time.
uint32_t* foreigns = nullptr;
int foreigns_linked = 0;

// Load failures that end the program; abort guards against a terminate
// that returns.
[[noreturn]] void load_fatal(std::FILE* file, const char* format, const char* path) {
  // Closes the file before the fatal report, so it is not left open whatever report does.
  std::fclose(file);
  report('F', format, path);
  std::abort();
}

// A malformed image: the message names the problem; the program stops.
[[noreturn]] void image_fault(const char* problem, uint32_t address) {
  // Prints the address as its high and low 16 bits. For example, 0x00030010 prints as 0003:0010.
  report('F', "invalid program image: %s at %04x:%04x", problem, unsigned(address >> 16),
         unsigned(address & 0xFFFF));
  std::abort();
}

[[noreturn]] void header_fault(const char* problem, long value) {
  report('F', "invalid program image: %s (%ld)", problem, value);
  std::abort();
}

// Requires at least four characters, so a bare ".ae" does not match. OR-ing with 0x20 folds ASCII
// capitals, so ".AE" and ".aE" both match.
bool ends_with_ae(const char* path) {
  size_t n = std::strlen(path);
  if (n < 4) return false;
  const char* tail = path + n - 3;
  return tail[0] == '.' && (tail[1] | 0x20) == 'a' && (tail[2] | 0x20) == 'e';
}

// The file part of a path stored in an image, without its extension: images
// move between platforms, so '\', '/' and a drive colon all separate.
void stored_file_stem(const String* path, const char** stem, size_t* length) {
  // begin moves past the last '\', '/' or ':'. For example, "C:\src\Prog.awk" leaves "Prog.awk",
  // and the last dot then gives stem "Prog" with length 4. A file part without a dot is taken
  // whole.
  const char* begin = path->bytes;
  const char* end = path->bytes + path->length;
  for (const char* p = path->bytes; p < end; ++p)
    if (*p == '\\' || *p == '/' || *p == ':') begin = p + 1;
  const char* dot = nullptr;
  for (const char* p = begin; p < end; ++p)
    if (*p == '.') dot = p;
  *stem = begin;
  *length = size_t((dot ? dot : end) - begin);
}

// Only A-Z are folded, by adding 32. Every other byte must match exactly.
bool equal_without_case(const char* a, size_t a_length, const char* b, size_t b_length) {
  if (a_length != b_length) return false;
  for (size_t i = 0; i < a_length; ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------

bool load_image(const char* path) {
  // Opening comes first, so a missing file returns false and the image already in memory stays
  // loaded.
  std::FILE* file = std::fopen(path, "rb");
  if (!file) return false;
  unload_image();

  // For a ".ae" path the image starts at byte 0 and end stays -1, so reads are limited only by the
  // file itself.
  long start = 0;
  long end = -1;  // first byte after the image, when known
  if (!ends_with_ae(path)) {
    unsigned char trailer[4];
    if (std::fseek(file, -4, SEEK_END) != 0 || std::fread(trailer, 1, 4, file) != 4) {
      load_fatal(file, "invalid awk executable file: %s", path);
    }
    // The 4-byte trailer holds the image's length. For example, a 1000-byte file whose trailer
    // says 200 gives end = 996 and start = 796.
    end = std::ftell(file) - 4;
    uint32_t length = read_u32(trailer);
    // Rejects a trailer that claims more bytes than lie before it.
    if (end < 0 || length > uint32_t(end) || std::fseek(file, end - long(length), SEEK_SET) != 0) {
      load_fatal(file, "(2) invalid awk executable file: %s", path);
    }
    start = end - long(length);
  }

  // In a bound executable, the header must also end at or before the trailer.
  if (std::fread(header, 1, kHeaderSize, file) != kHeaderSize ||
      (end >= 0 && start + long(kHeaderSize) > end)) {
    load_fatal(file, "(3) error reading file %s", path);
  }
  loaded = true;

  // An image after all (perhaps of another version): what goes wrong from
  // here is not a data file named in the program's place (start-up's hint goes).
  if (read_u32(header + kOffMagic) == kMagic) set_fatal_hint(nullptr);
  // A file of another kind has no segments worth reading: the version check
  // that follows reports it by name.
  if (read_u32(header + kOffMagic) != kMagic || read_u32(header + kOffVersion) != kVersion) {
    // Magic or version does not match: loaded stays set but no segments are read, so check_version
    // returns false.
    std::fclose(file);
    return true;
  }

  // The count is read as signed, so a huge stored value becomes negative and is rejected.
  int32_t count = int32_t(read_u32(header + kOffSegmentCount));
  if (count < 0 || count > kMaxSegments) {
    std::fclose(file);
    header_fault("segment count outside 0-600", count);
  }
  // The file offset of the next segment, used only for the trailer bound.
  long position = start + long(kHeaderSize);
  for (int k = 0; k < count; ++k) {
    // One int16 size per segment at kOffSegmentSizes. The segments follow the header in that
    // order.
    int16_t size = read_i16(header + kOffSegmentSizes + 2 * k);
    if (size < 0) {
      std::fclose(file);
      header_fault("negative segment size", size);
    }
    // A zero-size segment stays null and consumes no file bytes.
    if (size == 0) continue;
    unsigned char* block = static_cast<unsigned char*>(allocate(size_t(size)));
    // A segment counts only when it is read whole and, in a bound executable, ends at or before
    // the trailer.
    bool complete = std::fread(block, 1, size_t(size), file) == size_t(size) &&
                    (end < 0 || position + size <= end);
    if (!complete) {
      release(block);
      // Only a short segment 0 is fatal. A short later segment stops loading, leaving it and every
      // later segment null.
      if (k == 0) {
        load_fatal(file, "(3) error reading file %s", path);
      }
      break;  // later references into the missing segments say "invalid vmid"
    }
    segments[k] = block;
    segment_sizes[k] = uint16_t(size);
    position += size;
  }
  std::fclose(file);
  return true;
}

// Uses the same trailer arithmetic as load_image. It then compares the first four bytes where the
// image would start with kMagic.
bool has_appended_image(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (!file) return false;
  unsigned char bytes[4];
  bool found = false;
  if (std::fseek(file, -4, SEEK_END) == 0 && std::fread(bytes, 1, 4, file) == 4) {
    long end = std::ftell(file) - 4;
    uint32_t length = read_u32(bytes);
    found = end >= 0 && length <= uint32_t(end) && std::fseek(file, end - long(length), SEEK_SET) == 0 &&
            std::fread(bytes, 1, 4, file) == 4 && read_u32(bytes) == kMagic;
  }
  std::fclose(file);
  return found;
}

// Example: the first success remembers stamp S. A later image with stamp T different from S fails
// until forget_compile_stamp clears S.
bool check_version() {
  if (!loaded) return false;
  if (read_u32(header + kOffMagic) != kMagic || read_u32(header + kOffVersion) != kVersion)
    return false;
  uint32_t stamp = read_u32(header + kOffStamp);
  if (remembered_stamp != 0 && stamp != remembered_stamp) return false;
  remembered_stamp = stamp;
  return true;
}

void unload_image() {
  // The symbol table's keys are string objects inside the segments.
  if (symbols) array_release(symbols);
  symbols = nullptr;
  // Walks every slot, not just the stored count, so all segments of any earlier image are
  // released.
  for (int k = 0; k < kMaxSegments; ++k) {
    release(segments[k]);
    segments[k] = nullptr;
    segment_sizes[k] = 0;
  }
  release(functions);
  release(function_sizes);
  release(foreigns);
  functions = nullptr;
  function_sizes = nullptr;
  foreigns = nullptr;
  functions_linked = foreigns_linked = 0;
  source_table = 0;
  source_count = 0;
  argument_list = 0;
  image_flags = 0;
  posix_semantics = false;
  csv_input = false;
  character_semantics = false;
  loaded = false;
  std::memset(header, 0, sizeof header);
}

// Tests load images with different stamps one after another.
void forget_compile_stamp() { remembered_stamp = 0; }

bool image_loaded() { return loaded; }

// Offsets that would read past the header copy return 0. For example, header_i16(kHeaderSize - 1)
// is 0.
int16_t header_i16(size_t offset) { return offset + 2 <= kHeaderSize ? read_i16(header + offset) : 0; }
uint32_t header_u32(size_t offset) { return offset + 4 <= kHeaderSize ? read_u32(header + offset) : 0; }

// ---------------------------------------------------------------------------
// Resolving
// ---------------------------------------------------------------------------

const unsigned char* resolve_or_null(uint32_t address, size_t need) {
  // Needs `need` bytes from the offset inside the segment's recorded size. Example: with size 100
  // and offset 96, need 4 passes and need 5 fails.
  int segment = address_segment(address);
  if (segment < 0 || segment >= kMaxSegments || !segments[segment]) return nullptr;
  size_t offset = size_t(address_offset(address));
  if (offset + need > segment_sizes[segment]) return nullptr;
  return segments[segment] + offset;
}

const unsigned char* resolve(uint32_t address, size_t need) {
  int segment = address_segment(address);
  // An unknown or unread segment gets its own internal-error report. A record that overruns a
  // known segment goes through image_fault instead.
  if (segment < 0 || segment >= kMaxSegments || !segments[segment]) {
    report('I', "invalid vmid: %d", segment);
    std::abort();
  }
  const unsigned char* memory = resolve_or_null(address, need);
  if (!memory) image_fault("record runs past the end of its segment", address);
  return memory;
}

unsigned char* resolve_writable(uint32_t address, size_t need) {
  // The segment blocks come from allocate in load_image, so the cast gives a write into that
  // loaded copy.
  return const_cast<unsigned char*>(resolve(address, need));
}

size_t segment_bytes_after(uint32_t address) {
  int segment = address_segment(address);
  if (segment < 0 || segment >= kMaxSegments || !segments[segment]) return 0;
  size_t offset = size_t(address_offset(address));
  // An offset at or past the segment end gives 0, not an underflowed size.
  return offset < segment_sizes[segment] ? segment_sizes[segment] - offset : 0;
}

String* image_string(uint32_t address) {
  // Resolves the string header plus one byte first, so the length word can be read before the
  // whole object is checked.
  const unsigned char* memory = resolve(address, kStringHeaderSize + 1);
  if (address_offset(address) % 4 != 0) image_fault("string object not on a 4-byte boundary", address);
  uint32_t length = read_u32(memory);
  // The object needs its length, plus the header, plus the terminating byte. For example, length
  // 10 needs kStringHeaderSize + 11 bytes before the segment end.
  if (size_t(length) + kStringHeaderSize + 1 > segment_bytes_after(address))
    image_fault("string object runs past the end of its segment", address);
  // The int16 at offset 4 is the reference count.
  if (read_i16(memory + 4) < 1) image_fault("string object without a reference", address);
  return reinterpret_cast<String*>(const_cast<unsigned char*>(memory));
}

// ---------------------------------------------------------------------------
// Linking
// ---------------------------------------------------------------------------

void link_image() {
  // Stored as int16 and kept as uint16, so all 16 flag bits survive.
  image_flags = uint16_t(read_i16(header + kOffFlags));
  errors_continue = (image_flags & kFlagErrorsContinue) != 0;
  posix_semantics = (image_flags & kFlagPosix) != 0;
  csv_input = (image_flags & kFlagCsv) != 0;
  decide_character_semantics(posix_semantics, (image_flags & kFlagBytes) != 0);
  // POSIX AWK programs start with warnings on and notes off (vexc --lint
  // keeps the notes); the command line may still change WARNINGS.
  warnings_mask = posix_semantics && !(image_flags & kFlagLint) ? 3 : 7;

  // Symbol table.
  uint32_t symbol_address = read_u32(header + kOffSymbolTable);
  const unsigned char* stored = resolve(symbol_address, kStoredArrayHeaderSize);
  symbols = array_link(stored, resolve_or_null);
  // array_link is given resolve_or_null as its resolver. A null result is reported here with the
  // table's address.
  if (!symbols) image_fault("symbol table is malformed", symbol_address);

  // Source-file table: entries are resolved at each use; the whole table
  // must lie in its segment.
  source_table = read_u32(header + kOffSourceTable);
  source_count = read_i16(header + kOffSourceCount);
  if (source_count < 0) header_fault("negative source-file count", source_count);
  // Checks the whole table once, so source_file_name's later resolve of an entry below
  // source_count stays inside it.
  if (source_count > 0) resolve(source_table, size_t(source_count) * kSourceEntrySize);

  // Global variables.
  int globals = read_i16(header + kOffGlobalCount);
  // The stored count must cover at least the kPredefinedGlobalCount predefined globals.
  if (globals < kPredefinedGlobalCount || globals > kMaxGlobals)
    header_fault("global variable count outside 18-2000", globals);
  globals_init(globals);

  argument_list = read_u32(header + kOffArgumentList);

  // Function table.
  int count = read_i16(header + kOffFunctionCount);
  if (count < 0 || count > kMaxFunctions) header_fault("function count outside 0-2000", count);
  uint32_t table_address = read_u32(header + kOffFunctionTable);
  // With count 0 no table is read, and the loop below does nothing.
  const unsigned char* table = count ? resolve(table_address, size_t(count) * 4) : nullptr;
  functions = static_cast<const unsigned char**>(allocate_zeroed(size_t(count) * sizeof *functions));
  function_sizes = static_cast<uint32_t*>(allocate_zeroed(size_t(count) * sizeof *function_sizes));
  for (int k = 0; k < count; ++k) {
    uint32_t entry = read_u32(table + 4 * k);
    // An entry of 0 leaves functions[k] null, so function_entry returns null for that id.
    if (entry == 0) continue;
    // The entry needs the function header plus at least one code byte in its segment.
    const unsigned char* code = resolve_or_null(entry, kFunctionHeaderSize + 1);
    if (!code) image_fault("function table entry outside every segment", entry);
    functions[k] = code;
    // The code bound is the rest of the segment, not the function's own length.
    function_sizes[k] = uint32_t(segment_bytes_after(entry));
  }
  functions_linked = count;

  // Foreign-function table: kept as image addresses.
  int foreign = read_i16(header + kOffForeignCount);
  // The limit is the width of the foreign id range, so every stored entry maps to an id from
  // kForeignFirst up.
  if (foreign < 0 || foreign > kForeignLast - kForeignFirst + 1)
    header_fault("foreign-function count outside 0-2000", foreign);
  if (foreign > 0) {
    const unsigned char* stored_table = resolve(read_u32(header + kOffForeignTable), size_t(foreign) * 4);
    foreigns = static_cast<uint32_t*>(allocate(size_t(foreign) * 4));
    for (int k = 0; k < foreign; ++k) foreigns[k] = read_u32(stored_table + 4 * k);
  }
  foreigns_linked = foreign;
}

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

const unsigned char* function_entry(int id) {
  // Ids are offset by kFunctionFirst. For example, kFunctionFirst + 2 reads functions[2], and ids
  // outside the linked range give null.
  int k = id - kFunctionFirst;
  return k >= 0 && k < functions_linked ? functions[k] : nullptr;
}

size_t function_code_size(int id) {
  int k = id - kFunctionFirst;
  return k >= 0 && k < functions_linked ? function_sizes[k] : 0;
}

int function_count() { return functions_linked; }

int function_source_index(int id) {
  const unsigned char* code = function_entry(id);
  // This read stays inside the function header, because link_image required the header plus one
  // byte.
  return code ? read_u16(code + kFnOffSourceIndex) : kNoSourceFile;
}

int foreign_count() { return foreigns_linked; }

uint32_t foreign_entry(int id) {
  int k = id - kForeignFirst;
  return k >= 0 && k < foreigns_linked ? foreigns[k] : 0;
}

int source_file_count() { return source_count; }

const String* source_file_name(int index) {
  if (index < 0 || index >= source_count) return nullptr;
  const unsigned char* entry =
      resolve(source_table + uint32_t(index) * kSourceEntrySize, kSourceEntrySize);
  uint32_t name = read_u32(entry + kSrcOffName);
  // A name address of 0 means the entry has no stored name.
  if (name == 0) return nullptr;
  return image_string(name);
}

Array* symbol_table() { return symbols; }

uint32_t embedded_argument_list() { return argument_list; }

const unsigned char* symbol_record(uint32_t address) {
  // Resolves in two steps: the header first, to read the entry count at offset 2, then the whole
  // record. For example, 3 entries need kSymbolHeaderSize + 3 * kSymbolEntrySize bytes.
  const unsigned char* record = resolve(address, kSymbolHeaderSize);
  size_t entries = read_u16(record + 2);
  return resolve(address, kSymbolHeaderSize + entries * kSymbolEntrySize);
}

// ---------------------------------------------------------------------------
// Name lookup
// ---------------------------------------------------------------------------

static const unsigned char* find_symbol(const char* name, size_t length, uint32_t* address_out) {
  // Before link_image, or after unload_image, there is no table, so every lookup gives 0.
  if (!symbols) return nullptr;
  HashSlot* slot = array_find_text(symbols, name, length, false);
  if (!slot) return nullptr;
  // The slot's value is the image address of the symbol record.
  uint32_t address = slot->value.v.u;
  *address_out = address;
  return symbol_record(address);
}

int lookup_name(const char* name, uint32_t* record_out) {
  // Splits at the first colon: "main:x" looks up "x" among the definitions of file "main".
  const char* colon = std::strchr(name, ':');
  uint32_t address = 0;
  if (!colon) {
    const unsigned char* record = find_symbol(name, std::strlen(name), &address);
    if (!record) return 0;
    if (record_out) *record_out = address;
    // For a plain name, the identifier is the u16 at offset 4 of the record.
    return read_u16(record + 4);
  }

  const unsigned char* record = find_symbol(colon + 1, std::strlen(colon + 1), &address);
  if (!record) return 0;
  size_t file_length = size_t(colon - name);
  int file_index = -1;
  // Takes the first source entry whose stem matches. Entries without a name are skipped.
  for (int i = 0; i < source_count && file_index < 0; ++i) {
    const String* path = source_file_name(i);
    if (!path) continue;
    const char* stem;
    size_t stem_length;
    stored_file_stem(path, &stem, &stem_length);
    if (equal_without_case(name, file_length, stem, stem_length)) file_index = i;
  }
  // An unknown file part gives 0, the same result as an unknown name.
  if (file_index < 0) return 0;
  int kind = read_u16(record) & 0x0F;
  if (kind >= 11 && kind <= 14) return 0;
  int entries = read_u16(record + 2);
  for (int i = 0; i < entries; ++i) {
    const unsigned char* entry = record + kSymbolHeaderSize + size_t(i) * kSymbolEntrySize;
    uint16_t word = read_u16(entry);
    int id = read_u16(entry + 2);
    // word >> 7 is the entry's source-file index and the low four bits its kind. For example,
    // 0x0181 gives file 3 and kind 1.
    if ((word >> 7) != file_index) continue;
    int entry_kind = word & 0x0F;
    // A kDefOther entry counts only with a nonzero id, because 0 is the not-found result.
    if (entry_kind == kDefFunction || entry_kind == kDefFileFunction || entry_kind == kDefGlobal ||
        entry_kind == kDefFileGlobal || (entry_kind == kDefOther && id != 0)) {
      if (record_out) *record_out = address;
      return id;
    }
  }
  // No definition of that file has one of the accepted kinds.
  return 0;
}
