// POSIX side of the console keyboard and screen: the terminal device in
// single-key mode, the escape sequences of keys decoded into the console's
// key events, and the screen drawn with VT/ANSI sequences.  A terminal cannot
// be read back, so a shadow copy of every cell written here answers reads.
//
// Owns: the console descriptor, the saved terminal mode, the bytes read but
// not yet consumed, the shadow screen and the cursor state.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

// Changed by os_console_use_device; snprintf there cuts longer paths to 255 characters.
char device[256] = "/dev/tty";
int console_fd = -1;
// After a failed open, open_console returns false at once until os_console_use_device clears this
// flag.
bool open_tried = false;

struct termios saved_mode;
bool have_saved_mode = false;
// volatile because os_console_restore_now reads these while running as an atexit handler.
volatile int raw_active = 0;
volatile int cursor_hidden = 0;

// Bytes read from the terminal but not yet decoded into key events. query_cursor also takes cursor
// reports out of it.
unsigned char input[256];
size_t input_length = 0;

// How long to wait for the rest of a key's escape sequence before the bytes on hand are decoded as
// they are.
constexpr int kEscapeWaitMs = 50;
constexpr int kCursorReplyWaitMs = 200;
// Caps each side, so the shadow never exceeds 1000 by 1000 cells, whatever size the terminal
// reports.
constexpr int kMaxScreenSide = 1000;

int shadow_rows = 0, shadow_columns = 0;
std::vector<char> shadow_characters;
std::vector<uint8_t> shadow_attributes;
int cursor_row = 0, cursor_column = 0;
int cursor_size = 25;
bool cursor_visible = true;

// Opens the device once and retries if a signal interrupts the open. O_NOCTTY stops it from
// becoming the controlling terminal. The current mode is saved so raw mode can be built from it
// and undone later. A restore is registered with atexit on each successful open.
bool open_console() {
  if (console_fd >= 0) return true;
  if (open_tried) return false;
  open_tried = true;
  int fd;
  do fd = ::open(device, O_RDWR | O_NOCTTY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  console_fd = fd;
  have_saved_mode = ::tcgetattr(fd, &saved_mode) == 0;
  std::atexit(os_console_restore_now);
  return true;
}

// Loops because write may accept only part of the bytes. An error other than EINTR drops the rest
// without reporting it.
void write_all(const char* bytes, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(console_fd, bytes + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += size_t(n);
  }
}

// Reads what is waiting (or, with a timeout, what arrives within it) into
// the input buffer.  Result: bytes added, 0 on timeout, -1 on error.
int fill_input(int timeout_ms, void (*interrupted)()) {
  // A full buffer returns 0, like a timeout, so callers decode from the bytes already held.
  if (input_length >= sizeof input) return 0;
  struct pollfd p = {console_fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0) {
      if (errno != EINTR) return -1;
      if (interrupted) interrupted();
      continue;
    }
    if (r == 0) return 0;
    ssize_t n = ::read(console_fd, input + input_length, sizeof input - input_length);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        if (interrupted) interrupted();
        continue;
      }
      return -1;
    }
    // A read of 0 bytes from a terminal that poll reported readable is end of file.
    if (n == 0) return -1;  // the terminal hung up
    input_length += size_t(n);
    return int(n);
  }
}

// n must not exceed input_length; the bytes that remain move to the front.
void consume_input(size_t n) {
  std::memmove(input, input + n, input_length - n);
  input_length -= n;
}

}  // namespace

void os_console_title(const char*) {}

void os_console_use_device(const char* path) {
  std::snprintf(device, sizeof device, "%s", path);
  if (console_fd >= 0) ::close(console_fd);
  console_fd = -1;
  open_tried = false;
  input_length = 0;
  shadow_rows = shadow_columns = 0;
  cursor_row = cursor_column = 0;
}

// The keyboard is usable only with a saved mode, because raw mode is derived from it and restored
// to it.
bool os_keyboard_open() { return open_console() && have_saved_mode; }

void os_keyboard_mode(bool raw) {
  if (console_fd < 0 || !have_saved_mode) return;
  if (!raw) {
    ::tcsetattr(console_fd, TCSANOW, &saved_mode);
    raw_active = 0;
    return;
  }
  struct termios mode = saved_mode;
  // With ICANON off, bytes arrive per key without line editing. IEXTEN off stops the terminal's
  // extended input processing, such as taking Ctrl-V for itself. ISIG stays on, so Ctrl-C still
  // raises a signal. ICRNL off lets Enter arrive as CR instead of LF.
  mode.c_lflag &= tcflag_t(~(ICANON | ECHO | IEXTEN));
  mode.c_iflag &= tcflag_t(~(ICRNL | INLCR | IXON));
  // read returns as soon as one byte is there. Waiting is done by poll in fill_input.
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  // Ctrl-C and Ctrl-\ stay the interrupt and break keys; Ctrl-Z is a key
  // like any other, not a request to stop the process.
  mode.c_cc[VSUSP] = _POSIX_VDISABLE;
  // Set before the mode changes, so a restore that runs from here on puts the saved mode back.
  raw_active = 1;
  ::tcsetattr(console_fd, TCSANOW, &mode);
}

// Returns 1 with an event, 0 when nothing is waiting and wait is false, and -1 with no console or
// on a read error or hang-up.
int os_keyboard_next(OsKeyEvent* out, bool wait, bool consume, void (*interrupted)()) {
  if (console_fd < 0) return -1;
  for (;;) {
    if (input_length > 0) {
      // A result of 0 means the bytes are not a complete key yet. Each further try waits up to
      // kEscapeWaitMs for more. Once a wait adds nothing, the third argument is true, and the loop
      // ends only when os_decode_key reports a length.
      size_t n = os_decode_key(input, input_length, false, out);
      while (n == 0) {
        int added = fill_input(kEscapeWaitMs, interrupted);
        n = os_decode_key(input, input_length, added <= 0, out);
      }
      // With consume false the bytes stay, so the next call returns the same event.
      if (consume) consume_input(n);
      return 1;
    }
    int added = fill_input(wait ? -1 : 0, interrupted);
    if (added < 0) return -1;
    // With wait true, poll blocks with timeout -1, so the loop goes on until a byte arrives or an
    // error occurs.
    if (added == 0 && !wait) return 0;
  }
}

// Clears each flag after acting on it, so a second call does nothing more. It uses plain write and
// tcsetattr, with no allocation.
void os_console_restore_now() {
  if (console_fd < 0) return;
  if (raw_active && have_saved_mode) {
    ::tcsetattr(console_fd, TCSANOW, &saved_mode);
    raw_active = 0;
  }
  if (cursor_hidden) {
    static const char show[] = "\x1b[?25h";
    ssize_t ignored = ::write(console_fd, show, sizeof show - 1);
    (void)ignored;
    cursor_hidden = 0;
  }
}

// ---------------------------------------------------------------------------
// Screen
// ---------------------------------------------------------------------------

namespace {

void screen_size(int* rows, int* columns) {
  struct winsize size {};
  int r = 0, c = 0;
  // If the ioctl fails or reports a zero side, for example when the device is not a terminal, 25
  // rows by 80 columns are used.
  if (::ioctl(console_fd, TIOCGWINSZ, &size) == 0) {
    r = size.ws_row;
    c = size.ws_col;
  }
  if (r <= 0) r = 25;
  if (c <= 0) c = 80;
  *rows = r < kMaxScreenSide ? r : kMaxScreenSide;
  *columns = c < kMaxScreenSide ? c : kMaxScreenSide;
}

// Fits the shadow to the window, keeping what overlaps.
void fit_shadow() {
  // Rebuilds only when the size changed. New cells are blanks with attribute 0x07. Going from
  // 24x80 to 30x100 keeps the old top-left 24x80 block.
  int rows, columns;
  screen_size(&rows, &columns);
  if (rows == shadow_rows && columns == shadow_columns) return;
  std::vector<char> characters(size_t(rows) * size_t(columns), ' ');
  std::vector<uint8_t> attributes(size_t(rows) * size_t(columns), 0x07);
  for (int r = 0; r < rows && r < shadow_rows; ++r)
    for (int c = 0; c < columns && c < shadow_columns; ++c) {
      characters[size_t(r) * size_t(columns) + size_t(c)] = shadow_characters[size_t(r) * size_t(shadow_columns) + size_t(c)];
      attributes[size_t(r) * size_t(columns) + size_t(c)] = shadow_attributes[size_t(r) * size_t(shadow_columns) + size_t(c)];
    }
  shadow_characters.swap(characters);
  shadow_attributes.swap(attributes);
  shadow_rows = rows;
  shadow_columns = columns;
}

// Console colour order (1 blue, 2 green, 4 red) to the terminal's (1 red,
// 2 green, 4 blue).
int terminal_colour(int c) { return ((c & 1) << 2) | (c & 2) | ((c & 4) >> 2); }

void append_attribute(std::string* out, uint8_t attribute) {
  // The low nibble is the foreground and the high nibble the background; bit 3 selects the bright
  // ranges 90 and 100. Attribute 0x1E gives fg 14 -> 90 + terminal_colour(6) = 93 and bg 1 -> 40 +
  // 4 = 44, so "\x1b[0;93;44m".
  int fg = attribute & 15, bg = (attribute >> 4) & 15;
  char text[32];
  std::snprintf(text, sizeof text, "\x1b[0;%d;%dm", (fg & 8 ? 90 : 30) + terminal_colour(fg & 7),
                (bg & 8 ? 100 : 40) + terminal_colour(bg & 7));
  *out += text;
}

void append_position(std::string* out, int row, int column) {
  char text[32];
  // Terminal coordinates count from 1, the console's from 0.
  std::snprintf(text, sizeof text, "\x1b[%d;%dH", row + 1, column + 1);
  *out += text;
}

// Asks the terminal where its cursor is; false when it does not answer.
bool query_cursor(int* row, int* column) {
  // Raw mode is switched on for the query, so the reply is not held back by line mode or echoed,
  // and then set back. The reply "ESC [ row ; col R" is looked for in the input buffer. Polling
  // runs in 20 ms steps, at most 10 rounds within kCursorReplyWaitMs.
  bool was_raw = raw_active;
  if (!was_raw) os_keyboard_mode(true);
  write_all("\x1b[6n", 4);
  bool found = false;
  for (int waited = 0; !found && waited < kCursorReplyWaitMs; waited += 20) {
    for (size_t i = 0; i + 1 < input_length && !found; ++i) {
      if (input[i] != 27 || input[i + 1] != '[') continue;
      size_t j = i + 2;
      int r = 0, c = 0;
      while (j < input_length && input[j] >= '0' && input[j] <= '9') r = r * 10 + (input[j++] - '0');
      if (j >= input_length || input[j] != ';') continue;
      ++j;
      while (j < input_length && input[j] >= '0' && input[j] <= '9') c = c * 10 + (input[j++] - '0');
      if (j >= input_length || input[j] != 'R') continue;
      *row = r - 1;
      *column = c - 1;
      // Removes only the reply, bytes i through j, so keystrokes typed before or after it stay in
      // order for os_keyboard_next.
      std::memmove(input + i, input + j + 1, input_length - j - 1);
      input_length -= j + 1 - i;
      found = true;
    }
    // A read error ends the wait early; a timeout just starts the next round.
    if (!found && fill_input(20, nullptr) < 0) break;
  }
  if (!was_raw) os_keyboard_mode(false);
  return found;
}

}  // namespace

bool os_screen_open() {
  if (!open_console()) return false;
  fit_shadow();
  return true;
}

void os_screen_size(int* rows, int* columns) {
  if (console_fd < 0) {
    *rows = *columns = 0;
    return;
  }
  fit_shadow();
  *rows = shadow_rows;
  *columns = shadow_columns;
}

void os_screen_write(int row, int column, const char* characters, const uint8_t* attributes, size_t n) {
  if (console_fd < 0) return;
  fit_shadow();
  int64_t total = int64_t(shadow_rows) * shadow_columns;
  // Cells are addressed as one index running row by row, so a write that passes the last column
  // goes on at column 0 of the next row.
  int64_t start = int64_t(row) * shadow_columns + column;
  if (row < 0 || column < 0 || column >= shadow_columns) return;
  // ESC 7 saves the terminal cursor and ESC 8 at the end restores it, so drawing leaves the cursor
  // where it was.
  std::string out = "\x1b" "7";
  int current = -1;
  int64_t previous = -2;
  for (size_t k = 0; k < n; ++k) {
    int64_t at = start + int64_t(k);
    // Stops at the end of the screen. A start row past the last row writes nothing at all.
    if (at >= total) break;
    // A null attributes array keeps each cell's current attribute.
    uint8_t attribute = attributes ? attributes[k] : shadow_attributes[size_t(at)];
    char c = characters[k];
    shadow_characters[size_t(at)] = c;
    shadow_attributes[size_t(at)] = attribute;
    // Repositions when a cell does not follow the one before, and at each row start, so wrapping
    // does not depend on the terminal. previous starts at -2 so the first cell always gets a
    // position.
    if (at != previous + 1 || at % shadow_columns == 0)
      append_position(&out, int(at / shadow_columns), int(at % shadow_columns));
    previous = at;
    if (attribute != current) {
      append_attribute(&out, attribute);
      current = attribute;
    }
    unsigned char u = (unsigned char)c;
    out += (u < 32 || u == 127) ? '?' : c;  // control bytes would move the cursor
  }
  // Nothing was drawn (n was 0 or the start was off screen), so no bytes are sent.
  if (previous < 0) return;
  out += "\x1b[0m\x1b" "8";
  write_all(out.data(), out.size());
}

size_t os_screen_read(int row, int column, char* characters, uint8_t* attributes, size_t n) {
  if (console_fd < 0) return 0;
  fit_shadow();
  if (row < 0 || column < 0 || column >= shadow_columns || row >= shadow_rows) return 0;
  size_t start = size_t(row) * size_t(shadow_columns) + size_t(column);
  size_t total = size_t(shadow_rows) * size_t(shadow_columns);
  // Stops at the end of the screen: on 25x80, row 24 column 70 with n 20 gives start 1990, total
  // 2000 and count 10.
  size_t count = n < total - start ? n : total - start;
  for (size_t k = 0; k < count; ++k) {
    if (characters) characters[k] = shadow_characters[start + k];
    if (attributes) attributes[k] = shadow_attributes[start + k];
  }
  return count;
}

// When the terminal does not answer, the last position set or read is returned.
void os_cursor_get(int* row, int* column) {
  if (console_fd >= 0) {
    int r, c;
    if (query_cursor(&r, &c)) {
      cursor_row = r;
      cursor_column = c;
    }
  }
  *row = cursor_row;
  *column = cursor_column;
}

void os_cursor_set(int row, int column) {
  if (console_fd < 0) return;
  if (row < 0) row = 0;
  if (column < 0) column = 0;
  // Remembered as the fallback for os_cursor_get.
  cursor_row = row;
  cursor_column = column;
  std::string out;
  append_position(&out, row, column);
  write_all(out.data(), out.size());
}

void os_cursor_shape_get(int* size, bool* visible) {
  *size = cursor_size;
  *visible = cursor_visible;
}

void os_cursor_shape_set(int size, bool visible) {
  if (console_fd < 0) return;
  // Sizes are clamped to 1..100. The caller's value is kept for os_cursor_shape_get, but the
  // terminal only shows two shapes.
  if (size < 1) size = 1;
  if (size > 100) size = 100;
  cursor_size = size;
  cursor_visible = visible;
  // Lets os_console_restore_now show the cursor again at exit.
  cursor_hidden = !visible;
  // Steady underline for small sizes, steady block for large ones.
  std::string out = size > 50 ? "\x1b[2 q" : "\x1b[4 q";
  out += visible ? "\x1b[?25h" : "\x1b[?25l";
  write_all(out.data(), out.size());
}
