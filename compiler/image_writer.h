// The image writer: assembles a program image (header, segments, string
// objects, function code, the function / source-file / foreign-function
// tables, the stored symbol table and the embedded argument list) from
// records the code generator -- or a test -- hands it, and writes the bytes.
//
// Usage:
//   vexc::ImageWriter w;                     // symbols of every built-in, special
//                                            // variable and predefined global are made
//   uint32_t s = w.add_string("hello");      // image address of a string object
//   int g = w.add_global("count", 0);        // 8018, 8019, ... (+ symbol record)
//   int f = w.reserve_function();            // 1000, 1001, ... (forward calls)
//   w.define_function(f, code, 0, ";", vexc::kNoSource, "");  // code without header
//   w.set_phase(imgfmt::kOffBeginFunction, f);
//   std::vector<uint8_t> bytes = w.finish(); // header + segments
//
// The symbol table is laid out by inserting the names into one of the
// runtime's own arrays, so its capacity and slot order are the runtime's.
// Records are laid out as they are added: every record starts at a 4-byte
// aligned offset, never straddles a segment, and no record lies at offset 0 of
// segment 0 (image address 0 means "none").  Limits that would make an invalid
// image (segment count, function and global counts, a function over 32767
// bytes) throw ImageError with a message for the user; a writer that threw is
// not used further.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "image/image_format.h"

namespace vexc {

class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr int kNoSource = -1;

class ImageWriter {
 public:
  ImageWriter();

  // A string object with reference count 1; equal texts share one object.
  uint32_t add_string(std::string_view bytes);

  // A source-file table entry; returns its index (0, 1, ...).
  int add_source_file(std::string_view name, uint32_t mtime, uint32_t size);

  // A user global (8018 upward) with a symbol record of kind 4.  Calling it
  // again with the same name returns the same identifier and adds a
  // definition entry for another source file.  An empty name makes a hidden
  // global without a symbol record (compiler-allocated state).
  int add_global(std::string_view name, int source_index = kNoSource, int info = 0);
  int global_count() const { return next_global_ - imgfmt::kGlobalBase - 1; }

  // Functions: reserve an identifier first when calls precede the body.
  int reserve_function();
  // code = the instructions only (the writer adds the 10-byte header, the
  // NUL-terminated name list "params;locals" and the filler).  A non-empty
  // name gets a symbol record of kind 1 with the source-file index.
  void define_function(int id, const std::vector<uint8_t>& code, int params,
                       std::string_view name_list, int source_index, std::string_view name,
                       int info = 0);
  int add_function(const std::vector<uint8_t>& code, int params, std::string_view name_list,
                   int source_index, std::string_view name, int info = 0) {
    int id = reserve_function();
    define_function(id, code, params, name_list, source_index, name, info);
    return id;
  }

  // A foreign function: descriptor bytes as the foreign-call layer reads
  // them; returns 10000 upward and records a symbol of kind 3.
  int add_foreign(std::string_view name, const std::vector<uint8_t>& descriptor,
                  int source_index = kNoSource);

  // A raw record (e.g. a descriptor); returns its image address.
  uint32_t add_record(const std::vector<uint8_t>& bytes);

  void set_phase(imgfmt::HeaderOffset field, int function_id);
  void set_argument_list(const std::vector<std::string>& arguments);  // first one is skipped by the runtime
  void set_flags(uint16_t flags) { flags_ = flags; }
  uint16_t flags() const { return flags_; }
  void set_stamp(uint32_t stamp) { stamp_ = stamp; }

  // Lays out the tables and returns the whole image (header + segments).
  std::vector<uint8_t> finish();

  // The symbol-table capacity the runtime's growth rule gives for n keys.
  static uint32_t symbol_capacity(uint32_t count);

 private:
  struct Definition {
    uint16_t entry, identifier, third;
  };
  struct Symbol {
    std::string name;
    uint16_t kind, identifier;
    std::vector<Definition> definitions;
  };

  uint32_t place(const uint8_t* bytes, size_t size);
  uint32_t place(const std::vector<uint8_t>& bytes) { return place(bytes.data(), bytes.size()); }
  Symbol& symbol(std::string_view name, uint16_t kind, uint16_t identifier);
  uint32_t write_symbol_table();

  std::vector<std::vector<uint8_t>> segments_;
  std::unordered_map<std::string, uint32_t> strings_;
  std::vector<uint8_t> sources_;   // 20-byte entries, name addresses filled in
  int source_count_ = 0;
  std::vector<uint32_t> functions_;
  std::vector<bool> function_defined_;
  std::vector<uint32_t> foreigns_;
  std::vector<Symbol> symbols_;
  std::unordered_map<std::string, size_t> symbol_index_;
  int next_global_ = imgfmt::kFirstUserGlobal;
  uint16_t phases_[9] = {};
  uint32_t argument_list_ = 0;
  uint16_t flags_ = 0;
  uint32_t stamp_ = 0;
  bool finished_ = false;
};

// Little-endian helpers shared by the code generator and the tests.
inline void put_u16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
inline uint16_t get_u16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Writes bytes to a file; false with a message on failure.
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);

}  // namespace vexc
