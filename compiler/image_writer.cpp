// The image writer: lays records out in segments and writes the header and
// the tables that point at them.  Owns nothing beyond the writer object.
#include "image_writer.h"

#include "core/array.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vexc {

using namespace imgfmt;

namespace {

// Overwrites two bytes that already exist at position at, low byte first; unlike put_u16 it never
// grows the vector, so out must already hold at least at + 2 bytes.
void set_u16(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  out[at] = uint8_t(v);
  out[at + 1] = uint8_t(v >> 8);
}
// The four-byte form of set_u16: little-endian, in place, and out must already reach at + 4.
void set_u32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
}

}  // namespace

// The built-in, special and predefined-global symbols are entered before anything else, so they
// lead symbols_ and the symbol table's insertion order. A later add_global with one of these names
// throws, because the kind differs.
ImageWriter::ImageWriter() {
  // Offset 0 of segment 0 stands for "none"; no record may start there.
  segments_.emplace_back(4, uint8_t(0));
  // Each built-in gets exactly one definition entry, and its three words come straight from its
  // BuiltinInfo.
  for (int n = kBuiltinFirst; n <= kBuiltinLast; ++n) {
    const BuiltinInfo& b = builtins[n];
    Symbol& s = symbol(b.name, kSymBuiltin, uint16_t(n));
    s.definitions.push_back({b.entry_word(), b.count_word(), b.kinds_word()});
  }
  for (int k = 0; k < kSpecialCount; ++k)
    symbol(special_names[k], kSymSpecial, uint16_t(kSpecialFirst + k));
  for (int k = 0; k < kPredefinedGlobalCount; ++k)
    symbol(predefined_global_names[k], kSymPredefinedGlobal, uint16_t(kGlobalFirst + k));
}

// Find-or-create. For a name that already exists, kind and identifier are ignored and the existing
// Symbol comes back unchanged. The returned reference lives in symbols_, so it stays valid only
// until the next new name is pushed.
ImageWriter::Symbol& ImageWriter::symbol(std::string_view name, uint16_t kind,
                                         uint16_t identifier) {
  auto it = symbol_index_.find(std::string(name));
  if (it != symbol_index_.end()) return symbols_[it->second];
  symbol_index_.emplace(std::string(name), symbols_.size());
  symbols_.push_back({std::string(name), kind, identifier, {}});
  return symbols_.back();
}

// Appends one record to the last segment at the next 4-byte boundary, or opens a new segment when
// it would pass kMaxSegmentSize. It returns the image address built from the segment index and the
// offset.
uint32_t ImageWriter::place(const uint8_t* bytes, size_t size) {
  if (size > size_t(kMaxSegmentSize))
    throw ImageError("a record of " + std::to_string(size) +
                     " bytes does not fit in an image segment (at most 32767)");
  std::vector<uint8_t>* seg = &segments_.back();
  // Rounds the current size up to a multiple of 4; for example, a segment of 13 bytes puts the
  // record at offset 16.
  size_t offset = (seg->size() + 3) & ~size_t(3);
  // A fresh segment starts at offset 0; only segment 0 carries the reserved leading bytes, so
  // address 0 is never handed out.
  if (offset + size > size_t(kMaxSegmentSize)) {
    if (int(segments_.size()) >= kMaxSegments)
      throw ImageError("program too large: more than 600 image segments");
    segments_.emplace_back();
    seg = &segments_.back();
    offset = 0;
  }
  // The alignment gap is filled with zero bytes before the record is copied in.
  seg->resize(offset, uint8_t(0));
  seg->insert(seg->end(), bytes, bytes + size);
  return make_address(int(segments_.size() - 1), int(offset));
}

// Equal texts return the address of the first object made, so callers may call this freely. The
// record is a u32 length, a u16 reference count, a u16 zero, the bytes and a trailing NUL.
uint32_t ImageWriter::add_string(std::string_view bytes) {
  auto it = strings_.find(std::string(bytes));
  if (it != strings_.end()) return it->second;
  if (bytes.size() + kStringHeaderSize + 1 > size_t(kMaxSegmentSize))
    throw ImageError("string constant too long (" + std::to_string(bytes.size()) +
                     " bytes; at most 32758)");
  std::vector<uint8_t> rec;
  rec.reserve(bytes.size() + kStringHeaderSize + 1);
  put_u32(rec, uint32_t(bytes.size()));
  put_u16(rec, 1);  // reference count: never freed
  put_u16(rec, 0);
  rec.insert(rec.end(), bytes.begin(), bytes.end());
  rec.push_back(0);
  // The record is placed before the text is mapped, so a throw from place leaves no dangling map
  // entry.
  uint32_t address = place(rec);
  strings_.emplace(std::string(bytes), address);
  return address;
}

uint32_t ImageWriter::add_record(const std::vector<uint8_t>& bytes) { return place(bytes); }

// The name becomes a shared string object. The stamp field of each entry stays zero until finish
// writes stamp_ into every entry.
int ImageWriter::add_source_file(std::string_view name, uint32_t mtime, uint32_t size) {
  if (source_count_ >= 0x1FF) throw ImageError("too many source files (at most 511)");
  uint32_t name_address = add_string(name);
  size_t at = sources_.size();
  sources_.resize(at + kSourceEntrySize, uint8_t(0));
  set_u32(sources_, at + kSrcOffName, name_address);
  set_u32(sources_, at + kSrcOffMtime, mtime);
  set_u32(sources_, at + kSrcOffSize, size);
  return source_count_++;
}

// Packs the source-file index above bit 7 and the kind into the low 7 bits; for example, kind 1 in
// source 3 gives (3 << 7) | 1 = 385. A negative index is stored as file 0.
static uint16_t entry_word(int kind, int source_index) {
  uint16_t file = source_index < 0 ? 0 : uint16_t(source_index);
  return uint16_t((file << 7) | kind);
}

// For a name already seen as a user global, this returns the same identifier and appends a
// definition only for a source file not yet listed. An empty name skips the symbol entirely and
// only consumes an identifier.
int ImageWriter::add_global(std::string_view name, int source_index, int info) {
  if (!name.empty()) {
    auto it = symbol_index_.find(std::string(name));
    if (it != symbol_index_.end()) {
      Symbol& s = symbols_[it->second];
      if (s.kind != kSymUserGlobal)
        throw ImageError("'" + std::string(name) + "' is already defined as another kind of name");
      bool seen = false;
      for (const Definition& d : s.definitions)
        if ((d.entry >> 7) == (source_index < 0 ? 0 : source_index)) seen = true;
      if (!seen) s.definitions.push_back({entry_word(kDefGlobal, source_index), s.identifier,
                                          uint16_t(info)});
      return s.identifier;
    }
  }
  // The limit is checked before the counter moves, so a throw consumes no identifier.
  if (next_global_ > kGlobalLast) throw ImageError("too many global variables (at most 2000)");
  int id = next_global_++;
  if (!name.empty()) {
    Symbol& s = symbol(name, kSymUserGlobal, uint16_t(id));
    s.definitions.push_back({entry_word(kDefGlobal, source_index), uint16_t(id), uint16_t(info)});
  }
  return id;
}

// Holds address 0 and "not defined" until define_function fills the slot. The identifier is
// kFunctionFirst plus the slot index.
int ImageWriter::reserve_function() {
  if (int(functions_.size()) >= kMaxFunctions)
    throw ImageError("too many functions (at most 2000)");
  functions_.push_back(0);
  function_defined_.push_back(false);
  return kFunctionFirst + int(functions_.size()) - 1;
}

// Builds the record from five u16 header words, the code, the NUL-terminated name list and filler
// up to a 4-byte multiple. For example, 7 bytes of code and the list ";" give names_at 17 and a
// total of 19, rounded up to 20.
void ImageWriter::define_function(int id, const std::vector<uint8_t>& code, int params,
                                  std::string_view name_list, int source_index,
                                  std::string_view name, int info) {
  size_t k = size_t(id - kFunctionFirst);
  // Only an identifier from reserve_function that has not been defined yet is accepted.
  if (id < kFunctionFirst || k >= functions_.size() || function_defined_[k])
    throw ImageError("internal: function " + std::to_string(id) + " not reserved or defined twice");
  std::vector<uint8_t> rec;
  size_t names_at = kFunctionHeaderSize + code.size();
  size_t total = names_at + name_list.size() + 1;
  total = (total + 3) & ~size_t(3);
  if (total > size_t(kMaxSegmentSize))
    throw ImageError("function " + (name.empty() ? std::string("of the rules") : std::string(name)) +
                     " is too long: its code takes " + std::to_string(total) +
                     " bytes, at most 32767 are allowed");
  rec.reserve(total);
  put_u16(rec, 1);
  put_u16(rec, uint32_t(params));
  put_u16(rec, 0);
  put_u16(rec, source_index < 0 ? kNoSourceFile : uint32_t(source_index));
  // The offset of the name list is counted from the start of the record, header included.
  put_u16(rec, uint32_t(names_at));
  rec.insert(rec.end(), code.begin(), code.end());
  rec.insert(rec.end(), name_list.begin(), name_list.end());
  rec.push_back(0);
  // resize only grows here, padding the 0 to 3 bytes after the NUL with kFunctionFiller.
  rec.resize(total, kFunctionFiller);
  functions_[k] = place(rec);
  function_defined_[k] = true;
  if (!name.empty()) {
    Symbol& s = symbol(name, kSymFunction, uint16_t(id));
    s.definitions.push_back({entry_word(kDefFunction, source_index), uint16_t(id), uint16_t(info)});
  }
}

// The descriptor bytes are placed unchanged. The identifier is kForeignFirst plus the table
// position, and the limit is checked before anything is placed.
int ImageWriter::add_foreign(std::string_view name, const std::vector<uint8_t>& descriptor,
                             int source_index) {
  if (int(foreigns_.size()) >= kForeignLast - kForeignFirst + 1)
    throw ImageError("too many foreign functions (at most 2000)");
  foreigns_.push_back(place(descriptor));
  int id = kForeignFirst + int(foreigns_.size()) - 1;
  Symbol& s = symbol(name, kSymForeign, uint16_t(id));
  s.definitions.push_back({entry_word(kDefOther, source_index), uint16_t(id), 0});
  return id;
}

// The phase fields are consecutive u16 header words starting at kOffInitFunction, so halving the
// byte distance gives the slot. For example, kOffInitFunction + 4 is slot 2, and finish writes it
// back at that same offset.
void ImageWriter::set_phase(HeaderOffset field, int function_id) {
  phases_[(size_t(field) - kOffInitFunction) / 2] = uint16_t(function_id);
}

// Lays the arguments out as NUL-terminated strings followed by one extra NUL. An empty vector
// therefore yields a one-byte record holding just that NUL.
void ImageWriter::set_argument_list(const std::vector<std::string>& arguments) {
  std::vector<uint8_t> rec;
  for (const std::string& a : arguments) {
    // An empty string would read as the end of the list, so only the first entry, which the
    // runtime skips, may be empty; identity rather than value picks out that entry.
    if (a.empty() && &a != &arguments.front())
      throw ImageError("an empty argument cannot be embedded in an image");
    rec.insert(rec.end(), a.begin(), a.end());
    rec.push_back(0);
  }
  rec.push_back(0);
  if (rec.size() > size_t(kMaxSegmentSize)) throw ImageError("argument list too long");
  argument_list_ = place(rec);
}

// Replays the growth rule key by key: start at 8 and double whenever n exceeds three quarters of
// the capacity. With 6 keys it stays 8 (24 < 24 fails); the 7th key gives 24 < 28, so the capacity
// becomes 16.
uint32_t ImageWriter::symbol_capacity(uint32_t count) {
  uint32_t capacity = 8;
  for (uint32_t n = 1; n <= count; ++n)
    if (uint64_t(capacity) * 3 < uint64_t(n) * 4) capacity *= 2;
  return capacity;
}

// For each occupied slot this places a symbol record and a key string. It then lays out the slots
// as one block or as pages behind a page table, and returns the address of the array header.
uint32_t ImageWriter::write_symbol_table() {
  struct Slot {
    uint32_t hash = 0, key = 0, record = 0;
  };
  uint32_t count = uint32_t(symbols_.size());
  // The names go into one of the runtime's own arrays in definition order,
  // so that capacity and slot order are exactly what the runtime would
  // build; the stored table copies that layout.
  Array* table = array_new(8);
  for (const Symbol& s : symbols_) array_find_text(table, s.name.data(), s.name.size(), true);
  uint32_t capacity = table->capacity;
  // A mismatch here means the runtime array and symbol_capacity disagree; the stored table could
  // not be read back, so the writer throws instead.
  if (capacity != symbol_capacity(count) || table->count != count) {
    array_release(table);
    throw ImageError("internal: the symbol table does not grow as expected");
  }
  std::vector<Slot> slots(capacity);
  for (uint32_t i = 0; i < capacity; ++i) {
    uint32_t hash = 0;
    // array_slot returns null for an empty slot; for an occupied one it also reports the hash it
    // stored.
    const HashSlot* h = array_slot(table, i, &hash);
    if (!h) continue;
    // The slot only knows the key text, so the Symbol is found again through symbol_index_.
    const Symbol& s = symbols_[symbol_index_.at(std::string(h->key->bytes, h->key->length))];
    // Four header words (kind, definition count, identifier, 0) are followed by 10 bytes per
    // definition: three u16 words and a zero u32.
    std::vector<uint8_t> rec;
    put_u16(rec, s.kind);
    put_u16(rec, uint32_t(s.definitions.size()));
    put_u16(rec, s.identifier);
    put_u16(rec, 0);
    for (const Definition& d : s.definitions) {
      put_u16(rec, d.entry);
      put_u16(rec, d.identifier);
      put_u16(rec, d.third);
      put_u32(rec, 0);
    }
    slots[i].record = place(rec);
    // Keys go through add_string, so a name equal to a string constant shares that object.
    slots[i].key = add_string(s.name);
    slots[i].hash = hash;
  }
  array_release(table);
  // Empty slots stay all zero. Occupied slots carry their hash, key address and record address,
  // and get tag 1 whenever the hash is nonzero.
  auto slot_bytes = [&](uint32_t from, uint32_t n) {
    std::vector<uint8_t> out;
    out.reserve(n * kHashSlotSize);
    for (uint32_t i = from; i < from + n; ++i) {
      put_u32(out, slots[i].hash);
      put_u32(out, slots[i].key);
      put_u16(out, slots[i].hash ? 1 : 0);  // cell tag int
      put_u32(out, slots[i].record);
      put_u32(out, 0);
      put_u16(out, 0);
    }
    return out;
  };
  uint32_t storage;
  // A table that fits in one page is stored as a single block. A larger one gets one placed block
  // per page plus a table of page addresses.
  if (capacity <= kArrayPageSlots) {
    storage = place(slot_bytes(0, capacity));
  } else {
    std::vector<uint8_t> table;
    for (uint32_t p = 0; p < capacity / kArrayPageSlots; ++p)
      put_u32(table, place(slot_bytes(p * kArrayPageSlots, kArrayPageSlots)));
    storage = place(table);
  }
  // The smallest exponent of at least 1 with 2^exponent >= capacity; for example, capacity 16
  // gives 4.
  uint16_t exponent = 1;
  while ((uint64_t(1) << exponent) < capacity) ++exponent;
  std::vector<uint8_t> header;
  put_u16(header, 1);
  header.push_back(1);  // hash array
  header.push_back(uint8_t(kHashSlotSize));
  header.push_back(0);
  header.push_back(0);
  put_u16(header, exponent);
  put_u32(header, capacity);
  put_u32(header, count);
  put_u32(header, storage);
  return place(header);
}

// Order matters here. Every table and the symbol table still call place, so segment sizes are read
// only after write_symbol_table. finished_ refuses a second call, which would place the tables
// again.
std::vector<uint8_t> ImageWriter::finish() {
  if (finished_) throw ImageError("internal: image finished twice");
  finished_ = true;
  for (size_t k = 0; k < functions_.size(); ++k)
    if (!function_defined_[k])
      throw ImageError("internal: function " + std::to_string(kFunctionFirst + k) +
                       " reserved but never defined");
  std::vector<uint8_t> table;
  for (uint32_t a : functions_) put_u32(table, a);
  // With no functions, one zero entry is still placed so the table has a real, nonzero address.
  if (table.empty()) put_u32(table, 0);
  uint32_t function_table = place(table);
  for (int i = 0; i < source_count_; ++i)
    set_u32(sources_, size_t(i) * kSourceEntrySize + kSrcOffStamp, stamp_);
  // Likewise, an image with no sources gets one zeroed entry, while the count written below stays
  // 0.
  if (sources_.empty()) sources_.assign(kSourceEntrySize, 0);
  uint32_t source_table = place(sources_);
  // The foreign table is placed only when there is one; otherwise its header address stays 0,
  // meaning "none".
  uint32_t foreign_table = 0;
  if (!foreigns_.empty()) {
    table.clear();
    for (uint32_t a : foreigns_) put_u32(table, a);
    foreign_table = place(table);
  }
  uint32_t symbol_table = write_symbol_table();

  std::vector<uint8_t> out(kHeaderSize, uint8_t(0));
  set_u32(out, kOffMagic, kMagic);
  set_u32(out, kOffVersion, kVersion);
  set_u32(out, kOffSymbolTable, symbol_table);
  set_u32(out, kOffSourceTable, source_table);
  set_u32(out, kOffFunctionTable, function_table);
  set_u32(out, kOffForeignTable, foreign_table);
  set_u16(out, kOffSourceCount, uint32_t(source_count_));
  set_u16(out, kOffFunctionCount, uint32_t(functions_.size()));
  set_u16(out, kOffForeignCount, uint32_t(foreigns_.size()));
  // The header count covers every identifier from kGlobalFirst to the last one handed out, hidden
  // globals included.
  set_u16(out, kOffGlobalCount, uint32_t(next_global_ - kGlobalFirst));
  for (int i = 0; i < 9; ++i) set_u16(out, kOffInitFunction + 2 * size_t(i), phases_[i]);
  // Six bytes are copied, including the two NULs that follow the four letters.
  std::memcpy(&out[kOffCompilerBytes1], "vexc\0\0", 6);
  set_u32(out, kOffArgumentList, argument_list_);
  set_u16(out, kOffFlags, flags_);
  set_u32(out, kOffStamp, stamp_);
  // The header lists the size of each segment, then the segments follow it back to back in index
  // order.
  set_u32(out, kOffSegmentCount, uint32_t(segments_.size()));
  for (size_t k = 0; k < segments_.size(); ++k) {
    set_u16(out, kOffSegmentSizes + 2 * k, uint32_t(segments_[k].size()));
  }
  for (const auto& seg : segments_) out.insert(out.end(), seg.begin(), seg.end());
  return out;
}

// Returns false with a message in *error when error is given; a short write and a failed close
// both count as failure.
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    if (error) *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose runs even after a short write, and its result counts because buffered bytes may only
  // fail when flushed.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok && error) *error = "cannot write " + path + ": " + std::strerror(errno);
  return ok;
}

}  // namespace vexc
