// Start-up: awk_set_argv (options, leading assignments with and without
// "--", wildcards, ARGV[0], ARGC/ARGI, the embedded argument list, the
// no-options flag), command-line assignment, ENVIRON, and temporary-file
// naming.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/cell.h"
#include "core/report.h"
#include "image/loader.h"
#include "input/fields.h"
#include "image_writer.h"
#include "loaded_image.h"
#include "platform/platform.h"
#include "startup/startup.h"
#include "scratch_folder.h"
#include "win32_compat.h"

using namespace imgfmt;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

void touch(const std::string& path) { std::ofstream(path) << "x"; }

// ARGV[0] for the program path "/opt/Run.AE", the separator of the runtime's
// own file names, and messages' line ends: Windows lower-cases the program
// path and writes "\" and CR LF.
#ifdef _WIN32
const std::string kProgramPath = "\\opt\\run.ae";
const char* const kSeparator = "\\";
#else
const std::string kProgramPath = "/opt/Run.AE";
const char* const kSeparator = "/";
#endif

int count_id = 0, name_id = 0;

void load(uint16_t flags = 0, const std::vector<std::string>& arguments = {}) {
  vexc::ImageWriter w;
  int main_file = w.add_source_file("C:\\src\\MAIN.AWK", 0, 0);
  count_id = w.add_global("count", main_file);
  name_id = w.add_global("name", main_file);
  w.set_flags(flags);
  if (!arguments.empty()) w.set_argument_list(arguments);
  std::string path = scratch_folder() + "/startup.ae";
  fields_init();  // installs the FS hook before linking sets FS
  ASSERT_NO_FATAL_FAILURE(load_image_bytes(path, w.finish()));
  specials_init();
  set_message_name("vexr");
  warnings_mask = 7;
}

std::string text_of(const Cell* c) {
  String* s = to_string(c);
  std::string text(s->bytes, s->length);
  string_release(s);
  return text;
}

std::vector<std::string> argv_elements(std::vector<int>* tags = nullptr) {
  Cell* argv = global_cell(G_ARGV);
  EXPECT_EQ(argv->tag, TAG_ARRAY);
  std::vector<std::string> out;
  int32_t argc = to_int(global_cell(G_ARGC));
  for (int32_t i = 0; i < argc; ++i) {
    std::string key = std::to_string(i);
    HashSlot* slot = array_find_text(argv->v.a, key.data(), key.size(), false);
    EXPECT_NE(slot, nullptr) << "ARGV[" << i << "]";
    if (!slot) break;
    out.push_back(text_of(&slot->value));
    if (tags) tags->push_back(slot->value.tag);
  }
  EXPECT_EQ(argv->v.a->count, uint32_t(argc));
  return out;
}

std::string special_text(int id) {
  Cell value;
  set_uninit(&value);
  read_special(id, &value);
  std::string text = text_of(&value);
  cell_release(&value);
  return text;
}

// Runs awk_set_argv on words; returns what it wrote to standard error.
std::string set_argv(std::vector<std::string> words, const char* path = "/opt/Run.AE") {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  CaptureStderr();
  awk_set_argv(path, int(words.size()), argv.data());
  return GetCapturedStderr();
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    strings_init();
    load();
  }
  void TearDown() override { unload_image(); }
};

TEST_F(Startup, PlainArgumentsBecomeFieldsAfterTheProgramPath) {
  EXPECT_EQ(set_argv({"a.txt", "12", "x=1"}), "");
  std::vector<int> tags;
  EXPECT_EQ(argv_elements(&tags), (std::vector<std::string>{kProgramPath, "a.txt", "12", "x=1"}));
  EXPECT_EQ(tags, (std::vector<int>{TAG_STRING, TAG_FIELD, TAG_FIELD, TAG_FIELD}));
  EXPECT_EQ(to_int(global_cell(G_ARGC)), 4);
  EXPECT_EQ(global_cell(G_ARGI)->tag, TAG_INT);
  EXPECT_EQ(to_int(global_cell(G_ARGI)), 1);
  // Nothing was assigned: x=1 without "--" waits for the input side.
  EXPECT_EQ(global_cell(count_id)->tag, TAG_UNINIT);
}

TEST_F(Startup, OptionsFsAssignmentAndWarnings) {
  EXPECT_EQ(set_argv({"-F:", "-v", "count=5", "-vname=Ann", "-F", ";", "file"}), "");
  EXPECT_EQ(special_text(SV_FS), ";");
  EXPECT_EQ(global_cell(count_id)->tag, TAG_FIELD);
  EXPECT_EQ(text_of(global_cell(count_id)), "5");
  EXPECT_EQ(text_of(global_cell(name_id)), "Ann");
  EXPECT_EQ(argv_elements(), (std::vector<std::string>{kProgramPath, "file"}));

  EXPECT_EQ(set_argv({"-F"}), text_lines("vexr: warning: Invalid -F flag\n"));
  EXPECT_EQ(argv_elements().size(), 1u);
  EXPECT_EQ(set_argv({"-x", "-F,"}), "");
  EXPECT_EQ(argv_elements(), (std::vector<std::string>{kProgramPath, "-x", "-F,"}));
  EXPECT_EQ(set_argv({"-", "a"}), "");
  EXPECT_EQ(argv_elements(), (std::vector<std::string>{kProgramPath, "-", "a"}));
}

TEST_F(Startup, DashWSilencesWarnings) {
  EXPECT_EQ(set_argv({"-w", "-v", "nosuch=1", "-F"}), "");
  EXPECT_EQ(warnings_mask, 0);
  CaptureStderr();
  report('D', "still shown");
  EXPECT_EQ(GetCapturedStderr(), text_lines("vexr: error: still shown\n"));
}

TEST_F(Startup, LeadingAssignmentsWithDoubleDash) {
  EXPECT_EQ(set_argv({"count=1", "name=Bo", "--", "x", "y=2"}), "");
  EXPECT_EQ(text_of(global_cell(count_id)), "1");
  EXPECT_EQ(text_of(global_cell(name_id)), "Bo");
  EXPECT_EQ(argv_elements(), (std::vector<std::string>{kProgramPath, "x", "y=2"}));

  load();
  EXPECT_EQ(set_argv({"count=1", "x", "--"}), "");  // scan ends at x
  EXPECT_EQ(global_cell(count_id)->tag, TAG_UNINIT);
  EXPECT_EQ(argv_elements(), (std::vector<std::string>{kProgramPath, "count=1", "x", "--"}));

  load();
  EXPECT_EQ(set_argv({"--", "a"}), "");
  EXPECT_EQ(argv_elements(), (std::vector<std::string>{kProgramPath, "a"}));
}

TEST_F(Startup, AssignmentsThatCanNotBeMade) {
  std::string err = set_argv({"nosuch=1", "length=3", "main:count=9", "other:count=4", "FS=,", "--"});
  EXPECT_EQ(err, text_lines("vexr: warning (NR=0): assignment to variable 'nosuch=1' ignored.\n"
                            "vexr: warning (NR=0): assignment to variable 'length=3' ignored.\n"
                            "vexr: warning (NR=0): assignment to variable 'other:count=4' ignored.\n"));
  EXPECT_EQ(text_of(global_cell(count_id)), "9");  // file-qualified name
  EXPECT_EQ(special_text(SV_FS), ",");             // a special variable
  CaptureStderr();
  EXPECT_FALSE(command_line_assignment("noequals"));
  EXPECT_EQ(GetCapturedStderr(), text_lines("vexr: warning (NR=0): assignment to variable 'noequals' ignored.\n"));
  EXPECT_TRUE(command_line_assignment("name=a=b"));
  EXPECT_EQ(text_of(global_cell(name_id)), "a=b");
}

TEST_F(Startup, WildcardsExpandOnlyWhereTheShellDoesNot) {
  std::string dir = scratch_folder() + "/wild";
  mkdir(dir.c_str(), 0777);
  for (const char* name : {"b.txt", "a.txt", "ab.txt", ".hidden.txt", "c.dat"}) touch(dir + "/" + name);
  mkdir((dir + "/sub.txt").c_str(), 0777);

#ifdef _WIN32
  ASSERT_TRUE(os_expand_wildcards);
#else
  // On POSIX systems the shell has expanded operands already: never again.
  ASSERT_FALSE(os_expand_wildcards);
  EXPECT_EQ(set_argv({dir + "/*.txt", "plain"}), "");
  EXPECT_EQ(argv_elements(), (std::vector<std::string>{kProgramPath, dir + "/*.txt", "plain"}));
#endif

  // Where the runtime expands them (Windows), in name order.
  struct Expanding {
    bool before = os_expand_wildcards;
    Expanding() { os_expand_wildcards = true; }
    ~Expanding() { os_expand_wildcards = before; }
  } expanding;
  EXPECT_EQ(set_argv({dir + "/*.txt", dir + "/?.dat", dir + "/*.none", "plain"}), "");
  EXPECT_EQ(argv_elements(),
            (std::vector<std::string>{kProgramPath, dir + "/a.txt", dir + "/ab.txt", dir + "/b.txt",
                                      dir + "/sub.txt", dir + "/c.dat", dir + "/*.none", "plain"}));
  // A pattern that asks for hidden names gets them; "." and ".." never.
  EXPECT_EQ(set_argv({dir + "/.*"}), "");
  EXPECT_EQ(argv_elements(), (std::vector<std::string>{kProgramPath, dir + "/.hidden.txt"}));
  // A directory that does not exist: the pattern itself.
  EXPECT_EQ(set_argv({dir + "/none/*.txt"}), "");
  EXPECT_EQ(argv_elements(), (std::vector<std::string>{kProgramPath, dir + "/none/*.txt"}));
}

TEST_F(Startup, EmbeddedArgumentListReplacesTheCommandLine) {
  std::string dir = scratch_folder() + "/embedded";
  mkdir(dir.c_str(), 0777);
  touch(dir + "/one.txt");
  load(0, {"ignored", "-v", "count=3", dir + "/*.txt", "z"});
  EXPECT_EQ(set_argv({"not", "used"}), "");
  EXPECT_EQ(text_of(global_cell(count_id)), "3");
  // No wildcard expansion with an embedded list.
  EXPECT_EQ(argv_elements(), (std::vector<std::string>{kProgramPath, dir + "/*.txt", "z"}));
  EXPECT_TRUE(image_flags & kFlagNoWildcards);
}

TEST_F(Startup, NoOptionsFlagKeepsEverythingAsArguments) {
  load(kFlagNoOptions);
  EXPECT_EQ(set_argv({"-F:", "count=1", "--", "x"}), "");
  EXPECT_EQ(global_cell(count_id)->tag, TAG_UNINIT);
  EXPECT_EQ(argv_elements(), (std::vector<std::string>{kProgramPath, "-F:", "count=1", "--", "x"}));
}

TEST_F(Startup, EnvironAndEnvAreOneArray) {
  std::vector<std::string> entries = {"HOME=/home/ann", "EMPTY=", "NOEQUALS", "A=b=c", "TMP=/scratch/t"};
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  build_environ(envp.data());
  Cell* environ_cell = global_cell(G_ENVIRON);
  ASSERT_EQ(environ_cell->tag, TAG_ARRAY);
  EXPECT_EQ(global_cell(G_ENV)->v.a, environ_cell->v.a);
  Array* a = environ_cell->v.a;
  EXPECT_EQ(a->count, 4u);
  auto value = [&](const char* key) {
    HashSlot* slot = array_find_text(a, key, std::strlen(key), false);
    return slot ? text_of(&slot->value) : std::string("<none>");
  };
  EXPECT_EQ(value("HOME"), "/home/ann");
  EXPECT_EQ(value("EMPTY"), "");
  EXPECT_EQ(value("A"), "b=c");
  EXPECT_EQ(value("NOEQUALS"), "<none>");
  EXPECT_EQ(special_text(SV_TMPDIR), "/scratch/t");

  std::vector<char*> bare = {entries[0].data(), nullptr};
  build_environ(bare.data());
  EXPECT_FALSE(special_text(SV_TMPDIR).empty());  // the system's default directory
}

TEST_F(Startup, TemporaryFilesAreNumberedFromTheProcessId) {
  std::string dir = scratch_folder() + "/tmp";
  mkdir(dir.c_str(), 0777);
  Cell value;
  set_string(&value, string_from_text((dir + "/").c_str()));  // one trailing '/' is dropped
  write_special(SV_TMPDIR, &value);
  cell_release(&value);

  int n = getpid() % 1000;
  char expected[300], name[kTempNameSize];
  std::snprintf(expected, sizeof expected, "%s%sawktmp.%03d", dir.c_str(), kSeparator, n);
  int fd = create_temp_file(name);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_STREQ(name, expected);
  // The name exists now: the next file takes the next number.
  fd = create_temp_file(name);
  ASSERT_GE(fd, 0);
  close(fd);
  std::snprintf(expected, sizeof expected, "%s%sawktmp.%03d", dir.c_str(), kSeparator, (n + 1) % 1000);
  EXPECT_STREQ(name, expected);

  // The report flag prints a message for every file.
  load(kFlagReportTempFiles);
  set_string(&value, string_from_text((dir + ";ignored").c_str()));
  write_special(SV_TMPDIR, &value);
  cell_release(&value);
  CaptureStderr();
  fd = create_temp_file(name);
  std::string err = GetCapturedStderr();
  ASSERT_GE(fd, 0);
  close(fd);
  std::snprintf(expected, sizeof expected, "%s%sawktmp.%03d", dir.c_str(), kSeparator, (n + 2) % 1000);
  EXPECT_STREQ(name, expected);
#ifdef _WIN32
  // (The longer Windows path moves the text to a line of its own.)
  EXPECT_NE(err.find(std::string("Temporary file ") + expected + " has been created.\r\n"), std::string::npos) << err;
#else
  EXPECT_EQ(err, std::string("vexr: Temporary file ") + expected + " has been created.\n");
#endif
}

TEST_F(Startup, TemporaryFileFailures) {
  std::string dir = scratch_folder() + "/full";
  mkdir(dir.c_str(), 0777);
  Cell value;
  set_string(&value, string_from_text(dir.c_str()));
  write_special(SV_TMPDIR, &value);
  cell_release(&value);
  char name[kTempNameSize];
  // Every one of the 26 names exists (made in the child: the numbers start
  // from its process id).
  EXPECT_EXIT(
      {
        int n = getpid() % 1000;
        for (int k = 0; k < 26; ++k) {
          char path[300];
          std::snprintf(path, sizeof path, "%s/awktmp.%03d", dir.c_str(), (n + k) % 1000);
          touch(path);
        }
        create_temp_file(name);
      },
      ::testing::ExitedWithCode(2),
#ifdef _WIN32
      // GoogleTest's own simple expressions on Windows.
      "Can not create temporary file: '.*full.awktmp\\.\\d\\d\\d'");
#else
      "vexr: fatal error: \n     Can not create temporary file: '.*/full/awktmp\\.[0-9][0-9][0-9]'");
#endif

  set_string(&value, string_from_text(std::string(241, 'd').c_str()));
  write_special(SV_TMPDIR, &value);
  cell_release(&value);
  EXPECT_EXIT(create_temp_file(name), ::testing::ExitedWithCode(2), "TMPDIR directory name too long");
}

}  // namespace
