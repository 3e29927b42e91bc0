// The print and printf statements: converting their operands in output
// context, writing through the target stream's buffer, and the stdout
// variable.
//
// Owns nothing beyond the statement in progress.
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
  output_context = true;
  String* format = to_string(&values[0]);
  format_awk_write(format, values + 1, count - 1, "printf", write_text, s);
  string_release(format);
  stream_end_write(s);
}
