// Pattern built-ins: match, the substitution engine behind sub, gsub, subs
// and gsubs with its three replacement modes, and regex.
//
// Owns: the substitution output buffer and the match offsets of a text
// replacement (both grown, never shrunk), so that a substitution allocates
// only its result string.
#include <cstring>

#include "builtins/builtins.h"
#include "core/characters.h"
#include "core/array.h"
#include "core/engine.h"
#include "core/report.h"
#include "image/loader.h"
#include "core/alloc.h"
#include "input/fields.h"
#include "regex/regex.h"

namespace {

constexpr int kRstart = 8011;
constexpr int kRlength = 8009;
constexpr uint64_t kStringLimit = 0x7FFFFFFF;

void set_global_int(int id, int32_t value) {
  Cell* c = global_cell(id);
  cell_release(c);
  set_int(c, value);
}

// ---------------------------------------------------------------------------
// Output buffer
// ---------------------------------------------------------------------------

char* out_bytes = nullptr;
size_t out_length = 0;
size_t out_capacity = 0;

void out_reserve(size_t more) {
  if (out_length + more <= out_capacity) return;
  size_t wanted = out_capacity ? out_capacity * 2 : 256;
  while (wanted < out_length + more) wanted *= 2;
  out_bytes = static_cast<char*>(reallocate(out_bytes, wanted));
  out_capacity = wanted;
}
void out_append(const char* bytes, size_t n) {
  if (n == 0) return;
  out_reserve(n);
  memcpy(out_bytes + out_length, bytes, n);
  out_length += n;
}
void out_byte(char c) { out_append(&c, 1); }

// ---------------------------------------------------------------------------
// Substitution engine
// ---------------------------------------------------------------------------

struct Replacement {
  const char* bytes;
  size_t length;
  int mode;
  bool dollars;  // $d names groups (mode 1, a pattern with groups, a $ present)
  int specials;  // counted & and $ bytes: each may insert up to the match
  bool dollar_escapable;  // backslashes before $ are reduced (classic rules)
  bool plain;    // mode 1 without \, & or a group's $d: the bytes as they are
};

// Appends the expansion of the replacement for the match [ms, me) of subject.
void expand(const Replacement& r, const char* subject, size_t ms, size_t me, const char* name) {
  const char* R = r.bytes;
  size_t n = r.length;
  if (r.mode == 0 || r.plain) {
    out_append(R, n);
    return;
  }
  if (r.mode != 1) {
    for (size_t i = 0; i < n; ++i) {
      if (R[i] == '&') {
        out_append(subject + ms, me - ms);
      } else if (R[i] == '\\') {
        if (++i < n) out_byte(R[i]);
      } else {
        out_byte(R[i]);
      }
    }
    return;
  }
  for (size_t i = 0; i < n;) {
    char c = R[i];
    if (c == '\\') {
      size_t run = 0;
      while (i + run < n && R[i + run] == '\\') ++run;
      size_t j = i + run;
      if (j < n && (R[j] == '&' || (R[j] == '$' && r.dollar_escapable))) {
        for (size_t k = 0; k < run / 2; ++k) out_byte('\\');
        if (run & 1) {
          out_byte(R[j]);
          i = j + 1;
        } else {
          i = j;
        }
      } else {
        for (size_t k = 0; k < run; ++k) out_byte('\\');
        i = j;
      }
      continue;
    }
    if (c == '&') {
      out_append(subject + ms, me - ms);
      ++i;
      continue;
    }
    if (c == '$' && r.dollars && i + 1 < n && R[i + 1] >= '0' && R[i + 1] <= '9') {
      int d = R[i + 1] - '0';
      MatchSpan g;
      if (d == 0) {
        out_append(subject + ms, me - ms);
      } else if (pattern_group_span(d, &g)) {
        if (g.start != kNoPosition) out_append(subject + g.start, g.end - g.start);
      } else {
        report('n', "%s replacement string contains invalid $%d ", name, d);
        out_append(R + i, 2);
      }
      i += 2;
      continue;
    }
    out_byte(c);
    ++i;
  }
}

// The first occurrence of needle (k bytes) in text at or after from.
bool find_text(const char* text, size_t n, const char* needle, size_t k, size_t from, MatchSpan* m) {
  if (k == 0) {
    m->start = m->end = from;
    return true;
  }
  if (from > n || n - from < k) return false;
  const char* end = text + n - k + 1;
  for (const char* at = text + from; at < end;) {
    const char* hit = text_find_byte(at, size_t(end - at), static_cast<unsigned char>(needle[0]), size_t(at - text));
    if (!hit) return false;
    if (k == 1 || memcmp(hit + 1, needle + 1, k - 1) == 0) {
      m->start = size_t(hit - text);
      m->end = m->start + k;
      return true;
    }
    at = hit + 1;
  }
  return false;
}

// Offsets of the matches of a text replacement (grown, never shrunk).
size_t* hits = nullptr;
size_t hit_capacity = 0;

// A text (k > 0 bytes) replaced by a plain replacement R: the matches found
// first, then the result built in one string of its exact length.  Null when
// the result would be too long (the general loop then reports it and
// replaces what fits); the subject itself when nothing matched.
String* replace_text(String* subject, const char* needle, size_t k, const char* R, size_t rn, bool global,
                     int* replaced) {
  const char* S = subject->bytes;
  size_t n = subject->length;
  size_t count = 0;
  auto make_room = [&count] {
    if (count == hit_capacity) {
      hit_capacity = hit_capacity ? 2 * hit_capacity : 64;
      hits = static_cast<size_t*>(reallocate(hits, hit_capacity * sizeof(size_t)));
    }
  };
  auto record_hit = [&](size_t at) {
    make_room();
    hits[count++] = at;
  };
  if (k == 1 && global) {
    // Every occurrence of one byte, block by block.
    size_t from = 0;
    for (;;) {
      make_room();
      size_t room = hit_capacity - count;
      size_t got = text_find_bytes(S + from, n - from, static_cast<unsigned char>(needle[0]), hits + count, room);
      for (size_t i = count; i < count + got; ++i) hits[i] += from;
      count += got;
      if (got < room) break;
      from = hits[count - 1] + 1;
    }
  } else if (k == 1) {
    const char* end = S + n;
    for (const char* at = S; at < end; ++at) {
      at = text_find_byte(at, size_t(end - at), static_cast<unsigned char>(needle[0]), size_t(at - S));
      if (!at) break;
      record_hit(size_t(at - S));
      if (!global) break;
    }
  } else {
    MatchSpan m;
    for (size_t from = 0; from <= n && find_text(S, n, needle, k, from, &m); from = m.end) {
      record_hit(m.start);
      if (!global) break;
    }
  }
  *replaced = int(count);
  if (count == 0) {
    string_retain(subject);
    return subject;
  }
  uint64_t total = uint64_t(n) - uint64_t(count) * k + uint64_t(count) * rn;
  if (total > kStringLimit) return nullptr;
  String* out = string_alloc(size_t(total));
  char* at = out->bytes;
  size_t copied = 0;
  for (size_t i = 0; i < count; ++i) {
    memcpy(at, S + copied, hits[i] - copied);
    at += hits[i] - copied;
    if (rn == 1)
      *at = R[0];
    else
      memcpy(at, R, rn);
    at += rn;
    copied = hits[i] + k;
  }
  memcpy(at, S + copied, n - copied);
  return out;
}

// Bytes of the character at offset p of S (n bytes), for stepping past an
// empty match: one byte unless the program counts characters.
size_t character_step(const char* S, size_t n, size_t p) {
  if (!character_semantics || p >= n) return 1;
  return character_bytes(reinterpret_cast<const unsigned char*>(S) + p, n - p);
}

// The general substitution: search by search, the output collected in the
// output buffer.  Returns the result (the subject itself when nothing was
// replaced).
String* substitute_loop(String* subject, const Replacement& r, Pattern* pattern, const char* literal,
                        size_t literal_length, int search_flags, bool global, const char* name, int* count) {
  const char* S = subject->bytes;
  size_t n = subject->length;
  out_length = 0;
  size_t p = 0;          // where the next search starts
  size_t copied = 0;     // bytes of S before this are in the output
  bool allow_empty = true;
  int replaced = 0;
  for (;;) {
    MatchSpan m;
    bool found = pattern ? pattern_search(pattern, S, n, p, search_flags, &m)
                         : find_text(S, n, literal, literal_length, p, &m);
    if (!found) break;
    if (m.start == m.end && m.start == p && !allow_empty) {
      if (p >= n) break;
      p += character_step(S, n, p);
      allow_empty = true;
      continue;
    }
    uint64_t bound = uint64_t(out_length) + (m.start - copied) + r.length +
                     uint64_t(r.specials) * (m.end - m.start) + (n - m.end);
    if (bound > kStringLimit) {
      report('w', "%s result string too long", name);
      break;
    }
    out_append(S + copied, m.start - copied);
    expand(r, S, m.start, m.end, name);
    copied = m.end;
    ++replaced;
    if (!global || m.end >= n) break;
    p = m.end;
    allow_empty = false;
    if (m.start == m.end) {
      p += character_step(S, n, p);  // the character after an empty match is kept
      allow_empty = true;
    }
  }
  out_append(S + copied, n - copied);
  *count = replaced;
  if (replaced == 0) {
    string_retain(subject);  // the same text: no copy
    return subject;
  }
  return string_new(out_bytes, out_length);
}

// The shared engine.  Exactly one of pattern and search_text is given.  The
// searches run over the original text throughout (the parts already replaced
// never take part in a later search), so ^ can match only at its start.
void substitute(int count, bool global, Pattern* pattern, String* search_text, const char* name) {
  String* replacement = to_string(builtin_arg(2));
  Cell* target = count >= 3 ? builtin_arg(3) : nullptr;
  int mode = count >= 4 ? to_int(builtin_arg(4)) : 1;

  Cell value;
  if (target) {
    read_through_reference(target, &value, false);
  } else {
    field_get(0, &value);
  }
  String* subject = to_string_consuming(&value);

  // Under POSIX rules $ is an ordinary byte of the replacement: "$1.00" is
  // that text, and a backslash before $ stays.
  bool classic = !posix_semantics;
  Replacement r{replacement->bytes, replacement->length, mode, false, 0, classic, false};
  int dollar_count = 0;
  bool backslash = false;
  for (size_t i = 0; i < r.length; ++i) {
    if (r.bytes[i] == '&' && mode != 0) ++r.specials;
    if (r.bytes[i] == '\\') backslash = true;
    if (classic && r.bytes[i] == '$' && mode == 1 && pattern && pattern_group_count(pattern) > 0)
      ++dollar_count;
  }
  r.specials += dollar_count;
  r.dollars = dollar_count > 0;
  r.plain = mode == 1 && !backslash && r.specials == 0;
  int search_flags = r.dollars ? PAT_TRACK_GROUPS : 0;
  // A pattern of plain bytes is searched for as text.
  const char* literal = search_text ? search_text->bytes : nullptr;
  size_t literal_length = search_text ? search_text->length : 0;
  if (pattern && !r.dollars && pattern_literal_text(pattern, &literal, &literal_length)) pattern = nullptr;
  int replaced = 0;
  String* made = nullptr;
  if (!pattern && literal_length > 0 && (mode == 0 || r.plain))
    made = replace_text(subject, literal, literal_length, r.bytes, r.length, global, &replaced);
  if (!made) made = substitute_loop(subject, r, pattern, literal, literal_length, search_flags, global, name, &replaced);

  Cell result;
  set_string(&result, made);
  if (target)
    write_through_reference(target, &result);
  else
    field_set(0, &result);
  string_release(subject);
  string_release(replacement);
  set_int(builtin_result(), replaced);
}

void substitute_pattern(int count, bool global, const char* name) {
  Pattern* pattern = pattern_from_cell(builtin_arg(1), name);
  if (!pattern) {
    set_int(builtin_result(), 0);
    return;
  }
  substitute(count, global, pattern, nullptr, name);
  pattern_release(pattern);
}

void substitute_text(int count, bool global, const char* name) {
  String* text = to_string(builtin_arg(1));
  substitute(count, global, nullptr, text, name);
  string_release(text);
}

void set_array_int(Cell* array_cell, uint32_t index, int32_t value) {
  Cell v;
  set_int(&v, value);
  array_set_index(array_cell->v.a, index, &v);
}

}  // namespace

void bi_sub(int count) { substitute_pattern(count, false, "sub"); }
void bi_gsub(int count) { substitute_pattern(count, true, "gsub"); }
void bi_subs(int count) { substitute_text(count, false, "subs"); }
void bi_gsubs(int count) { substitute_text(count, true, "gsubs"); }

void bi_match(int count) {
  String* s = to_string(builtin_arg(1));
  Cell* pattern_cell = builtin_arg(2);
  Cell* starts = count >= 4 && builtin_arg(4)->tag == TAG_ARRAY ? builtin_arg(4) : nullptr;
  Cell* lengths = count >= 5 && builtin_arg(5)->tag == TAG_ARRAY ? builtin_arg(5) : nullptr;
  int32_t rstart = 0, rlength = -1;
  size_t offset = 0;
  // An unset pattern finds nothing under the classic rules; POSIX AWK takes
  // it as the empty regular expression.
  bool searchable = pattern_cell->tag != TAG_UNINIT || posix_semantics;
  // Positions count characters when the program does.
  auto position = [&](size_t at) {
    return int32_t(character_semantics ? count_characters(s->bytes, at) : at);
  };
  if (count >= 3) {
    int32_t st = to_int(builtin_arg(3));
    size_t units = character_semantics ? count_characters(s->bytes, s->length) : s->length;
    if (st > 0 && uint32_t(st) > units) searchable = false;
    offset = st <= 0 ? 0 : size_t(st) - 1;
    if (character_semantics) offset = skip_characters(s->bytes, s->length, offset);
  }
  if (searchable) {
    Pattern* p = pattern_from_cell(pattern_cell, "match");
    MatchSpan m;
    if (p && pattern_search_anchored(p, s->bytes, s->length, offset, offset,
                                     starts ? PAT_TRACK_GROUPS : 0, &m)) {
      rstart = position(m.start) + 1;
      rlength = position(m.end) - (rstart - 1);
      if (starts) {
        array_clear(starts->v.a);
        set_array_int(starts, 0, rstart);
      }
      if (lengths) {
        array_clear(lengths->v.a);
        set_array_int(lengths, 0, rlength);
      }
      MatchSpan g;
      for (int k = 1; pattern_group_span(k, &g); ++k) {
        bool took_part = g.start != kNoPosition;
        if (starts) set_array_int(starts, uint32_t(k), took_part ? position(g.start) + 1 : 0);
        if (lengths) set_array_int(lengths, uint32_t(k), took_part ? position(g.end) - position(g.start) : 0);
      }
    }
    if (p) pattern_release(p);
  }
  set_global_int(kRstart, rstart);
  set_global_int(kRlength, rlength);
  string_release(s);
  set_int(builtin_result(), rstart);
}

void bi_regex(int count) {
  int flags = 0;
  bool quiet = false;
  bool letters = false;
  if (count >= 2) {
    String* options = to_string(builtin_arg(2));
    letters = options->length > 0;
    for (uint32_t i = 0; i < options->length; ++i) {
      switch (options->bytes[i]) {
        case 'c': quiet = true; break;
        case 'i': flags |= PAT_IGNORE_CASE; break;
        case 'p': flags |= PAT_TRACK_GROUPS; break;
        case 's': flags |= PAT_SHORTEST; break;
        default: report_bad_argument("regex"); break;
      }
    }
    string_release(options);
  }
  Cell* source = builtin_arg(1);
  Pattern* p = nullptr;
  switch (source->tag) {
    case TAG_STRING:
    case TAG_FIELD:
      p = quiet ? pattern_compile_quiet(source->v.s, flags) : pattern_compile(source->v.s, flags, "regex");
      break;
    case TAG_REGEX:
      p = source->v.re;
      pattern_retain(p);
      if (letters) report('n', "Can not add flags to previously compiled pattern");
      break;
    default:
      report_bad_argument("regex");
      break;
  }
  if (!p) return;
  Cell* result = builtin_result();
  result->tag = TAG_REGEX;
  result->places = 0;
  result->v.bits = 0;
  result->v.re = p;
}
