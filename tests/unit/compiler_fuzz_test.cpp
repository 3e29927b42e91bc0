// The compiler under random and mutated sources: it must never crash or
// hang, and every image it does write must be valid -- header, segments,
// tables, symbol table, and function code that decodes into assigned
// instructions whose jumps, calls, variables and constants all stay in
// range.  Also: compiling a 5000-line program stays well under a second.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>

#include "compiler.h"
#include "image/image_format.h"

using namespace imgfmt;
using vexc::get_u16;
using vexc::get_u32;

namespace {

// Checks an image the way a careful loader would; returns "" or the fault.
class ImageChecker {
 public:
  // Holds a reference to the bytes, so the vector must outlive the checker, as it does when a
  // temporary checker is used within one expression.
  explicit ImageChecker(const std::vector<uint8_t>& b) : b_(b) {}

  std::string check() {
    // The fixed header must be present before any of its fields is read.
    if (b_.size() < kHeaderSize) return "short header";
    if (get_u32(&b_[kOffMagic]) != kMagic || get_u32(&b_[kOffVersion]) != kVersion) return "magic";
    int segments = int(get_u32(&b_[kOffSegmentCount]));
    if (segments < 1 || segments > kMaxSegments) return "segment count";
    // Segments follow the header back to back, each with a 16-bit size, so segment k starts where
    // segment k - 1 ended; their total must equal the file size exactly, leaving no trailing
    // bytes.
    size_t at = kHeaderSize;
    for (int k = 0; k < segments; ++k) {
      size_t n = get_u16(&b_[kOffSegmentSizes + 2 * size_t(k)]);
      if (n > size_t(kMaxSegmentSize)) return "segment size";
      start_.push_back(at);
      size_.push_back(n);
      at += n;
    }
    if (at != b_.size()) return "segments do not add up";
    // Counts are read as signed 16-bit values, so one with the top bit set comes out negative and
    // fails the range test below.
    functions_ = int16_t(get_u16(&b_[kOffFunctionCount]));
    globals_ = int16_t(get_u16(&b_[kOffGlobalCount]));
    if (functions_ < 0 || functions_ > kMaxFunctions || globals_ < kPredefinedGlobalCount || globals_ > kMaxGlobals)
      return "counts";
    // One 4-byte address per function; resolve rejects address 0, but a missing table is tolerated
    // when there are no functions.
    table_ = resolve(get_u32(&b_[kOffFunctionTable]), size_t(functions_) * 4);
    if (!table_ && functions_) return "function table";
    // Each of the nine 16-bit phase-function ids may be 0 for none; any other value must name a
    // function whose header fits in its segment.
    for (int i = 0; i < 9; ++i) {
      int id = get_u16(&b_[kOffInitFunction + 2 * size_t(i)]);
      if (id && !function_code(id)) return "phase function " + std::to_string(id);
    }
    for (int k = 0; k < functions_; ++k) {
      std::string fault = check_function(kFunctionFirst + k);
      if (!fault.empty()) return fault;
    }
    return check_symbols();
  }

 private:
  const std::vector<uint8_t>& b_;
  // Start and size of each segment in file order, appended by check(); check must therefore run
  // first, and only once per checker, since resolve and everything built on it read these.
  std::vector<size_t> start_, size_;
  int functions_ = 0, globals_ = 0;
  const uint8_t* table_ = nullptr;

  // Splits an address into segment and offset and returns the bytes there, or null for address 0,
  // an unknown segment, or fewer than need bytes left in that segment; avail receives the bytes
  // from the offset to the segment's end.
  const uint8_t* resolve(uint32_t a, size_t need, size_t* avail = nullptr) const {
    size_t seg = size_t(address_segment(a)), off = size_t(address_offset(a));
    if (a == 0 || seg >= start_.size() || off + need > size_[seg]) return nullptr;
    if (avail) *avail = size_[seg] - off;
    return &b_[start_[seg] + off];
  }
  // A string constant needs a 4-aligned offset, a 32-bit length n, a signed 16-bit field at byte 4
  // of at least 1, and its n bytes plus a terminating zero inside the segment.
  bool string_ok(uint32_t a) const {
    const uint8_t* s = resolve(a, kStringHeaderSize);
    if (!s || address_offset(a) % 4) return false;
    uint32_t n = get_u32(s);
    const uint8_t* all = resolve(a, kStringHeaderSize + n + 1);
    return all && int16_t(get_u16(s + 4)) >= 1 && all[kStringHeaderSize + n] == 0;
  }
  const uint8_t* function_code(int id, size_t* avail = nullptr) const {
    if (id < kFunctionFirst || id >= kFunctionFirst + functions_) return nullptr;
    uint32_t a = get_u32(table_ + 4 * size_t(id - kFunctionFirst));
    return resolve(a, kFunctionHeaderSize, avail);
  }

  // The header's name-list offset also ends the code: instructions occupy the bytes between the
  // fixed header and the name list, which must hold a zero byte before the segment ends.
  std::string check_function(int id) {
    size_t avail = 0;
    const uint8_t* fn = function_code(id, &avail);
    std::string where = "function " + std::to_string(id) + ": ";
    if (!fn) return where + "no code";
    size_t names = get_u16(fn + kFnOffNameList);
    if (get_u16(fn + kFnOffOne) != 1 || names <= kFunctionHeaderSize || names >= avail) return where + "header";
    if (!std::memchr(fn + names, 0, avail - names)) return where + "name list";
    int params = get_u16(fn + kFnOffParamCount);
    const uint8_t* code = fn + kFunctionHeaderSize;
    size_t size = names - kFunctionHeaderSize;
    std::set<size_t> starts;
    std::vector<std::pair<size_t, long>> jumps;
    size_t pc = 0;
    bool returned = false;
    // Decodes linearly from offset 0, recording every instruction start so the jumps collected on
    // the way can be checked once the whole body is known.
    while (pc < size) {
      starts.insert(pc);
      // The operation number is the byte shifted right by one; it must name an assigned operation,
      // whose fixed length then sets where the next instruction begins.
      int op = code[pc] >> 1;
      if (op >= kOperationCount || !operations[op].assigned) return where + "bad opcode at " + std::to_string(pc);
      const OperationInfo& info = operations[op];
      if (pc + info.length > size) return where + "instruction runs past the code";
      const uint8_t* p = code + pc + 1;
      auto i16 = [&](int k) { return int16_t(get_u16(p + k)); };
      switch (op) {
        case OP_JUMP: case OP_JUMP_IF_TRUE: case OP_JUMP_IF_FALSE: case OP_AND_JUMP: case OP_OR_JUMP:
          // A jump target is the position of its operand field plus the signed 16-bit offset: a
          // field at 11 holding -8 targets offset 3.
          jumps.push_back({pc + 1, i16(0)});
          break;
        case OP_FOR_IN_NEXT:
          jumps.push_back({pc + 1, i16(0)});
          [[fallthrough]];
        case OP_FOR_IN_START: case OP_PUSH_LOCAL: case OP_STORE_LOCAL: case OP_PUSH_LOCAL_ARRAY:
        case OP_PUSH_REF_LOCAL: {
          int off = op == OP_FOR_IN_NEXT ? i16(2) : i16(0);
          // Local operands are byte offsets in whole cells and never 0; positive ones address
          // parameters and may not exceed the declared count, while negative ones are not bounded
          // here.
          if (off == 0 || off % kStoredCellSize) return where + "local offset";
          if (off > 0 && off / kStoredCellSize > params) return where + "parameter beyond the declared ones";
          break;
        }
        case OP_PUSH_GLOBAL: case OP_STORE_GLOBAL: case OP_PUSH_GLOBAL_ARRAY: case OP_PUSH_REF_GLOBAL: {
          int g = get_u16(p);
          if (g < kGlobalFirst || g >= kGlobalFirst + globals_) return where + "global " + std::to_string(g);
          break;
        }
        case OP_PUSH_SPECIAL: case OP_STORE_SPECIAL: case OP_PUSH_REF_SPECIAL:
          if (get_u16(p) >= kSpecialCount) return where + "special";
          break;
        // These operands are image addresses and must point at well-formed strings.
        case OP_PUSH_STRING: case OP_PUSH_REGEX_SOURCE: case OP_MATCH_RECORD_SOURCE:
          if (!string_ok(get_u32(p))) return where + "string constant";
          break;
        case OP_PUSH_REGEX: case OP_MATCH_RECORD:
          // Only regex sources may appear in an image, never compiled patterns.
          return where + "precompiled pattern in an image";
        case OP_CALL_BUILTIN: {
          // p[0] and p[1] must be equal and lie within the built-in's argument range; a max_args
          // of 15 sets no upper bound, and length with one argument is accepted even outside its
          // range.
          int n = i16(2);
          if (n < kBuiltinFirst || n > kBuiltinLast) return where + "built-in number";
          const BuiltinInfo& bi = builtins[n];
          int count = p[1];
          if (p[0] != count || count < bi.min_args || (bi.max_args != 15 && count > bi.max_args))
            if (!(n == BI_length && count == 1)) return where + "built-in argument count " + bi.name;
          break;
        }
        case OP_CALL_FUNCTION: {
          size_t a = 0;
          const uint8_t* callee = function_code(get_u16(p + 2), &a);
          if (!callee) return where + "call of a missing function";
          // The first count must equal the callee's declared parameters and the second may not
          // exceed it, as in CALL_FUNCTION 3, 2, 1000 for g(A, "k") in the golden listings.
          if (p[0] != get_u16(callee + kFnOffParamCount) || p[1] > p[0]) return where + "call counts";
          break;
        }
        case OP_CALL_FOREIGN: {
          int id = i16(2);
          if (id < kForeignFirst || id >= kForeignFirst + int16_t(get_u16(&b_[kOffForeignCount])))
            return where + "foreign id";
          break;
        }
        case OP_COMPARE: case OP_COMPARE_INT:
          // Only even values up to 10 are accepted as operator operands.
          if (p[0] > 10 || p[0] % 2) return where + "comparison operator";
          break;
        case OP_DELETE:
          // DELETE 1 removes a whole array and DELETE 2 one element, as the ArrayElements listing
          // shows.
          if (get_u16(p) != 1 && get_u16(p) != 2) return where + "delete count";
          break;
        case OP_RETURN:
          returned = true;
          break;
        default:
          break;
      }
      pc += info.length;
    }
    // At least one RETURN must occur and the last code byte must be RETURN's opcode byte, so
    // execution cannot run off the end of the code.
    if (!returned || code[size - 1] != opcode_byte(OP_RETURN)) return where + "does not end with RETURN";
    for (auto [field, offset] : jumps) {
      // Targets must land inside the code on a recorded instruction start, never in the middle of
      // an operand.
      long target = long(field) + offset;
      if (target < 0 || size_t(target) >= size || !starts.count(size_t(target)))
        return where + "jump to " + std::to_string(target);
    }
    return "";
  }

  std::string check_symbols() {
    // The words at bytes 8, 12 and 16 of the table's header give capacity, entry count and slot
    // storage.
    const uint8_t* h = resolve(get_u32(&b_[kOffSymbolTable]), kStoredArrayHeaderSize);
    if (!h) return "symbol table";
    uint32_t capacity = get_u32(h + 8), count = get_u32(h + 12), storage = get_u32(h + 16);
    // Capacity must be a power of two of at least 8 and at most three quarters full: capacity 16
    // allows up to 12 entries.
    if (capacity < 8 || (capacity & (capacity - 1)) || count * 4 > capacity * 3) return "symbol capacity";
    uint32_t used = 0;
    for (uint32_t i = 0; i < capacity; ++i) {
      const uint8_t* slot;
      // Small tables keep slots contiguously; larger ones store a list of 4-byte page addresses,
      // so slot i is entry i % kArrayPageSlots of page i / kArrayPageSlots.
      if (capacity <= kArrayPageSlots) {
        slot = resolve(storage + i * kHashSlotSize, kHashSlotSize);
      } else {
        const uint8_t* page = resolve(storage + 4 * (i / kArrayPageSlots), 4);
        slot = page ? resolve(get_u32(page) + (i % kArrayPageSlots) * kHashSlotSize, kHashSlotSize) : nullptr;
      }
      if (!slot) return "symbol slot";
      uint32_t hash = get_u32(slot);
      // A zero hash marks an empty slot.
      if (!hash) continue;
      ++used;
      uint32_t key = get_u32(slot + 4);
      if (!string_ok(key)) return "symbol key";
      const uint8_t* k = resolve(key, kStringHeaderSize);
      // The stored hash must match the one recomputed from the key's bytes, and the record at byte
      // 10 must fit together with all its entries.
      if (array_hash(k + kStringHeaderSize, get_u32(k)) != hash) return "symbol hash";
      const uint8_t* rec = resolve(get_u32(slot + 10), kSymbolHeaderSize);
      if (!rec || !resolve(get_u32(slot + 10), kSymbolHeaderSize + get_u16(rec + 2) * kSymbolEntrySize))
        return "symbol record";
    }
    // The occupied slots must number exactly the recorded count.
    return used == count ? "" : "symbol count";
  }
};

// Each seed must compile without errors; they are also the starting points for mutation and
// splicing.
const char* const kSeeds[] = {
    "{ print }",
    "$3 > 0 { print $1, $2 * $3 }",
    "BEGIN { FS = \":\" } { n[$1]++ } END { for (k in n) printf \"%s %d\\n\", k, n[k] }",
    "function fact(n) { return n <= 1 ? 1 : n * fact(n - 1) }\nBEGIN { print fact(10) }",
    "/start/, /stop/ { sub(/x/, \"y\", a[$1]); gsub(/[0-9]+/, \"#\") } END { print NR }",
    "BEGIN { while ((getline line < \"f\") > 0) { split(line, p, \",\"); s += p[2] }; print s > \"out\" }",
    "{ for (i = NF; i > 0; i--) printf(\"%s \", $i); print \"\" }",
    "BEGIN { x[1][2] = 3; for (k in x[1]) delete x[1][k]; print length(x[1]) }",
    "NR % 2 == 0 && $1 !~ /^#/ { print substr($0, 2, 3) | \"sort\" }\nEND { close(\"sort\") }",
    "function f(a, b,   c) { c = a b; d[1] = c; return c }\nBEGIN { do { i++ } while (i < 3); exit i }",
    "BEGINFILE { n = 0 } { n++ } ENDFILE { print FILENAME, n }",
    "BEGIN { local = 1 }",
    "function g(x) { local t; t = x * 2; return t }\nBEGIN { print g(2); $0 = \"a b\"; $3 = \"c\"; print NF }",
    "BEGIN { printf \"%d %s\\n\", 1, \"a\" >> \"log\"; \"date\" | getline d; substr(d, 1, 2) = \"xx\" }",
};

// Tokens and fragments for insertion and for random sequences, including broken ones such as a
// lone quote, '@' and a backslash-newline.
const char* const kVocabulary[] = {
    "BEGIN", "END", "{", "}", "(", ")", "[", "]", ";", "\n", ",", "function", "f", "x", "a", "$",
    "1", "2.5", "\"s\"", "/re/", "+", "-", "*", "/", "%", "^", "!", "=", "+=", "==", "<", ">", "<=",
    "~", "!~", "&&", "||", "?", ":", "in", "if", "else", "while", "for", "do", "break", "continue",
    "next", "exit", "return", "delete", "getline", "print", "printf", "|", ">>", "++", "--", "length",
    "substr", "split", "sub", "NR", "NF", "FS", "local", "BEGINFILE", "ENDFILE", "a[1]", "x y",
    "func", "extern", "int", "\\\n", "#c\n", "@", "\"", "/",
};

// VEXC_FUZZ_ROUNDS raises the number of rounds for a longer local run.
int rounds() {
  const char* env = std::getenv("VEXC_FUZZ_ROUNDS");
  int n = env ? std::atoi(env) : 0;
  // An unset, unparsable, zero or negative value falls back to 1500 rounds per test.
  return n > 0 ? n : 1500;
}

void compile_and_check(const std::string& program) {
  std::vector<vexc::Source> sources{{"fuzz.awk", program, 0, 0}};
  auto t0 = std::chrono::steady_clock::now();
  vexc::CompileOutput out = vexc::compile(sources, {"fuzz", "a=1", "file"});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Checked after compile returns; this check, like the ones below, prints the program that failed
  // it.
  ASSERT_LT(seconds, 5.0) << program;
  if (out.errors.empty()) {
    ASSERT_FALSE(out.image.empty()) << program;
    std::string fault = ImageChecker(out.image).check();
    ASSERT_EQ(fault, "") << program;
  } else {
    ASSERT_TRUE(out.image.empty());
    // Every diagnostic is formatted too, so positions within mangled sources are exercised; the
    // text itself is discarded.
    for (const auto& d : out.errors) (void)vexc::format_diagnostic(d, sources);
  }
}

TEST(CompilerFuzz, SeedsCompileToValidImages) {
  for (const char* s : kSeeds) {
    std::vector<vexc::Source> sources{{"seed.awk", s, 0, 0}};
    vexc::CompileOutput out = vexc::compile(sources);
    // Seeds go through compile twice: here to require a clean compile, then through
    // compile_and_check for the time and image checks.
    EXPECT_TRUE(out.errors.empty()) << s << "\n" << (out.errors.empty() ? "" : out.errors[0].message);
    compile_and_check(s);
  }
}

TEST(CompilerFuzz, MutatedSources) {
  // A fixed seed makes every run mutate the same way, so a failing program recurs.
  std::mt19937 rng(12345);
  for (int round = 0, rounds_total = rounds(); round < rounds_total; ++round) {
    std::string p = kSeeds[rng() % std::size(kSeeds)];
    int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits && !p.empty(); ++e) {
      size_t at = rng() % p.size();
      // Edits: erase up to three bytes, insert an ASCII byte, overwrite with any byte value,
      // insert a vocabulary entry, or splice up to 20 bytes of another seed.
      switch (rng() % 5) {
        case 0: p.erase(at, 1 + rng() % 3); break;
        case 1: p.insert(at, 1, char(rng() % 128)); break;
        case 2: p[at] = char(rng() % 256); break;
        case 3: p.insert(at, kVocabulary[rng() % std::size(kVocabulary)]); break;
        default: {
          const char* other = kSeeds[rng() % std::size(kSeeds)];
          size_t len = std::strlen(other);
          size_t from = rng() % len;
          // min keeps the slice from running past the other seed's end.
          p.insert(at, std::string(other + from, std::min<size_t>(len - from, 1 + rng() % 20)));
        }
      }
    }
    compile_and_check(p);
    // A failed ASSERT inside compile_and_check leaves only that function, so the loop stops here
    // rather than compiling more programs after the first failure.
    if (HasFatalFailure()) return;
  }
}

TEST(CompilerFuzz, RandomTokenSequences) {
  std::mt19937 rng(777);
  for (int round = 0, rounds_total = rounds(); round < rounds_total; ++round) {
    std::string p;
    // 1 to 40 vocabulary entries separated by spaces.
    int n = 1 + int(rng() % 40);
    for (int i = 0; i < n; ++i) {
      p += kVocabulary[rng() % std::size(kVocabulary)];
      p += ' ';
    }
    compile_and_check(p);
    if (HasFatalFailure()) return;
  }
}

TEST(CompilerSpeed, FiveThousandLinesWellUnderASecond) {
  std::string p;
  int lines = 0;
  // The counter grows by 10 per function, so 500 functions are generated, each with one matching
  // rule.
  for (int f = 0; lines < 5000; ++f) {
    p += "function f" + std::to_string(f) + "(a, b,   i, s) {\n";
    p += "  for (i = 1; i <= a; i++) {\n    s = s substr(b, i, 1) \"-\" toupper($i)\n";
    p += "    if (s ~ /x+y/ || length(s) > 10) { t[i, f] = s; n++ } else delete t[i]\n  }\n";
    p += "  printf \"%s %d\\n\", s, n > \"out\"\n  return s\n}\n";
    p += "$1 == \"k" + std::to_string(f) + "\" { print f" + std::to_string(f) + "(NF, $0) }\n";
    lines += 10;
  }
  std::vector<vexc::Source> sources{{"big.awk", p, 0, 0}};
  auto t0 = std::chrono::steady_clock::now();
  vexc::CompileOutput out = vexc::compile(sources);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(out.errors.empty()) << out.errors[0].message;
  EXPECT_EQ(ImageChecker(out.image).check(), "");
  // Stored as a test property in gtest's XML output as well as printed.
  RecordProperty("compile_seconds", std::to_string(seconds));
  std::printf("5000-line program compiled in %.3f s (%zu image bytes)\n", seconds, out.image.size());
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(seconds, 0.25);
#else
  EXPECT_LT(seconds, 3.0);  // unoptimised or sanitised builds
#endif
}

}  // namespace
