// The print and printf statements: converting their operands in output
// context, writing through the target stream's buffer, and the stdout
// variable.
//
// Owns the plan of the last printf format (see PlainFormat).
#include <cstdint>
#include <cstring>

#include "core/report.h"
#include "image/image_format.h"
#include "input/fields.h"
#include "output/format.h"
#include "stream/stream.h"

namespace {

// Flushing standard output before standard error keeps the two in order
// when they reach the same place.
bool begin_output(Stream* s) {
  if (!s) return false;
  if ((s->flags & (STREAM_PERMANENT | STREAM_FLUSH_EACH)) == STREAM_PERMANENT && s->fd == 2)
    stream_flush(standard_stream(1));
  if (s->last_direction == 'w' && s->fd >= 0) return true;
  return stream_begin_write(s);
}

void write_value(Stream* s, const Cell* c) {
  switch (c->tag) {
    case TAG_STRING:
    case TAG_FIELD:
      stream_put(s, c->v.s->bytes, c->v.s->length);
      return;
    case TAG_INT: {
      char text[kNumberTextRoom];
      stream_put(s, text, format_int(text, c->v.i));
      return;
    }
    default: {
      String* text = to_string(c);
      stream_put(s, text->bytes, text->length);
      string_release(text);
    }
  }
}

void write_text(void* stream, const char* bytes, size_t length) {
  stream_put(static_cast<Stream*>(stream), bytes, length);
}

void write_string(Stream* s, const String* text) {
  if (text) stream_put(s, text->bytes, text->length);
}

// The last printf format, taken apart once when it holds only text and
// plain %s, %d and %i directives: a printf with that format and operands of
// the directives' own kinds (strings for %s, integers for %d) writes the
// pieces and operands straight to the stream, with the bytes the formatter
// would make.  Anything else goes through the formatter.
struct PlainFormat {
  static constexpr size_t kLongest = 64;
  static constexpr int kMostDirectives = 8;
  char text[kLongest];
  size_t length = SIZE_MAX;  // SIZE_MAX: no format seen yet
  bool plain = false;
  int directives = 0;
  char letters[kMostDirectives];
  // Text before directive k (k = directives: the text after the last one).
  uint8_t text_start[kMostDirectives + 1];
  uint8_t text_length[kMostDirectives + 1];
};
PlainFormat last_format;

void take_apart(const String* format) {
  PlainFormat& f = last_format;
  std::memcpy(f.text, format->bytes, format->length);
  f.length = format->length;
  f.plain = false;
  f.directives = 0;
  size_t start = 0;
  for (size_t i = 0; i < f.length; ++i) {
    if (f.text[i] != '%') continue;
    if (i + 1 == f.length || f.directives == PlainFormat::kMostDirectives) return;
    char letter = f.text[i + 1];
    if (letter != 's' && letter != 'd' && letter != 'i') return;
    f.text_start[f.directives] = uint8_t(start);
    f.text_length[f.directives] = uint8_t(i - start);
    f.letters[f.directives++] = letter;
    start = i + 2;
    ++i;
  }
  f.text_start[f.directives] = uint8_t(start);
  f.text_length[f.directives] = uint8_t(f.length - start);
  f.plain = true;
}

// Writes printf's output when the format is plain and the operands suit it;
// false (nothing written) otherwise.
bool printf_plain(Stream* s, const String* format, const Cell* args, int nargs) {
  PlainFormat& f = last_format;
  if (format->length > PlainFormat::kLongest) return false;
  size_t i = 0;  // formats are short: a byte loop beats a call
  if (f.length == format->length)
    while (i < f.length && f.text[i] == format->bytes[i]) ++i;
  if (i != format->length || f.length != format->length) take_apart(format);
  if (!f.plain || nargs != f.directives) return false;
  for (int k = 0; k < nargs; ++k) {
    int16_t tag = args[k].tag;
    if (f.letters[k] == 's' ? tag != TAG_STRING && tag != TAG_FIELD : tag != TAG_INT) return false;
  }
  for (int k = 0; k < nargs; ++k) {
    stream_put(s, f.text + f.text_start[k], f.text_length[k]);
    if (f.letters[k] == 's') {
      stream_put(s, args[k].v.s->bytes, args[k].v.s->length);
    } else {
      char digits[kNumberTextRoom];
      stream_put(s, digits, format_int(digits, args[k].v.i));
    }
  }
  stream_put(s, f.text + f.text_start[nargs], f.text_length[nargs]);
  return true;
}

}  // namespace

Stream* stdout_target() {
  static Stream* standard_output = standard_stream(1);
  if (global_count() <= imgfmt::G_stdout - imgfmt::kGlobalFirst) return standard_output;
  Cell* variable = global_cell(imgfmt::G_stdout);
  if (variable->tag == TAG_FILEID && variable->v.f == standard_output) return standard_output;
  Stream* s = stream_for_operation(variable, kModeStdoutVariable, "stdout", GATE_OPEN | GATE_DIRECTION);
  if (!s) {
    report('e', "can not write to file specified by stdout variable");
    return nullptr;
  }
  if (variable->tag != TAG_FILEID || variable->v.f != s) {
    Cell id;
    id.tag = TAG_FILEID;
    id.places = 0;
    id.v.bits = 0;
    id.v.f = s;
    cell_assign(variable, &id);
  }
  return s;
}

void print_values(Stream* s, const Cell* values, int count) {
  if (!begin_output(s)) return;
  output_context = true;
  if (count == 0) {
    write_string(s, record_text());
  } else {
    write_value(s, &values[0]);
    if (count > 1) {
      const String* ofs = special_string(imgfmt::SV_OFS);
      for (int i = 1; i < count; ++i) {
        write_string(s, ofs);
        write_value(s, &values[i]);
      }
    }
  }
  write_string(s, special_string(imgfmt::SV_ORS));
  output_context = false;
  stream_end_write(s);
}

void printf_values(Stream* s, const Cell* values, int count) {
  if (count < 1 || !begin_output(s)) return;
  const Cell* first = &values[0];
  if ((first->tag == TAG_STRING || first->tag == TAG_FIELD) &&
      printf_plain(s, first->v.s, values + 1, count - 1)) {
    stream_end_write(s);
    return;
  }
  output_context = true;
  String* format = to_string(&values[0]);
  format_awk_write(format, values + 1, count - 1, "printf", write_text, s);
  string_release(format);
  stream_end_write(s);
}
