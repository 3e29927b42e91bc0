// Keyboard and screen built-ins: getkey and kbhit with the console's key
// codes and key names, and the scr_ functions that write and read cells of
// the console window and move and shape its cursor.
//
// Owns: nothing (the console state lives behind the platform layer).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "builtins/builtins.h"
#include "core/engine.h"
#include "core/report.h"
#include "core/signals.h"
#include "platform/platform.h"

namespace {

struct KeyName {
  uint16_t virtual_key;
  const char* name;
};
constexpr KeyName key_names[] = {
    {0x24, "HOME"}, {0x26, "UP"},  {0x21, "PGUP"}, {0x25, "LEFT"}, {0x27, "RIGHT"},
    {0x23, "END"},  {0x28, "DOWN"}, {0x22, "PGDN"}, {0x2D, "INS"},  {0x2E, "DEL"},
};

void serve_while_blocked() {
  if (signals_pending) signal_poll_blocked();
}

int key_code(const OsKeyEvent& e) { return e.virtual_key * 256 + e.character; }

// The key's name, or false for a key without one (a lone modifier).
bool key_name(const OsKeyEvent& e, std::string* out) {
  std::string prefix;
  if (e.alt) prefix += 'A';
  if (e.ctrl) prefix += 'C';
  if (e.shift && e.character == 0) prefix += 'S';
  if (!prefix.empty()) prefix += '-';
  unsigned c = e.character;
  if (c == 0) {
    unsigned vk = e.virtual_key;
    if (vk >= 112 && vk <= 127) {
      *out = prefix + "F" + std::to_string(vk - 111);
      return true;
    }
    for (const KeyName& k : key_names)
      if (k.virtual_key == vk) {
        *out = prefix + k.name;
        return true;
      }
    return false;
  }
  switch (c) {
    case 127: *out = "C-BS"; return true;
    case 27: *out = "ESC"; return true;
    case 28: *out = "C-\\"; return true;
    case 29: *out = "C-]"; return true;
    case 30: *out = "C-^"; return true;
    case 31: *out = "C-_"; return true;
    default: break;
  }
  if (c >= 32 || c == ' ' || c == '\t' || c == '\b' || c == '\r' || c == '\n' || c == '\f') {
    *out = prefix + char(c);
    return true;
  }
  *out = "C-";
  *out += char(c + 64);
  return true;
}

void set_text(Cell* c, const std::string& text) { set_string(c, string_new(text.data(), text.size())); }

void put_key(const OsKeyEvent& e, bool raw, const std::string& name) {
  if (raw) set_int(builtin_result(), key_code(e));
  else set_text(builtin_result(), name);
}

void store_int(Cell* target, int32_t value) {
  Cell c;
  set_int(&c, value);
  write_through_reference(target, &c);
}

std::string argument_text(int i) {
  String* s = to_string(builtin_arg(i));
  std::string text(s->bytes, s->length);
  string_release(s);
  return text;
}

}  // namespace

// getkey([raw]): the next key's name, or its code (virtual key x 256 +
// character) when raw is non-zero.  Keys without a name are skipped unless raw.
void bi_getkey(int count) {
  if (count >= 1 && builtin_arg(1)->tag != TAG_INT) internal_error(0x4400);
  bool raw = count >= 1 && builtin_arg(1)->v.i != 0;
  if (!os_keyboard_open()) report('f', "Could not open CONIN$ for keyboard input");
  os_keyboard_mode(true);
  for (;;) {
    OsKeyEvent e;
    if (os_keyboard_next(&e, true, true, serve_while_blocked) <= 0) {
      set_text(builtin_result(), "<error>");
      break;
    }
    std::string name;
    bool named = key_name(e, &name);
    if (raw || named) {
      put_key(e, raw, name);
      break;
    }
  }
  os_keyboard_mode(false);
}

// kbhit([raw]): the waiting key's name or code, left in the input for
// getkey; no result when no named key waits (or there is no keyboard).
void bi_kbhit(int count) {
  if (count >= 1 && builtin_arg(1)->tag != TAG_INT) internal_error(0x4401);
  bool raw = count >= 1 && builtin_arg(1)->v.i != 0;
  if (!os_keyboard_open()) return;
  os_keyboard_mode(true);
  for (;;) {
    OsKeyEvent e;
    if (os_keyboard_next(&e, false, false, serve_while_blocked) <= 0) break;
    std::string name;
    if (key_name(e, &name)) {
      put_key(e, raw, name);
      break;
    }
    os_keyboard_next(&e, false, true, nullptr);  // a key without a name is not waiting
  }
  os_keyboard_mode(false);
}

void bi_scr_gcp(int) {
  if (!os_screen_open()) return;
  int row, column;
  os_cursor_get(&row, &column);
  store_int(builtin_arg(1), row);
  store_int(builtin_arg(2), column);
}

void bi_scr_scp(int) {
  if (!os_screen_open()) return;
  os_cursor_set(to_int(builtin_arg(1)), to_int(builtin_arg(2)));
}

// scr_gcm(size, visible [, third]): the cursor size into the first variable,
// its visibility (1 or 0) into the second.
void bi_scr_gcm(int) {
  if (!os_screen_open()) return;
  int size;
  bool visible;
  os_cursor_shape_get(&size, &visible);
  store_int(builtin_arg(1), size);
  store_int(builtin_arg(2), visible ? 1 : 0);
}

// scr_scm(size, second [, visible]): two arguments show the cursor; a third
// shows it when non-zero and hides it when zero.
void bi_scr_scm(int count) {
  if (!os_screen_open()) return;
  bool visible = count < 3 || to_int(builtin_arg(3)) != 0;
  os_cursor_shape_set(to_int(builtin_arg(1)), visible);
}

void bi_scr_put(int count) {
  if (!os_screen_open()) return;
  std::string text = argument_text(1);
  int row = to_int(builtin_arg(2)), column = to_int(builtin_arg(3));
  if (count >= 4) {
    std::vector<uint8_t> attributes(text.size(), uint8_t(to_int(builtin_arg(4))));
    os_screen_write(row, column, text.data(), attributes.data(), text.size());
  } else {
    os_screen_write(row, column, text.data(), nullptr, text.size());
  }
}

void bi_scr_putcells(int) {
  if (!os_screen_open()) return;
  std::string cells = argument_text(1);
  size_t n = cells.size() / 2;
  std::vector<char> characters(n);
  std::vector<uint8_t> attributes(n);
  for (size_t k = 0; k < n; ++k) {
    characters[k] = cells[2 * k];
    attributes[k] = uint8_t(cells[2 * k + 1]);
  }
  os_screen_write(to_int(builtin_arg(2)), to_int(builtin_arg(3)), characters.data(), attributes.data(), n);
}

// scr_frame(title, left, top, right, bottom [, attribute]): a box of the
// frame characters with the title centred in its top line.
void bi_scr_frame(int count) {
  if (!os_screen_open()) return;
  std::string title = argument_text(1);
  int left = to_int(builtin_arg(2)), top = to_int(builtin_arg(3));
  int right = to_int(builtin_arg(4)), bottom = to_int(builtin_arg(5));
  int64_t width = int64_t(right) - left, height = int64_t(bottom) - top;
  if (width < 2 || width > 256 || height < 2 || height > 256) return;
  std::vector<uint8_t> attribute(size_t(width) + 1, uint8_t(count >= 6 ? to_int(builtin_arg(6)) : 0));
  const uint8_t* attributes = count >= 6 ? attribute.data() : nullptr;

  std::string line = "I" + std::string(size_t(width - 1), 'M') + "6";
  int64_t offset = (width - int64_t(title.size())) / 2;
  if (offset <= 1) offset = 1;
  for (size_t k = 0; k < title.size() && offset + int64_t(k) < width; ++k) line[size_t(offset) + k] = title[k];
  os_screen_write(top, left, line.data(), attributes, line.size());
  for (int row = top + 1; row < bottom; ++row) {
    os_screen_write(row, left, "5", attributes, 1);
    os_screen_write(row, right, "5", attributes, 1);
  }
  line = "H" + std::string(size_t(width - 1), 'M') + "7";
  os_screen_write(bottom, left, line.data(), attributes, line.size());
}

void bi_scr_end(int) {}
void bi_scr_refresh(int) {}

void bi_scr_getcells(int) {
  if (!os_screen_open()) return;
  int32_t count = to_int(builtin_arg(1));
  size_t n = count > 0 ? size_t(count) : 0;
  if (n > 1073741823) n = 1073741823;  // 2 x count stays within 2147483647
  int rows, columns;
  os_screen_size(&rows, &columns);
  size_t cells = size_t(rows) * size_t(columns);
  if (n > cells) n = cells;
  std::vector<char> characters(n);
  std::vector<uint8_t> attributes(n);
  n = os_screen_read(to_int(builtin_arg(2)), to_int(builtin_arg(3)), characters.data(), attributes.data(), n);
  String* s = string_alloc(2 * n);
  for (size_t k = 0; k < n; ++k) {
    s->bytes[2 * k] = characters[k];
    s->bytes[2 * k + 1] = char(attributes[k]);
  }
  set_string(builtin_result(), s);
}

void bi_scr_get(int) {
  if (!os_screen_open()) return;
  size_t n = uint16_t(to_int(builtin_arg(1)));
  std::vector<char> characters(n);
  n = os_screen_read(to_int(builtin_arg(2)), to_int(builtin_arg(3)), characters.data(), nullptr, n);
  set_string(builtin_result(), string_new(characters.data(), n));
}
