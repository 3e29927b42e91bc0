// The POSIX platform layer: name patterns, directory search order, exclusive
// creation and its error, file status, the executable's own path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

// The rows show a case-sensitive match of the whole name. A * takes any run of bytes, the empty
// run included, and ? takes exactly one byte; the empty pattern matches the empty name but not
// "a".
TEST(Platform, NamePatterns) {
  struct {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"*", "", true},           {"*", "abc", true},          {"", "", true},
      {"", "a", false},          {"?", "a", true},            {"?", "", false},
      {"?", "ab", false},        {"a*", "abc", true},         {"*c", "abc", true},
      {"*b*", "abc", true},      {"*x*", "abc", false},       {"a?c", "abc", true},
      {"a?c", "ac", false},      {"*.txt", "a.txt", true},    {"*.txt", "a.txt.bak", false},
      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac", false},
      {"a*b*c", "aXbYbZc", true}, {"ABC", "abc", false},       {"*.*", "noext", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(os_name_matches(c.pattern, c.name), c.matches) << c.pattern << " ~ " << c.name;
}

TEST(Platform, DirectorySearchIsSortedAndKeepsDotEntries) {
  char pattern[] = "/tmp/vex-platform-XXXXXX";
  std::string dir = mkdtemp(pattern);
  // Each file holds five bytes so that the size field can be checked.
  for (const char* name : {"b.txt", "a.txt", ".h.txt", "c.dat"}) std::ofstream(dir + "/" + name) << "12345";
  mkdir((dir + "/d.txt").c_str(), 0777);

  std::vector<std::string> names;
  OsDirSearch* search = os_dir_search_open((dir + "/*.txt").c_str());
  ASSERT_NE(search, nullptr);
  OsDirEntry entry;
  while (os_dir_search_next(search, &entry)) {
    names.push_back(entry.name);
    if (names.back() == "a.txt") {
      EXPECT_EQ(entry.size, 5u);
      EXPECT_FALSE(entry.is_directory);
      EXPECT_FALSE(entry.hidden);
    }
    EXPECT_EQ(entry.is_directory, names.back() == "d.txt");
    EXPECT_EQ(entry.hidden, names.back() == ".h.txt");
  }
  os_dir_search_close(search);
  // In sorted order ".h.txt" comes first. The star matches its leading dot, the directory d.txt is
  // listed and flagged as a directory, and c.dat is left out.
  EXPECT_EQ(names, (std::vector<std::string>{".h.txt", "a.txt", "b.txt", "d.txt"}));

  names.clear();
  search = os_dir_search_open((dir + "/.*").c_str());
  ASSERT_NE(search, nullptr);
  while (os_dir_search_next(search, &entry)) names.push_back(entry.name);
  os_dir_search_close(search);
  // ".*" also lists the "." and ".." entries.
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", ".h.txt"}));

  // A directory that does not exist gives no search.
  EXPECT_EQ(os_dir_search_open((dir + "/none/*").c_str()), nullptr);
  std::filesystem::remove_all(dir);
}

TEST(Platform, ExclusiveCreationAndStatus) {
  char pattern[] = "/tmp/vex-platform-XXXXXX";
  std::string dir = mkdtemp(pattern);
  std::string path = dir + "/made";
  int fd = os_create_exclusive(path.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "abc", 3), 3);
  os_close(fd);
  // A second exclusive creation of the same path fails, and os_last_error, read right after,
  // reports that the file exists.
  EXPECT_EQ(os_create_exclusive(path.c_str()), -1);
  EXPECT_EQ(os_last_error(), OS_ERR_EXISTS);

  OsFileStatus st;
  ASSERT_TRUE(os_file_status(path.c_str(), &st));
  EXPECT_EQ(st.size, 3u);
  EXPECT_TRUE(st.is_regular);
  EXPECT_FALSE(st.is_directory);
  EXPECT_TRUE(os_file_exists(path.c_str()));
  EXPECT_TRUE(os_is_directory(dir.c_str()));
  EXPECT_TRUE(os_remove_file(path.c_str()));
  EXPECT_FALSE(os_file_exists(path.c_str()));
  // Removing the file a second time fails, and the error reads as not found.
  EXPECT_FALSE(os_remove_file(path.c_str()));
  EXPECT_EQ(os_last_error(), OS_ERR_NOT_FOUND);
  std::filesystem::remove_all(dir);
}

TEST(Platform, PathsAndProcess) {
  EXPECT_STREQ(os_file_part("/a/b/c.txt"), "c.txt");
  EXPECT_STREQ(os_file_part("c.txt"), "c.txt");
  // A trailing slash leaves an empty file part.
  EXPECT_STREQ(os_file_part("dir/"), "");
  EXPECT_STREQ(os_file_part("a\\b"), "a\\b");  // a backslash is an ordinary byte here
  char self[4096];
  ASSERT_TRUE(os_executable_path(self, sizeof self));
  EXPECT_EQ(std::filesystem::path(self).filename(), "platform_test");
  EXPECT_EQ(os_process_id(), int(getpid()));
  // A one-byte buffer cannot hold the path, so the call fails.
  EXPECT_FALSE(os_executable_path(self, 1));
}

// Real pipes: the command runs at once, its output can be read before it
// ends, its status comes from the wait, and a later command does not hold
// an earlier pipe open (the reader of the first sees its end of input).
TEST(Platform, RealPipes) {
  ASSERT_TRUE(os_has_real_pipes);
  int from = -1;
  // With a fourth argument of 0 the call hands back a descriptor for reading the command's output,
  // and with 1 one for writing its input. The return value is the process handle for
  // os_wait_process, and exec sleep keeps the process alive while the read runs.
  int64_t reader = os_start_pipe(nullptr, "echo early; exec sleep 30", nullptr, 0, &from);
  ASSERT_GT(reader, 0);
  char buffer[64];
  long n = os_read(from, buffer, sizeof buffer);  // arrives while the command still runs
  EXPECT_EQ(std::string(buffer, size_t(n > 0 ? n : 0)), "early\n");

  int to = -1;
  int64_t writer = os_start_pipe(nullptr, "cat > /dev/null; exit 4", nullptr, 1, &to);
  ASSERT_GT(writer, 0);
  EXPECT_EQ(os_write(to, "x\n", 2), 2);
  int other = -1;
  // This command is started while the writer's pipe is still open, so the wait below shows that
  // this child did not inherit that write end.
  int64_t later = os_start_pipe(nullptr, "cat >/dev/null", nullptr, 1, &other);
  ASSERT_GT(later, 0);
  os_close_file(to);
  EXPECT_EQ(os_wait_process(writer, nullptr), 4);  // would hang if `later` held the pipe
  os_close_file(other);
  EXPECT_EQ(os_wait_process(later, nullptr), 0);

  // The first command is still running: it ends when killed.
  kill(pid_t(reader), SIGTERM);
  os_close_file(from);
  // A process ended by a signal reports 256 plus the signal number.
  EXPECT_EQ(os_wait_process(reader, nullptr), 256 + SIGTERM);
  int killed = -1;
  int64_t endless = os_start_pipe(nullptr, "exec yes", nullptr, 0, &killed);
  ASSERT_GT(endless, 0);
  EXPECT_GT(os_read(killed, buffer, sizeof buffer), 0);
  // Closing the read end while yes still writes ends it with SIGPIPE, reported as 256 plus 13.
  os_close_file(killed);
  EXPECT_EQ(os_wait_process(endless, nullptr), 256 + 13);  // SIGPIPE
}

}  // namespace
