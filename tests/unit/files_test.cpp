// Tests of the file, directory and time built-ins through the built-in
// calling convention, each in a fresh temporary directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#endif

#include <cmath>
#include <cstring>
#include <ctime>

#include "builtin_call.h"
#include "builtins/builtins.h"
#include "core/array.h"
#include "core/engine.h"
#include "io_fixture.h"
#include "win32_compat.h"

namespace {

// Fixture for the file built-ins: each test also gets its own array, which the record-filling
// built-ins (timetab, stat, findfirst, findnext, dirlist, getdirlist) write into and element()
// reads back.
class Files : public IoTest {
 protected:
  void SetUp() override {
    IoTest::SetUp();
    // The array is made after the base setup and released before the base teardown, so the two are
    // undone in reverse order.
    a_ = array_new();
  }
  void TearDown() override {
    array_release(a_);
    IoTest::TearDown();
  }

  // When the tag is not an int the expectation already fails, and the value returned is only there
  // to let the caller's comparison run.
  static int32_t number(BuiltinHandler handler, std::vector<Arg> args) {
    Cell r = call(handler, std::move(args));
    EXPECT_EQ(r.tag, TAG_INT);
    return r.v.i;
  }
  // A time value: an int while it fits in 32 bits, else an exact float.
  static double seconds(BuiltinHandler handler, std::vector<Arg> args) {
    // Any int passes. A float passes only beyond the 32-bit range: 2038-01-19 03:14:08 is
    // 2147483648 seconds, one past the largest int, so it must arrive as a float.
    Cell r = call(handler, std::move(args));
    if (r.tag == TAG_INT) return r.v.i;
    EXPECT_EQ(r.tag, TAG_FLOAT);
    EXPECT_GT(std::fabs(r.v.d), 2147483647.0) << "a float for a time that fits in 32 bits";
    // The -1 for a wrong tag makes the caller's comparison fail as well.
    return r.tag == TAG_FLOAT ? r.v.d : -1;
  }
  static std::string text(BuiltinHandler handler, std::vector<Arg> args) {
    Cell r = call(handler, std::move(args));
    EXPECT_EQ(r.tag, TAG_STRING);
    std::string s = r.tag == TAG_STRING ? text_of(r.v.s) : "<none>";
    cell_release(&r);
    return s;
  }
  // A call's messages on standard error.
  template <typename F>
  static std::string messages(F f) {
    // gtest's internal capture redirects standard error until GetCapturedStderr returns it, so
    // calls to messages must not be nested.
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
  }
  // Values are turned to text, so numeric elements compare as strings such as "1970", and an
  // absent key reads as "<missing>".
  std::string element(const char* key) {
    HashSlot* slot = array_find_text(a_, key, std::strlen(key), false);
    if (!slot) return "<missing>";
    String* s = to_string(&slot->value);
    std::string out = text_of(s);
    string_release(s);
    return out;
  }

  // Owned by the fixture: created in SetUp and released in TearDown.
  Array* a_;
};

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------

TEST_F(Files, TimeFromDate) {
  // 1970 to 1980 is 3650 days plus the leap days of 1972 and 1976, 3652 × 86400 = 315532800.
  EXPECT_EQ(number(bi_time, {1980, 1, 1}), 315532800);
  // Missing month and day default to 1.
  EXPECT_EQ(number(bi_time, {1980}), 315532800);
  // 2000 is a leap year, so 28 February to 1 March spans two days.
  EXPECT_EQ(number(bi_time, {2000, 3, 1}) - number(bi_time, {2000, 2, 28}), 2 * 86400);
  // 2100 is not a leap year, so the span is one day. These values exceed 32 bits, so seconds() is
  // needed.
  EXPECT_EQ(seconds(bi_time, {2100, 3, 1}) - seconds(bi_time, {2100, 2, 28}), 86400);
  // Past 2038 the values go on growing, exactly.
  EXPECT_EQ(seconds(bi_time, {2038, 1, 19, 3, 14, 8}), 2147483648.0);
  // The last second the range allows: the end of 2100.
  EXPECT_EQ(seconds(bi_time, {2100, 12, 31, 23, 59, 59}), 4133980799.0);
  // The result equals the plain epoch count for this date, so the date fields are not shifted by
  // the local offset.
  EXPECT_EQ(number(bi_time, {2001, 9, 9, 1, 46, 40}), 1000000000);
  // A negative day gives 0.
  EXPECT_EQ(number(bi_time, {2024, 2, -1}), 0);
  // Years below 1980 give 0 and a message naming the allowed range.
  std::string err = messages([] { EXPECT_EQ(number(bi_time, {1979, 12, 31}), 0); });
  EXPECT_NE(err.find("Time() function year must be in range 1980 - 2100"), std::string::npos);
  err = messages([] { EXPECT_EQ(number(bi_time, {1990, 13, 1}), 0); });
  EXPECT_NE(err.find("Time() function month must be in range 1 - 12"), std::string::npos);
  // Now, in local seconds.
  time_t now = std::time(nullptr);
  // The current time is expected as UTC seconds plus the local offset. Two seconds of slack cover
  // the clock ticking between the two reads.
  int64_t expect = int64_t(now) + utc_offset(now);
  EXPECT_LE(std::abs(int64_t(seconds(bi_time, {})) - expect), 2);
}

TEST_F(Files, CtimeAndTimetab) {
  // Zero is the only value shown to give empty text: -1 still formats, as the last second of 1969.
  EXPECT_EQ(text(bi_ctime, {0}), "");
  // 259200 is three days, which lands on Sunday 4 January 1970.
  EXPECT_EQ(text(bi_ctime, {259200}), "Sun Jan 04 00:00:00 1970");
  EXPECT_EQ(text(bi_ctime, {1000000000}), "Sun Sep 09 01:46:40 2001");
  // Values past 32 bits are accepted as floats and format exactly.
  EXPECT_EQ(text(bi_ctime, {seconds(bi_time, {2100, 12, 31, 23, 59, 59})}), "Fri Dec 31 23:59:59 2100");
  EXPECT_EQ(text(bi_ctime, {2147483648.0}), "Tue Jan 19 03:14:08 2038");
  EXPECT_EQ(text(bi_ctime, {-1}), "Wed Dec 31 23:59:59 1969");
  // A value far beyond any representable date gives empty text.
  EXPECT_EQ(text(bi_ctime, {1e300}), "");
  EXPECT_EQ(text(bi_ctime, {number(bi_time, {2000, 2, 29, 12})}), "Tue Feb 29 12:00:00 2000");

  // From 0, 1 January 1970 was a Thursday and WEEKDAY reads 5, so Sunday counts as 1, as the
  // second call confirms.
  call(bi_timetab, {Arg(a_), 0});
  EXPECT_EQ(element("YEAR"), "1970");
  EXPECT_EQ(element("MONTH"), "1");
  EXPECT_EQ(element("DAY"), "1");
  EXPECT_EQ(element("WEEKDAY"), "5");
  EXPECT_EQ(element("YEARDAY"), "1");
  // Eight elements: YEAR, MONTH, DAY, HOUR, MIN, SEC, WEEKDAY and YEARDAY.
  EXPECT_EQ(a_->count, 8u);
  // The same array is refilled. YEARDAY reaches 366 because 2000 is a leap year.
  call(bi_timetab, {Arg(a_), number(bi_time, {2000, 12, 31, 23, 58, 57})});
  EXPECT_EQ(element("YEAR"), "2000");
  EXPECT_EQ(element("MONTH"), "12");
  EXPECT_EQ(element("DAY"), "31");
  EXPECT_EQ(element("HOUR"), "23");
  EXPECT_EQ(element("MIN"), "58");
  EXPECT_EQ(element("SEC"), "57");
  EXPECT_EQ(element("YEARDAY"), "366");
  EXPECT_EQ(element("WEEKDAY"), "1");  // a Sunday
}

// ---------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------

TEST_F(Files, OpenWriteSeekRead) {
  Cell f = call(bi_fopen, {"data.bin", "w+b"});
  ASSERT_EQ(f.tag, TAG_FILEID);
  ASSERT_NE(f.v.f, nullptr);
  // The embedded NUL is written too: the length comes from the string, 7 bytes, not from the first
  // NUL.
  EXPECT_EQ(number(bi_fwrite, {std::string("ab\0cdef", 7), Arg(f)}), 7);
  EXPECT_EQ(number(bi_ftell, {Arg(f)}), 7);
  // With no origin the offset counts from the start, and success returns 1.
  EXPECT_EQ(number(bi_fseek, {Arg(f), 2}), 1);
  // Reading 3 bytes from offset 2 returns "\0cd" and leaves the position at 5.
  EXPECT_EQ(text(bi_fread, {3, Arg(f)}), std::string("\0cd", 3));
  EXPECT_EQ(number(bi_ftell, {Arg(f)}), 5);
  EXPECT_EQ(number(bi_feof, {Arg(f)}), -1);  // read and write: refused
  // Origin 2 is the end: -1 lands on the last byte, "f".
  EXPECT_EQ(number(bi_fseek, {Arg(f), -1, 2}), 1);
  // A request longer than the rest returns only what is left.
  EXPECT_EQ(text(bi_fread, {100, Arg(f)}), "f");
  // Origin 1 is the current position. Moving 100 bytes back from 7 would go before the start, so
  // the seek returns 0.
  EXPECT_EQ(number(bi_fseek, {Arg(f), -100, 1}), 0);
  // Descriptors 0 to 2 are the standard streams, so a newly opened file gets 3 or more.
  EXPECT_GE(number(bi_fileno, {Arg(f)}), 3);
  call(bi_fflush, {Arg(f), 1});
  // After the flush, the disk holds all 7 bytes, including the NUL.
  EXPECT_EQ(read_file("data.bin"), std::string("ab\0cdef", 7));
  // Already open: a fileid of no stream.
  std::string err = messages([] {
    Cell again = call(bi_fopen, {"data.bin", "r"});
    EXPECT_EQ(again.tag, TAG_FILEID);
    EXPECT_EQ(again.v.f, nullptr);
  });
  // The message names the file that is already open.
  EXPECT_NE(err.find("fopen: file data.bin already open"), std::string::npos) << err;
  call(bi_close, {Arg(f)});
  // After close, the cell still exists but fileno gives -1 until the cell is released.
  EXPECT_EQ(number(bi_fileno, {Arg(f)}), -1);
  cell_release(&f);

  // A read-only stream: feof reads ahead without consuming.
  write_file("in.txt", "xy");
  f = call(bi_fopen, {"in.txt", "r"});
  // On a read-only stream feof looks one byte ahead: it stays 0 until the last byte has been read,
  // then reports 1.
  EXPECT_EQ(number(bi_feof, {Arg(f)}), 0);
  EXPECT_EQ(text(bi_fread, {1, Arg(f)}), "x");
  EXPECT_EQ(number(bi_feof, {Arg(f)}), 0);
  EXPECT_EQ(text(bi_fread, {1, Arg(f)}), "y");
  EXPECT_EQ(number(bi_feof, {Arg(f)}), 1);
  EXPECT_EQ(number(bi_ferror, {Arg(f)}), 0);
  // Passing 1 sets the error flag and returns it. While the flag is set, feof refuses with -1.
  // Passing 0 brings ferror back to 0.
  EXPECT_EQ(number(bi_ferror, {Arg(f), 1}), 1);
  EXPECT_EQ(number(bi_feof, {Arg(f)}), -1);
  EXPECT_EQ(number(bi_ferror, {Arg(f), 0}), 0);
  call(bi_close, {Arg(f)});
  cell_release(&f);

  // "-" is an ordinary file name for fopen.
  f = call(bi_fopen, {"-", "w"});
  ASSERT_NE(f.v.f, nullptr);
  EXPECT_EQ(number(bi_fwrite, {"dash", Arg(f)}), 4);
  call(bi_close, {Arg(f)});
  cell_release(&f);
  // The file really is named "-" on disk; it is not standard output.
  EXPECT_EQ(read_file("-"), "dash");

  // A missing file gives a fileid of no stream and no message.
  err = messages([] {
    Cell none = call(bi_fopen, {"missing", "r"});
    EXPECT_EQ(none.tag, TAG_FILEID);
    EXPECT_EQ(none.v.f, nullptr);
    // ftell on a stream-less fileid gives -1.
    EXPECT_EQ(number(bi_ftell, {Arg(none)}), -1);
  });
  // The failed open writes nothing at all that mentions fopen.
  EXPECT_EQ(err.find("fopen"), std::string::npos) << err;
}

TEST_F(Files, ModeTexts) {
  // Refused: two access letters, both b and t, unknown letters, an empty mode, and "+" before the
  // access letter. Each gives no stream and a message.
  for (const char* bad : {"rw", "rbt", "x", "", "r+q", "rd", "rdx", "+r"}) {
    std::string err = messages([bad] {
      Cell f = call(bi_fopen, {"m.txt", bad});
      EXPECT_EQ(f.v.f, nullptr) << bad;
    });
    EXPECT_NE(err.find("invalid fopen argument"), std::string::npos) << bad << ": " << err;
  }
  // Accepted: extra letters such as d, n, t, f and e after a valid access part.
  for (const char* good : {"r+b", "wdn", "atf", "w+edr"}) {
    // The file is recreated before every mode, so the exclusive "e" always meets an existing file
    // and gets no stream.
    write_file("m.txt", "");
    Cell f = call(bi_fopen, {"m.txt", good});
    if (std::strchr(good, 'e')) {
      EXPECT_EQ(f.v.f, nullptr) << good;  // exclusive: the file exists
    } else {
      EXPECT_NE(f.v.f, nullptr) << good;
      call(bi_close, {Arg(f)});
    }
    cell_release(&f);
  }
}

TEST_F(Files, FreadMessagesAndWriteOnly) {
  write_file("r.txt", "hello");
  // fread also takes a file name. A length of -1 is truncated to the int32 maximum with a message,
  // so the whole five-byte file is returned.
  std::string err = messages([] { EXPECT_EQ(text(bi_fread, {-1, "r.txt"}), "hello"); });
  EXPECT_NE(err.find("fread: requested length truncated to 2147483647"), std::string::npos) << err;
  Cell f = call(bi_fopen, {"w.txt", "w"});
  // A write-only stream reports end of file as 1 straight away.
  EXPECT_EQ(number(bi_feof, {Arg(f)}), 1);
  err = messages([&f] { EXPECT_EQ(text(bi_fread, {3, Arg(f)}), ""); });
  EXPECT_NE(err.find("fread: file \"w.txt\" is open for writing only"), std::string::npos) << err;
  // Writing by name goes through the same entry.
  EXPECT_EQ(number(bi_fwrite, {"abc", "w.txt"}), 3);
  call(bi_close, {Arg(f)});
  cell_release(&f);
  // Once the entry is closed, the file holds exactly the three bytes written by name.
  EXPECT_EQ(read_file("w.txt"), "abc");
}

TEST_F(Files, FdopenAndLocks) {
  // The descriptor is made with a plain open so that fdopen has a descriptor to wrap.
  int fd = ::open("fd.txt", O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  Cell f = call(bi_fdopen, {fd, "r+"});
  ASSERT_EQ(f.tag, TAG_FILEID);
  ASSERT_NE(f.v.f, nullptr);
  // Entries from fdopen carry this fixed name rather than a path.
  EXPECT_EQ(text_of(f.v.f->name), "fdopen file");
  // With the second argument 1, fileno returns the wrapped descriptor itself.
  EXPECT_EQ(number(bi_fileno, {Arg(f), 1}), fd);
  EXPECT_EQ(number(bi_fwrite, {"0123456789", Arg(f)}), 10);
  // Locks 4 bytes from offset 2, bytes 2 to 5, so the probe at byte 3 below falls inside the
  // range.
  EXPECT_EQ(number(bi_flock, {Arg(f), 2, 4}), 1);

#ifdef _WIN32
  // Windows locks belong to a handle: another handle, even of this process,
  // finds the range locked and does not wait.
  HANDLE other = CreateFileA("fd.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  OVERLAPPED at = {};
  at.Offset = 3;
  // The fail-immediately flag makes a held lock show as 'n' instead of blocking.
  char seen = LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) ? 'y' : 'n';
  CloseHandle(other);
#else
  // Another process finds the range locked and does not wait with "n".
  int ready[2];
  // The pipe carries the child's one-byte result back to the parent.
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    // fcntl record locks belong to a process, so the probe must run in a child: the same process
    // would be granted the lock. F_SETLK fails at once instead of waiting.
    int cfd = ::open("fd.txt", O_RDWR);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 3;
    lock.l_len = 1;
    char result = fcntl(cfd, F_SETLK, &lock) == 0 ? 'y' : 'n';
    if (write(ready[1], &result, 1) != 1) _exit(2);
    // _exit skips atexit handlers and stdio flushing, so the child does not run the parent's test
    // machinery on the way out.
    _exit(0);
  }
  char seen = 0;
  // The read blocks until the child has written, so the result is never read early. waitpid then
  // reaps the child.
  ASSERT_EQ(read(ready[0], &seen, 1), 1);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
#endif
  EXPECT_EQ(seen, 'n');
  // The same offset and length release the lock.
  EXPECT_EQ(number(bi_funlock, {Arg(f), 2, 4}), 1);
  // An unknown mode text gives a message, but the call still returns 1.
  std::string err = messages([&f] { EXPECT_EQ(number(bi_flock, {Arg(f), 0, 1, "sq"}), 1); });
  EXPECT_NE(err.find("invalid flock mode"), std::string::npos) << err;
  // A negative offset gives 0.
  EXPECT_EQ(number(bi_flock, {Arg(f), -1, 1}), 0);
  call(bi_close, {Arg(f)});
  cell_release(&f);
  // Locking and unlocking left the ten bytes unchanged.
  EXPECT_EQ(read_file("fd.txt"), "0123456789");

  // A descriptor that is not open, or open the other way, gives nothing.
  EXPECT_EQ(call(bi_fdopen, {999, "r"}).tag, TAG_UNINIT);
  int ro = ::open("fd.txt", O_RDONLY);
  // A read-only descriptor asked for "w" likewise gives an uninitialised result.
  EXPECT_EQ(call(bi_fdopen, {ro, "w"}).tag, TAG_UNINIT);
  ::close(ro);
  // The standard descriptors survive closing an entry made on them.
  f = call(bi_fdopen, {1, "w"});
  ASSERT_NE(f.v.f, nullptr);
  // The entry on descriptor 1 reports a different number, and closing it leaves descriptor 1 open,
  // as the last check shows.
  EXPECT_NE(number(bi_fileno, {Arg(f)}), 1);
  call(bi_close, {Arg(f)});
  cell_release(&f);
  EXPECT_TRUE(descriptor_open(1));
}

TEST_F(Files, Chsize) {
  write_file("c.txt", "0123456789");
  // chsize by name cuts "0123456789" to 4 bytes and returns 1.
  EXPECT_EQ(number(bi_chsize, {"c.txt", 4}), 1);
  EXPECT_EQ(read_file("c.txt"), "0123");
  EXPECT_EQ(number(bi_chsize, {"nosuch", 4}), 0);
  // A negative size gives an uninitialised result and leaves the file as it was.
  EXPECT_EQ(call(bi_chsize, {"c.txt", -1}).tag, TAG_UNINIT);
  EXPECT_EQ(read_file("c.txt"), "0123");
  // Pending output is flushed before the file is cut.
  Cell f = call(bi_fopen, {"c.txt", "a"});
  EXPECT_EQ(number(bi_fwrite, {"4567", Arg(f)}), 4);
  EXPECT_EQ(number(bi_chsize, {Arg(f), 6}), 1);
  call(bi_close, {Arg(f)});
  cell_release(&f);
  // The four appended bytes were flushed before the cut: "0123" plus "4567" is 8 bytes, and
  // cutting to 6 leaves "012345".
  EXPECT_EQ(read_file("c.txt"), "012345");
  f = call(bi_fopen, {"c.txt", "r"});
  // While the file is open read-only, resizing it by name fails with this message and returns 0.
  std::string err = messages([] { EXPECT_EQ(number(bi_chsize, {"c.txt", 1}), 0); });
  EXPECT_NE(err.find("chsize failed: file c.txt is open for reading only (close it first!)"),
            std::string::npos)
      << err;
  call(bi_close, {Arg(f)});
  cell_release(&f);
  // A bare number is neither a name nor a fileid, so the result is uninitialised and a message is
  // written.
  err = messages([] { EXPECT_EQ(call(bi_chsize, {5, 1}).tag, TAG_UNINIT); });
  EXPECT_NE(err.find("inappropriate chsize argument"), std::string::npos) << err;
}

// ---------------------------------------------------------------------------
// Files by name
// ---------------------------------------------------------------------------

TEST_F(Files, StatRecord) {
  EXPECT_EQ(number(bi_stat, {"missing", Arg(a_)}), 0);
  // A failed stat leaves the array with no elements.
  EXPECT_EQ(a_->count, 0u);
  write_file("s.txt", "12345");
  ::chmod("s.txt", 0640);
  struct stat st;
  ASSERT_EQ(::stat("s.txt", &st), 0);
  EXPECT_EQ(number(bi_stat, {"s.txt", Arg(a_)}), 1);
  // A successful stat fills 11 elements.
  EXPECT_EQ(a_->count, 11u);
  EXPECT_EQ(element("SIZE"), "5");
  // MODE, INODE and UID keep only their low 16 bits. MTIME is local seconds truncated to int32.
  EXPECT_EQ(element("MODE"), std::to_string(st.st_mode & 0xFFFF));
  EXPECT_EQ(element("NLINK"), "1");
  EXPECT_EQ(element("INODE"), std::to_string(st.st_ino & 0xFFFF));
  EXPECT_EQ(element("UID"), std::to_string(st.st_uid & 0xFFFF));
  EXPECT_EQ(element("MTIME"), std::to_string(int32_t(st.st_mtime + utc_offset(st.st_mtime))));
  // Read-only and hidden: the attributes above the status mode.
  write_file(".h", "");
  ::chmod(".h", 0444);
  ASSERT_EQ(::stat(".h", &st), 0);
  EXPECT_EQ(number(bi_stat, {".h", Arg(a_)}), 1);
  // Read-only plus hidden (a leading dot) sets 0x03 at bit 16. For a regular file with mode
  // 0100444 (33060), that gives 196608 + 33060 = 229668.
  EXPECT_EQ(element("MODE"), std::to_string((0x03 << 16) + (st.st_mode & 0xFFFF)));
  // An open file by its fileid.
  Cell f = call(bi_fopen, {"s.txt", "r"});
  // stat also takes an open fileid.
  EXPECT_EQ(number(bi_stat, {Arg(f), Arg(a_)}), 1);
  EXPECT_EQ(element("SIZE"), "5");
  call(bi_close, {Arg(f)});
  // On a closed fileid stat returns 0 and empties the array that the previous call had filled.
  EXPECT_EQ(number(bi_stat, {Arg(f), Arg(a_)}), 0);
  EXPECT_EQ(a_->count, 0u);
  cell_release(&f);
}

#ifdef _WIN32
// The Windows meaning of chmod: the write bits decide the read-only
// attribute, the other permission bits have no counterpart.
TEST_F(Files, ChmodModes) {
  write_file("p.txt", "");
  auto read_only = [] { return (GetFileAttributesA("p.txt") & FILE_ATTRIBUTE_READONLY) != 0; };
  // before is the read-only attribute set first, after the one expected once chmod has run. text,
  // when set, replaces bits.
  struct Case {
    int bits;
    const char* text;  // a symbolic mode instead of the bits
    bool before, after;
  } cases[] = {
      {0444, nullptr, false, true}, {0200, nullptr, true, false}, {0555, nullptr, false, true},
      {0002, nullptr, true, false}, {0, "a-w", false, true},      {0, "u+w", true, false},
      {0, "go+r", false, false},    {0, "=r", false, true},       {0, "A+W", true, false},
      {0, "u+h", false, false},
  };
  for (const Case& c : cases) {
    // The attribute is reset for each case, so no case depends on the one before it.
    SetFileAttributesA("p.txt", c.before ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(number(bi_chmod, {"p.txt", c.text ? Arg(c.text) : Arg(c.bits)}), 1) << c.bits << " " << (c.text ? c.text : "");
    EXPECT_EQ(read_only(), c.after) << c.bits << " " << (c.text ? c.text : "");
  }
  SetFileAttributesA("p.txt", FILE_ATTRIBUTE_NORMAL);
  // An unknown letter gives an uninitialised result and leaves the attribute untouched.
  std::string err = messages([&] { EXPECT_EQ(call(bi_chmod, {"p.txt", "u+q"}).tag, TAG_UNINIT); });
  EXPECT_NE(err.find("Invalid chmod mode"), std::string::npos) << err;
  EXPECT_FALSE(read_only());
  EXPECT_EQ(number(bi_chmod, {"missing", 0600}), 0);
}
#else
TEST_F(Files, ChmodModes) {
  write_file("p.txt", "");
  // Only the permission and special bits are compared; the file type is masked off.
  auto mode = [] {
    struct stat st;
    ::stat("p.txt", &st);
    return int(st.st_mode & 07777);
  };
  EXPECT_EQ(number(bi_chmod, {"p.txt", 0640}), 1);
  EXPECT_EQ(mode(), 0640);
  struct Case {
    const char* text;
    int from, expect;
  };
  // "o=r" replaces only the others' bits: 0607 becomes 0604. "u=rw,g=r" on 0777 gives 0647, with
  // others kept. "-w" with no who applies to everyone. "a+r-w" chains operators: 0222 becomes
  // 0444. "h" is accepted and changes nothing.
  const Case cases[] = {
      {"u+x", 0600, 0700},   {"go+r", 0600, 0644}, {"a-w", 0666, 0444},
      {"-w", 0666, 0444},    {"o=r", 0607, 0604},  {"u=rw,g=r", 0777, 0647},
      {"U+X", 0600, 0700},   {"u+rh", 0200, 0600}, {"a+r-w", 0222, 0444},
      {"123", 0600, 0600},   // a digit where an operator is due: refused with the error
  };
  for (const Case& c : cases) {
    ::chmod("p.txt", mode_t(c.from));
    testing::internal::CaptureStderr();
    Cell r = call(bi_chmod, {"p.txt", c.text});
    std::string err = testing::internal::GetCapturedStderr();
    // Only the digit case is expected to write a message.
    EXPECT_EQ(err.empty(), c.text[0] != '1') << c.text << ": " << err;
    EXPECT_EQ(mode(), c.expect) << c.text;
    // The return value is checked for every case except the refused digit case.
    if (c.expect != c.from || c.text[0] != '1') {
      EXPECT_EQ(r.tag, TAG_INT) << c.text;
      EXPECT_EQ(r.v.i, 1) << c.text;
    }
  }
  ::chmod("p.txt", 0600);
  std::string err = messages([&] {
    EXPECT_EQ(call(bi_chmod, {"p.txt", "u+q"}).tag, TAG_UNINIT);
    EXPECT_EQ(call(bi_chmod, {"p.txt", "u"}).tag, TAG_UNINIT);
  });
  EXPECT_EQ(mode(), 0600);
  // Both calls give an uninitialised result, but the message appears exactly once, so only one of
  // the two calls writes it.
  EXPECT_EQ(err.find("Invalid chmod mode"), err.rfind("Invalid chmod mode")) << err;
  EXPECT_NE(err.find("Invalid chmod mode"), std::string::npos) << err;
  // A bare number as the name gives 0 with a message, unlike chsize, which gives an uninitialised
  // result.
  err = messages([] { EXPECT_EQ(number(bi_chmod, {7, 0600}), 0); });
  EXPECT_NE(err.find("inappropriate chmod argument"), std::string::npos) << err;
  EXPECT_EQ(number(bi_chmod, {"missing", 0600}), 0);
  EXPECT_EQ(number(bi_chmod, {"missing", "u+r"}), 0);
}
#endif

TEST_F(Files, FileFacts) {
  write_file("f.txt", "abc");
  ::mkdir("d", 0755);
  // The six characters are the type (f, d, c or p), r, w, h for hidden, and two trailing dashes in
  // every case shown. The leading-dot file gets the h.
  EXPECT_EQ(text(bi_filemode, {"f.txt"}), "frw---");
  ::chmod("f.txt", 0444);
  EXPECT_EQ(text(bi_filemode, {"f.txt"}), "fr----");
  EXPECT_EQ(text(bi_filemode, {"d"}), "drw---");
  write_file(".hidden", "");
  EXPECT_EQ(text(bi_filemode, {".hidden"}), "frwh--");
  EXPECT_EQ(text(bi_filemode, {"/dev/null"}), "crw---");
#ifndef _WIN32
  ::mkfifo("fifo", 0600);
  EXPECT_EQ(text(bi_filemode, {"fifo"}), "prw---");
#endif
  // A missing file gives empty text. filesize gives 0 for a directory and -1 for a missing file.
  EXPECT_EQ(text(bi_filemode, {"missing"}), "");
  EXPECT_EQ(number(bi_filesize, {"f.txt"}), 3);
  EXPECT_EQ(number(bi_filesize, {"d"}), 0);
  EXPECT_EQ(number(bi_filesize, {"missing"}), -1);

  // The results below show the first time is the access time and the second the modification time.
  ASSERT_TRUE(set_file_times("f.txt", 1000000000, 1100000000));
  // Converts a UTC time to the local int32 seconds that filetime returns.
  auto local = [](time_t t) { return int32_t(t + utc_offset(t)); };
  EXPECT_EQ(number(bi_filetime, {"f.txt"}), local(1100000000));
  // The letter is case-insensitive: "A" gives the access time.
  EXPECT_EQ(number(bi_filetime, {"f.txt", "A"}), local(1000000000));
  struct stat st;
  ::stat("f.txt", &st);
  EXPECT_EQ(number(bi_filetime, {"f.txt", "c"}), local(st.st_ctime));
  // An unknown letter falls back to the modification time and writes a message.
  std::string err = messages([&] { EXPECT_EQ(number(bi_filetime, {"f.txt", "z"}), local(1100000000)); });
  EXPECT_NE(err.find("second argument must be \"m\", \"a\" or \"c\""), std::string::npos) << err;
  // A missing file gives 0.
  EXPECT_EQ(number(bi_filetime, {"missing"}), 0);
}

TEST_F(Files, RemoveMakeRename) {
  EXPECT_EQ(number(bi_mkdir, {"dir"}), 1);
  // Creating an existing directory, or removing an already removed file, gives 0.
  EXPECT_EQ(number(bi_mkdir, {"dir"}), 0);
  write_file("dir/x", "x");
  EXPECT_EQ(number(bi_rmdir, {"dir"}), 0);  // not empty
  EXPECT_EQ(number(bi_rmfile, {"dir/x"}), 1);
  EXPECT_EQ(number(bi_rmfile, {"dir/x"}), 0);
  EXPECT_EQ(number(bi_rmdir, {"dir"}), 1);
  EXPECT_EQ(number(bi_mkdir, {std::string(260, 'n')}), 0);  // refused before the system sees it
  EXPECT_EQ(number(bi_mkdir, {std::string(259, 'n')}), 0);  // the system's own limit
  write_file("a", "1");
  write_file("b", "2");
  // rename does not replace an existing target: it returns 0 and "b" keeps its content.
  EXPECT_EQ(number(bi_rename, {"a", "b"}), 0);  // the new name exists
  EXPECT_EQ(read_file("b"), "2");
  EXPECT_EQ(number(bi_rename, {"a", "c"}), 1);
  EXPECT_EQ(read_file("c"), "1");
  // A name with an embedded NUL gives 0.
  EXPECT_EQ(number(bi_rmfile, {std::string("c\0d", 3)}), 0);
}

// ---------------------------------------------------------------------------
// Directories
// ---------------------------------------------------------------------------

TEST_F(Files, ChdirGetcwd) {
  ::mkdir("sub", 0755);
  char system_view[4096];
  // The system's own view of the working directory, taken before any change, is the reference for
  // getcwd.
  ASSERT_NE(::getcwd(system_view, sizeof system_view), nullptr);
  std::string here = system_view;  // the temporary directory, links resolved
  EXPECT_EQ(text(bi_getcwd, {}), here);
  EXPECT_EQ(number(bi_chdir, {"sub"}), 1);
#ifdef _WIN32
  // Each drive keeps its own current directory: the letter in any case, and
  // anything below "A" for the current drive; no drive above "Z".
  std::string drive(1, char(std::tolower(static_cast<unsigned char>(here[0]))));
  EXPECT_EQ(text(bi_getcwd, {drive}), here + "\\sub");
  EXPECT_EQ(text(bi_getcwd, {"@"}), here + "\\sub");
  const char* other = drive == "z" ? "C" : "Z";
  EXPECT_EQ(text(bi_getcwd, {other}).substr(0, 3), std::string(other) + ":\\");
  EXPECT_EQ(text(bi_getcwd, {"~"}), "");
#else
  EXPECT_EQ(text(bi_getcwd, {"C"}), here + "/sub");  // the drive letter means nothing here
#endif
  // A failed chdir returns 0 and leaves the directory where it was, so ".." goes back to the
  // start.
  EXPECT_EQ(number(bi_chdir, {"nosuch"}), 0);
  EXPECT_EQ(number(bi_chdir, {".."}), 1);
  EXPECT_EQ(text(bi_getcwd, {}), here);
}

TEST_F(Files, FindFirstNext) {
  // With no search open, findnext gives empty text.
  EXPECT_EQ(text(bi_findnext, {}), "");  // no search open
  ::mkdir("t", 0755);
  write_file("t/b.txt", "bb");
  write_file("t/a.txt", "a");
  write_file("t/.c.txt", "");
  write_file("t/d.dat", "");
  ::mkdir("t/e.txt", 0755);
  // With attribute 0 the hidden file and the directory e.txt are skipped. a.txt comes first
  // although b.txt was written first. Passing the array fills size, attrs and time for each match.
  EXPECT_EQ(text(bi_findfirst, {"t/*.txt", 0, Arg(a_)}), "t/a.txt");
  EXPECT_EQ(element("size"), "1");
  EXPECT_EQ(element("attrs"), "0");
  EXPECT_EQ(element("time"), "0");
  EXPECT_EQ(text(bi_findnext, {Arg(a_)}), "t/b.txt");
  EXPECT_EQ(element("size"), "2");
  // Once the matches run out, every further call gives empty text.
  EXPECT_EQ(text(bi_findnext, {}), "");
  EXPECT_EQ(text(bi_findnext, {}), "");
  // Directories and hidden entries when asked for.
  EXPECT_EQ(text(bi_findfirst, {"t/*.txt", 0x12}), "t/.c.txt");
  EXPECT_EQ(text(bi_findnext, {}), "t/a.txt");
  EXPECT_EQ(text(bi_findnext, {}), "t/b.txt");
  EXPECT_EQ(text(bi_findnext, {Arg(a_)}), "t/e.txt");
  EXPECT_EQ(element("attrs"), "16");
  EXPECT_EQ(text(bi_findnext, {}), "");
  // No match, or a missing directory, gives empty text.
  EXPECT_EQ(text(bi_findfirst, {"t/*.none"}), "");
  EXPECT_EQ(text(bi_findfirst, {"nosuch/*"}), "");
  ASSERT_EQ(chdir("t"), 0);
  // A pattern relative to the working directory returns the bare name. "?" matches one character.
  EXPECT_EQ(text(bi_findfirst, {"?.dat"}), "d.dat");
}

TEST_F(Files, Dirlist) {
  ::mkdir("l", 0755);
  write_file("l/one.txt", "");
  write_file("l/Makefile", "");
  write_file("l/.rc", "");
  ::mkdir("l/sub", 0755);
  // A trailing slash gives the same listing.
  for (const char* path : {"l", "l/"}) {
    EXPECT_EQ(number(bi_dirlist, {path, Arg(a_)}), 1) << path;
    std::vector<std::string> names;
    // Entries are keyed "1" to count in order.
    for (uint32_t i = 1; i <= a_->count; ++i) names.push_back(element(std::to_string(i).c_str()));
    // "." and ".." come first, then byte order, so ".rc" precedes uppercase "Makefile", which
    // precedes lowercase names.
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", ".rc", "Makefile", "one.txt", "sub"}))
        << path;
  }
  EXPECT_EQ(number(bi_getdirlist, {"l", Arg(a_)}), 1);
  EXPECT_EQ(a_->count, 6u);
  // Without an array, dirlist still returns 1.
  EXPECT_EQ(number(bi_dirlist, {"l"}), 1);
  // A plain file, a missing path or an empty name gives an uninitialised result.
  EXPECT_EQ(call(bi_dirlist, {"l/one.txt", Arg(a_)}).tag, TAG_UNINIT);
  EXPECT_EQ(call(bi_dirlist, {"nosuch", Arg(a_)}).tag, TAG_UNINIT);
  EXPECT_EQ(call(bi_dirlist, {"", Arg(a_)}).tag, TAG_UNINIT);
  EXPECT_EQ(a_->count, 6u);  // untouched by the refused calls
}

}  // namespace
