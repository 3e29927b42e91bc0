// Win32 side of the console keyboard and screen: key events read from the
// console's input ("CONIN$"), the screen buffer ("CONOUT$") written and read
// cell by cell, the cursor, and the console title.
//
// Owns: the console handles, the input mode found when the keyboard was
// opened, and whether the cursor was hidden here.
#include <cstdio>
#include <cstring>
#include <vector>

#include <windows.h>

#include "platform/platform.h"
#include "platform/win32_common.h"

namespace {

// Device names opened on first use; os_console_use_device puts one path in both, and snprintf cuts
// a path at 255 characters.
char input_device[256] = "CONIN$";
char output_device[256] = "CONOUT$";
// INVALID_HANDLE_VALUE until opened; every function below checks for it and does nothing, or
// returns a default, while the handle is unset.
HANDLE input = INVALID_HANDLE_VALUE;
HANDLE screen = INVALID_HANDLE_VALUE;
// Set on the first open attempt, so a failed open is not retried until os_console_use_device
// clears them.
bool input_tried = false, screen_tried = false;
DWORD saved_mode = 0;
bool have_saved_mode = false;
// Volatile because os_console_restore_now reads these, and os_exit_now calls it, also from the
// console handler's own thread.
volatile LONG raw_active = 0;
volatile LONG cursor_hidden = 0;

// Shared read and write, so other handles on the same console stay usable.
HANDLE open_device(const char* name, DWORD access) {
  return CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Keys that alone make no key press for os_keyboard_next; their state shows in the flags of the
// next real key.
bool is_modifier_key(WORD vk) {
  return vk == VK_SHIFT || vk == VK_CONTROL || vk == VK_MENU || vk == VK_CAPITAL || vk == VK_NUMLOCK ||
         vk == VK_SCROLL || vk == VK_LWIN || vk == VK_RWIN;
}

// The top line of the window within the screen buffer, and the size.
bool window_of(int* top, int* left, int* rows, int* columns) {
  // Rows and columns count inclusive edges: a window with Top 100 and Bottom 124 gives 25 rows.
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (screen == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(screen, &info)) return false;
  *top = info.srWindow.Top;
  *left = info.srWindow.Left;
  *rows = info.srWindow.Bottom - info.srWindow.Top + 1;
  *columns = info.srWindow.Right - info.srWindow.Left + 1;
  return true;
}

}  // namespace

// The saved mode is forgotten too, so the next keyboard open reads the mode of the new device.
void os_console_use_device(const char* path) {
  std::snprintf(input_device, sizeof input_device, "%s", path);
  std::snprintf(output_device, sizeof output_device, "%s", path);
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  if (screen != INVALID_HANDLE_VALUE) CloseHandle(screen);
  input = screen = INVALID_HANDLE_VALUE;
  input_tried = screen_tried = false;
  have_saved_mode = false;
}

void os_console_title(const char* title) { SetConsoleTitleA(title); }

// ---------------------------------------------------------------------------
// Keyboard
// ---------------------------------------------------------------------------

bool os_keyboard_open() {
  if (input != INVALID_HANDLE_VALUE) return true;
  if (input_tried) return false;
  input_tried = true;
  HANDLE h = open_device(input_device, GENERIC_READ | GENERIC_WRITE);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD mode;
  // GetConsoleMode fails on a handle that is not console input, and that counts as no keyboard.
  if (!GetConsoleMode(h, &mode)) {
    CloseHandle(h);
    return false;
  }
  input = h;
  saved_mode = mode;
  have_saved_mode = true;
  return true;
}

void os_keyboard_mode(bool raw) {
  // Without a found mode there is nothing to go back to, so raw mode is never entered.
  if (input == INVALID_HANDLE_VALUE || !have_saved_mode) return;
  if (raw) {
    // Single keys without echo; Ctrl-C stays an event.
    DWORD mode = saved_mode & ~DWORD(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
    mode |= ENABLE_PROCESSED_INPUT;
    SetConsoleMode(input, mode);
    // Tells os_console_restore_now that the saved mode must be put back.
    raw_active = 1;
  } else {
    SetConsoleMode(input, saved_mode);
    raw_active = 0;
  }
}

// Returns 1 with a key, 0 when none waits and wait is false, -1 on failure; with consume false the
// key stays queued, so the next call sees it again.
int os_keyboard_next(OsKeyEvent* out, bool wait, bool consume, void (*interrupted)()) {
  if (input == INVALID_HANDLE_VALUE) return -1;
  for (;;) {
    INPUT_RECORD record;
    DWORD count = 0;
    if (!PeekConsoleInputA(input, &record, 1, &count)) return -1;
    if (count == 1) {
      const KEY_EVENT_RECORD& k = record.Event.KeyEvent;
      bool key_press = record.EventType == KEY_EVENT && k.bKeyDown && !is_modifier_key(k.wVirtualKeyCode);
      // Other records are always read away; left in the queue, the peek would return the same one
      // forever.
      if (!key_press || consume) ReadConsoleInputA(input, &record, 1, &count);
      if (!key_press) continue;  // key releases, mouse, focus and size events
      DWORD state = k.dwControlKeyState;
      out->virtual_key = k.wVirtualKeyCode;
      // Keys without a character, such as arrow keys, give 0 here; callers go by virtual_key.
      out->character = static_cast<uint8_t>(k.uChar.AsciiChar);
      out->alt = state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED);
      out->ctrl = state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED);
      out->shift = state & SHIFT_PRESSED;
      return 1;
    }
    if (!wait) return 0;
    // 50 ms slices, so that a pending console event is served while waiting; the handle also
    // signals for records the loop then discards.
    DWORD r = WaitForSingleObject(input, 50);
    if (r == WAIT_FAILED) return -1;
    if (win32_event_pending() && interrupted) interrupted();
  }
}

// Puts back the input mode and the cursor only when this file changed them, so the console is left
// usable at exit.
void os_console_restore_now() {
  if (raw_active && input != INVALID_HANDLE_VALUE) {
    SetConsoleMode(input, saved_mode);
    raw_active = 0;
  }
  if (cursor_hidden && screen != INVALID_HANDLE_VALUE) {
    CONSOLE_CURSOR_INFO info;
    if (GetConsoleCursorInfo(screen, &info)) {
      info.bVisible = TRUE;
      SetConsoleCursorInfo(screen, &info);
    }
    cursor_hidden = 0;
  }
}

// ---------------------------------------------------------------------------
// Screen
// ---------------------------------------------------------------------------

bool os_screen_open() {
  if (screen != INVALID_HANDLE_VALUE) return true;
  if (screen_tried) return false;
  screen_tried = true;
  HANDLE h = open_device(output_device, GENERIC_READ | GENERIC_WRITE);
  if (h == INVALID_HANDLE_VALUE) return false;
  CONSOLE_SCREEN_BUFFER_INFO info;
  // Fails when the device is not a screen buffer; the handle is closed and the screen counts as
  // absent.
  if (!GetConsoleScreenBufferInfo(h, &info)) {
    CloseHandle(h);
    return false;
  }
  screen = h;
  return true;
}

void os_screen_size(int* rows, int* columns) {
  int top, left;
  // A missing screen reads as 0 by 0.
  if (!window_of(&top, &left, rows, columns)) *rows = *columns = 0;
}

// Row and column count from the window's top-left cell; a start outside the window writes nothing.
void os_screen_write(int row, int column, const char* characters, const uint8_t* attributes, size_t n) {
  int top, left, rows, columns;
  if (!window_of(&top, &left, &rows, &columns) || row < 0 || column < 0 || row >= rows || column >= columns) return;
  // Not past the window's last cell.
  size_t room = size_t(rows - row) * size_t(columns) - size_t(column);
  // With 25 rows and 80 columns, a write at row 24, column 70 has room for 1*80-70 = 10 cells.
  if (n > room) n = room;
  COORD at = {SHORT(left + column), SHORT(top + row)};
  DWORD written;
  // The buffer may be wider than the window: write line by line.
  size_t done = 0;
  while (done < n) {
    // Cells up to the window's right edge: with left 0, columns 80 and at.X 70 that is 10; later
    // lines take the whole width.
    size_t line = size_t(columns - at.X + left);
    if (line > n - done) line = n - done;
    WriteConsoleOutputCharacterA(screen, characters + done, DWORD(line), at, &written);
    if (attributes) {
      // One attribute byte per cell, widened to the WORD the console takes.
      std::vector<WORD> words(attributes + done, attributes + done + line);
      WriteConsoleOutputAttribute(screen, words.data(), DWORD(line), at, &written);
    }
    done += line;
    // Later lines start at the window's left edge, not the buffer's column 0.
    at.X = SHORT(left);
    ++at.Y;
  }
}

// Returns the cells read; a short or failed read stops at the last whole line.
size_t os_screen_read(int row, int column, char* characters, uint8_t* attributes, size_t n) {
  int top, left, rows, columns;
  if (!window_of(&top, &left, &rows, &columns) || row < 0 || column < 0 || row >= rows || column >= columns)
    return 0;
  size_t room = size_t(rows - row) * size_t(columns) - size_t(column);
  if (n > room) n = room;
  COORD at = {SHORT(left + column), SHORT(top + row)};
  size_t done = 0;
  std::vector<WORD> words;
  while (done < n) {
    size_t line = size_t(columns - at.X + left);
    if (line > n - done) line = n - done;
    DWORD got = 0;
    if (!ReadConsoleOutputCharacterA(screen, characters + done, DWORD(line), at, &got) || got != line) break;
    if (attributes) {
      words.resize(line);
      if (!ReadConsoleOutputAttribute(screen, words.data(), DWORD(line), at, &got) || got != line) break;
      // Only the low byte of each attribute is kept.
      for (size_t k = 0; k < line; ++k) attributes[done + k] = uint8_t(words[k]);
    }
    done += line;
    at.X = SHORT(left);
    ++at.Y;
  }
  return done;
}

// Relative to the window: cursor Y 110 with Top 100 gives row 10; a cursor outside the window
// gives values outside its size.
void os_cursor_get(int* row, int* column) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (screen == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(screen, &info)) {
    *row = *column = 0;
    return;
  }
  *row = info.dwCursorPosition.Y - info.srWindow.Top;
  *column = info.dwCursorPosition.X - info.srWindow.Left;
}

void os_cursor_set(int row, int column) {
  int top, left, rows, columns;
  if (!window_of(&top, &left, &rows, &columns)) return;
  // Clamped into the window rather than refused.
  if (row < 0) row = 0;
  if (column < 0) column = 0;
  if (row >= rows) row = rows - 1;
  if (column >= columns) column = columns - 1;
  SetConsoleCursorPosition(screen, COORD{SHORT(left + column), SHORT(top + row)});
}

// Without a screen: size 25, visible.
void os_cursor_shape_get(int* size, bool* visible) {
  CONSOLE_CURSOR_INFO info;
  if (screen == INVALID_HANDLE_VALUE || !GetConsoleCursorInfo(screen, &info)) {
    *size = 25;
    *visible = true;
    return;
  }
  *size = int(info.dwSize);
  *visible = info.bVisible;
}

void os_cursor_shape_set(int size, bool visible) {
  if (screen == INVALID_HANDLE_VALUE) return;
  CONSOLE_CURSOR_INFO info;
  // The console takes a size from 1 to 100, a percentage of the cell.
  info.dwSize = DWORD(size < 1 ? 1 : size > 100 ? 100 : size);
  info.bVisible = visible;
  SetConsoleCursorInfo(screen, &info);
  // Remembered so that os_console_restore_now shows the cursor again.
  cursor_hidden = visible ? 0 : 1;
}
