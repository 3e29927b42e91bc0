// The bound uninstaller bin/dropkiln, run on a fake FrameMaker installation
// in a temporary folder.  The program reads its answers from the terminal
// (/dev/tty), so each run gets a pseudo-terminal of its own as controlling
// terminal, with the answers already typed; standard output and standard
// error are collected through pipes.
#include <poll.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "terminal_child.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
  // Collected result of one run of the program: its exit code and every byte it wrote to each of
  // its two output pipes.
  int status = -1;  // exit code, or -1 when the program did not exit normally
  // Everything read from the standard output pipe, in arrival order; type_what_is_due searches
  // this text for the prompts that release the next answers.
  std::string out;
  // Everything read from the standard error pipe; nothing is typed in response to it.
  std::string err;
};

std::string read_file(const fs::path& path) {
  // A missing or unreadable file leaves the stream without data, so the copy inserts nothing and
  // the result is an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  // Creates or truncates the file; binary mode keeps every newline exactly as given.
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Text typed on the terminal once standard output has shown `after` (at
// once when `after` is empty), each step after the text of the one before.
struct Step {
  // Text that must appear in standard output before this step is typed, searched from just past
  // the previous step's match; empty means type at once.
  std::string after;
  // Bytes written to the terminal master as if typed, newlines included; a line is handed to the
  // program only once its newline is written.
  std::string typed;
};

// Runs `program` in `folder` with the environment `env` added, typing the
// steps on its terminal.  With `honour_permissions`, a superuser's program
// loses the power to read and write past file permissions (the child ends
// with 123 when it cannot).  With `folder_gone`, the folder is removed once
// the program is in it.  Gives up after 30 seconds.
Outcome run_with_terminal(const fs::path& program, const fs::path& folder,
                          const std::vector<Step>& steps,
                          const std::vector<std::pair<std::string, std::string>>& env,
                          bool honour_permissions = false, bool folder_gone = false) {
  // Status starts at -1, so every early return reports a run that did not exit normally.
  Outcome run;
  std::string slave_name;
  // The master end acts as the keyboard: whatever is written to it arrives as input on the slave,
  // which the child takes as its terminal.
  int master = open_pseudo_terminal(&slave_name);
  if (master < 0) {
    ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
    return run;
  }
  // Held open here so that typed lines wait in the terminal until read.
  int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
  // Echo is turned off on the slave, so the typed answers are not sent back out of the master,
  // which this function never reads.
  termios modes;
  tcgetattr(slave, &modes);
  modes.c_lflag &= ~tcflag_t(ECHO);
  tcsetattr(slave, TCSANOW, &modes);
  // next_step is the first step not yet typed; seen is the offset in standard output just past the
  // last matched prompt, so each prompt is looked for only after the one before.
  size_t next_step = 0, seen = 0;
  // Called with all standard output so far; types every step whose prompt is now present, in
  // order, and stops at the first one still missing. Example: with steps after "A" and after "B"
  // and output "xA", the first is typed and seen becomes 2; "B" is later searched from offset 2.
  auto type_what_is_due = [&](const std::string& out) {
    while (next_step < steps.size()) {
      const Step& step = steps[next_step];
      // An empty prompt matches at seen itself, so such a step is typed as soon as the step before
      // it has been typed.
      size_t at = step.after.empty() ? seen : out.find(step.after, seen);
      if (at == std::string::npos) return;
      seen = at + step.after.size();
      // A short write is reported but the step still counts as done, so the loop cannot stall on
      // it.
      if (write(master, step.typed.data(), step.typed.size()) != ssize_t(step.typed.size()))
        ADD_FAILURE() << "answer not typed";
      ++next_step;
    }
  };
  // Steps with an empty prompt at the front are typed before the child exists; they wait in the
  // terminal because the slave is held open.
  type_what_is_due("");

  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    ADD_FAILURE() << "no pipes";
    return run;
  }
  // The child wires up terminal, pipes, folder and environment, then replaces itself with the
  // program; exit codes 120 to 123 tell which setup step failed, since no test macro can report
  // from the child.
  pid_t child = fork();
  if (child == 0) {
    // A negative result ends the child with 120 before anything else is set up.
    int terminal = take_controlling_terminal(slave_name);
    if (terminal < 0) _exit(120);
    // Standard input is the terminal, while standard output and standard error go to the write
    // ends of the two pipes.
    dup2(terminal, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // Every other inherited descriptor is closed; a stray copy of a write end would keep its pipe
    // open after the program exits, and the parent would never see end of file. The check spares
    // 0, 1 and 2, which now hold the duplicates.
    for (int fd : {terminal, slave, master, out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd > 2) close(fd);
    // The program starts in `folder`; chdir failing, or the removal failing, ends the child with
    // 121.
    if (chdir(folder.c_str()) != 0) _exit(121);
    // rmdir succeeds only on an empty folder; afterwards the process keeps a working folder that
    // no longer has a name.
    if (folder_gone && rmdir(folder.c_str()) != 0) _exit(121);
    // The third argument overwrites any inherited value with the same name.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    // Only a superuser is touched: both capabilities are dropped from the bounding set, which
    // limits what the program can hold after exec, so file modes bind it like any other user.
    if (honour_permissions && geteuid() == 0 &&
        (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
         prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0))
      _exit(123);
    // argv[0] is the file name alone; execl returns only on failure, which gives 122.
    execl(program.c_str(), program.filename().c_str(), static_cast<char*>(nullptr));
    _exit(122);
  }
  // The parent drops its write ends so that each pipe reports end of file once the child has
  // closed its own.
  close(out_pipe[1]);
  close(err_pipe[1]);

  // One deadline for the whole run; each poll waits only for the time still left.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pollfd ends[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_ends = 2;
  // Both pipes are drained together until each reports end of file, so the child cannot block on
  // one full pipe while the other is being waited on.
  while (open_ends > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    // On timeout the child is killed and collecting stops; the waitpid below reaps it, and status
    // stays -1 because it did not exit normally.
    if (left <= 0) {
      ADD_FAILURE() << "dropkiln did not finish (waiting for an answer?)";
      kill(child, SIGKILL);
      break;
    }
    // A poll interrupted by a signal just goes round again; any other poll error stops collecting.
    if (poll(ends, 2, int(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is accepted too, so a closed pipe is read once more, gives 0 and is retired; a
      // retired end holds -1, which poll ignores.
      if (ends[i].fd < 0 || !(ends[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      ssize_t got = read(ends[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, size_t(got));
        // Only standard output can carry a prompt, so only its data triggers typing.
        if (i == 0) type_what_is_due(run.out);
      } else {
        // A read of 0 at end of file, or an error, retires that end for good.
        close(ends[i].fd);
        ends[i].fd = -1;
        --open_ends;
      }
    }
  }
  // Closes any end still open after a timeout or a poll failure.
  for (auto& end : ends)
    if (end.fd >= 0) close(end.fd);
  int wait_status = 0;
  waitpid(child, &wait_status, 0);
  // A child ended by a signal, the timeout's kill included, leaves status at -1.
  if (WIFEXITED(wait_status)) run.status = WEXITSTATUS(wait_status);
  // The terminal ends close only after the child has been reaped, so typed text stays available
  // for the whole run.
  close(slave);
  close(master);
  return run;
}

// The dialogue's fixed pieces; `plugin` and `frame` are the folders shown.
std::string banner(const std::string& plugin) {
  // The folder is printed followed by a slash, so an empty name leaves the slash alone, as
  // AStartingFolderThatIsGoneIsReported expects.
  return "=======================================================\n"
         "\n"
         "       Kadro 7.0 Uninstaller Version 1.3  9/11\n"
         "\n"
         "-------------------------------------------------------\n"
         "\n"
         "\n"
         " -- Be SURE to QUIT FrameMaker --\n"
         "\n"
         "This uninstaller will remove your Kadro installation\n"
         "located in: \n"
         "\n"
         "     " + plugin + "/\n"
         "\n"
         "(If this is incorrect, relocate dropkiln.exe to the kadro\n"
         "folder of the FrameMaker installation where Kadro is located.)\n"
         "\n"
         "Do you wish to continue? (yN) ";
}

std::string ready(const std::string& plugin) {
  // Printed after a yes at the first question, just before the second question is read.
  return "\n"
         "Validating removal location...okay.\n"
         "\n"
         "----------------------------------------------------------\n"
         "\n"
         "Ready to remove " + plugin + "\n"
         "or press Enter to exit the uninstaller.\n"
         "\n"
         "IMPORTANT NOTE: ALL files and folders in the kadro folder will be \n"
         "removed, including files not part of the Kadro distribution that\n"
         "you may have stored there...\n"
         "\n"
         "   Press Y to remove, Enter or N to exit: ";
}

// Printed after a refusal at either question, and when a read finds end of input.
const std::string kNotRemoved = "\nKadro not removed.\n";
// Last prompt of every run checked here; the line typed in answer to it ends the program, which
// these tests then expect to exit with 1.
const std::string kLeave = "\nPress ENTER to exit...";

// Each test gets a fresh temporary root holding a FrameMaker folder with maker.ini, its kadro
// plug-in folder with a copy of the program inside, and a scratch folder handed to the program as
// its temporary folder.
class Dropkiln : public ::testing::Test {
 protected:
  void SetUp() override {
    // The built program is copied into every installation, so it must exist before anything else
    // is set up.
    program_ = fs::path(VEX_BIN_DIR) / "dropkiln";
    ASSERT_TRUE(fs::exists(program_)) << program_ << " is missing: build the dropkiln target";
    // mkdtemp replaces the six X's in place, so after the call the same string holds the new
    // folder's path.
    std::string pattern = (fs::temp_directory_path() / "dropkiln_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    scratch_ = root_ / "scratch";
    fs::create_directory(scratch_);
    make_installation("FrameMaker");
  }
  void TearDown() override {
    std::error_code ignored;
    // The error code form keeps remove_all from throwing during teardown, whatever the test left
    // behind.
    fs::remove_all(root_, ignored);
  }

  // Points frame_ and plugin_ at a new installation under root_; a test that calls it again moves
  // all later checks there, while the first installation stays on disk.
  void make_installation(const std::string& name) {
    frame_ = root_ / name;
    plugin_ = frame_ / "kadro";
    fs::create_directories(plugin_ / "bin");
    fs::create_directories(plugin_ / "templates");
    write_file(frame_ / "maker.ini", kSettings);
    write_file(plugin_ / "bin" / "kadrolist.exe", "program");
    write_file(plugin_ / "bin" / "kadro.dll", "library");
    write_file(plugin_ / "templates" / "report.fm", "document");
    write_file(plugin_ / "templates" / "letter.fm", "document");
    // The program runs from inside the plug-in folder, takes that as the installation to remove,
    // and deletes this copy of itself along with the rest.
    fs::copy_file(program_, plugin_ / "dropkiln");
  }

  Outcome run(const std::vector<std::string>& answers) {
    std::string typed;
    // Each answer becomes one typed line, and all of them are typed before the child starts.
    for (const std::string& line : answers) typed += line + "\n";
    return type(typed);
  }
  Outcome type(const std::string& typed, bool honour_permissions = false) {
    // TMP and TMPDIR both point at the scratch folder, so expect_removed can check that the
    // clean-up left nothing there.
    return run_with_terminal(plugin_ / "dropkiln", plugin_, {{"", typed}},
                             {{"TMP", scratch_.string()}, {"TMPDIR", scratch_.string()}},
                             honour_permissions);
  }

  // What a full removal prints after the answers to both questions.
  std::string removal(const std::string& reading) {
    // `reading` is what the settings step prints after its "Reading" line; it is empty when a
    // registration was found and dropped.
    std::string p = plugin_.string(), ini = (frame_ / "maker.ini").string();
    return "\n"
           "Removing Kadro API registration from " + ini + "...\n"
           "\n"
           "Reading " + ini + "\n"
           "\n" + reading + "\n"
           "   \n"
           "Deleting all in " + p + "/bin\n"
           "Deleting all in " + p + "/templates\n"
           "\n"
           "Kadro removed, doing file clean up then exiting...\n"
           "\n"
           "(If any files or folders remain in 'kadro' remove them by hand.)\n"
           "\n" + kLeave;
  }

  void expect_untouched() {
    // The state after a refusal: settings byte for byte as written, and the plug-in files, the
    // program's own copy included, still in place.
    EXPECT_EQ(read_file(frame_ / "maker.ini"), kSettings);
    EXPECT_TRUE(fs::exists(plugin_ / "bin" / "kadrolist.exe"));
    EXPECT_TRUE(fs::exists(plugin_ / "bin" / "kadro.dll"));
    EXPECT_TRUE(fs::exists(plugin_ / "templates" / "report.fm"));
    EXPECT_TRUE(fs::exists(plugin_ / "dropkiln"));
  }

  void expect_removed() {
    // The whole plug-in folder, the program included, must be gone, and the scratch folder must be
    // empty.
    EXPECT_FALSE(fs::exists(plugin_)) << "the plug-in folder remains";
    EXPECT_TRUE(fs::is_empty(scratch_)) << "the clean-up left files in the scratch folder";
  }

  // The API and Client2 lines are the registration: the removal drops both and every other line
  // survives, giving kSettingsKept.
  static inline const std::string kSettings =
      "[Frame]\n"
      "API=Kadro, kadro.dll\n"
      "Fonts=on\n"
      "Client2=Kadro kadro_dll\n"
      "Last=1\n";
  static inline const std::string kSettingsKept = "[Frame]\nFonts=on\nLast=1\n";

  // program_ is the built program; root_ the per-test temporary folder; frame_ and plugin_ the
  // current installation and its kadro folder.
  fs::path program_, root_, scratch_, frame_, plugin_;
};

TEST_F(Dropkiln, RemovesThePluginItsRegistrationAndItself) {
  // Yes, yes, then Enter at the final prompt; an exit status of 1 is what a finished run gives
  // here.
  Outcome r = run({"y", "y", ""});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, banner(plugin_.string()) + ready(plugin_.string()) + removal(""));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(frame_ / "maker.ini"), kSettingsKept);
  expect_removed();
}

TEST_F(Dropkiln, FolderNamesWithBlanksAndQuotesReachTheCommandsIntact) {
  // A blank and an apostrophe in the installation's name; every path the program hands to a
  // command must reach it as one word.
  make_installation("Frame Maker's 7.0");
  fs::create_directories(frame_ / "Frame");  // what an unquoted name would hit
  write_file(plugin_ / "templates" / "a b.fm", "document");
  // Full words starting with y are accepted as well as a single y.
  Outcome r = run({"yes", "yes", ""});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, banner(plugin_.string()) + ready(plugin_.string()) + removal(""));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(frame_ / "maker.ini"), kSettingsKept);
  // The empty Frame folder, where the first word of an unquoted path would point, must survive the
  // removal.
  EXPECT_TRUE(fs::exists(frame_ / "Frame"));
  expect_removed();
}

TEST_F(Dropkiln, EachQuestionIsShownBeforeItsAnswerIsRead) {
  // Nothing is typed before the question is on the screen: a question that
  // stays in the output buffer leaves the run waiting until the time limit.
  Outcome r = run_with_terminal(plugin_ / "dropkiln", plugin_,
                                {{"Do you wish to continue? (yN) ", "y\n"},
                                 {"   Press Y to remove, Enter or N to exit: ", "y\n"},
                                 {"Press ENTER to exit...", "\n"}},
                                {{"TMP", scratch_.string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, banner(plugin_.string()) + ready(plugin_.string()) + removal(""));
  expect_removed();
}

TEST_F(Dropkiln, AMissingScratchFolderIsMadeRelativeToTheStartingFolder) {
  // The removals change folders before the clean-up; a relative name still
  // means the same place.
  Outcome r = run_with_terminal(plugin_ / "dropkiln", plugin_, {{"", "y\ny\n\n"}},
                                {{"TMP", "../new scratch"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(plugin_));
  EXPECT_TRUE(fs::is_directory(frame_ / "new scratch"));
  EXPECT_TRUE(fs::is_empty(frame_ / "new scratch"));
  EXPECT_FALSE(fs::exists(root_ / "new scratch"));
}

TEST_F(Dropkiln, AStartingFolderThatIsGoneIsReported) {
  fs::path gone = root_ / "gone";
  fs::create_directory(gone);
  // The last argument removes the empty folder after the child has entered it; one y answers the
  // first question and the Enter answers the final prompt.
  Outcome r = run_with_terminal(program_, gone, {{"", "y\n\n"}}, {{"TMP", scratch_.string()}},
                                false, true);
  EXPECT_EQ(r.status, 1);
  // The folder has no name any more: what is shown is the separator alone.
  const std::string expected = banner("");
  EXPECT_EQ(r.out, expected +
                       "\n"
                       "Validating removal location...\n"
                       "\n"
                       "Can't find the main Kadro folder under /\n"
                       "Be sure to start this uninstaller from within the Kadro folder  \n"
                       "under the main FrameMaker installation location. You can move this  \n"
                       "uninstaller to that location if needed.\n" + kLeave);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(frame_ / "maker.ini"), kSettings);
}

TEST_F(Dropkiln, OnlyAnAnswerBeginningWithYGoesOnAtTheFirstQuestion) {
  // Only the first character counts, in either case; an empty line, any other letter, and even a
  // leading blank refuse.
  struct Case { std::string answer; bool goes_on; };
  for (const Case& c : std::vector<Case>{{"n", false}, {"N", false}, {"", false}, {"no", false},
                                         {"No", false}, {"nope", false}, {"x", false}, {" y", false},
                                         {"y", true}, {"Y", true}, {"yes", true}, {"Yes", true}}) {
    SCOPED_TRACE("answer '" + c.answer + "'");
    // The second answer refuses too; after a refusal at the first question
    // it is the one that Leave reads.
    Outcome r = run({c.answer, "no", ""});
    // Every answer ends with exit status 1 and the final prompt, whether or not the second
    // question was reached.
    EXPECT_EQ(r.status, 1);
    std::string expected = banner(plugin_.string());
    if (c.goes_on) expected += ready(plugin_.string());
    expected += kNotRemoved + kLeave;
    EXPECT_EQ(r.out, expected);
    expect_untouched();
  }
}

TEST_F(Dropkiln, OnlyAnAnswerBeginningWithYGoesOnAtTheSecondQuestion) {
  // The same refusals at the second question, after a yes at the first, each leaving the
  // installation untouched.
  for (const std::string answer : {"n", "N", "", "no", "No", "NO", "nope", "x"}) {
    SCOPED_TRACE("answer '" + answer + "'");
    Outcome r = run({"y", answer, ""});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner(plugin_.string()) + ready(plugin_.string()) + kNotRemoved + kLeave);
    expect_untouched();
  }
  // Yes in capitals at both questions goes on to the full removal.
  Outcome r = run({"Yes", "Yes", ""});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, banner(plugin_.string()) + ready(plugin_.string()) + removal(""));
  expect_removed();
}

TEST_F(Dropkiln, TheEndOfTerminalInputRefuses) {
  // Ctrl-D at the start of a line ends the terminal's input.  A read that
  // finds no line is no "yes", even after an earlier "y".
  const std::string end_of_input = "\x04\x04\x04";
  // One end of input for each of up to three reads, so the first question already finds no line
  // and refuses.
  Outcome r = type(end_of_input);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, banner(plugin_.string()) + kNotRemoved + kLeave);
  expect_untouched();
  // A yes passes the first question; the second read then finds end of input and refuses.
  r = type("y\n" + end_of_input);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, banner(plugin_.string()) + ready(plugin_.string()) + kNotRemoved + kLeave);
  expect_untouched();
}

TEST_F(Dropkiln, SettingsWithoutTheRegistrationAreWrittenBackUnchanged) {
  // A line that names Kadro and its program but not the registration is left alone: the file comes
  // back byte for byte and the removal still goes on.
  const std::string settings = "[Frame]\nFonts=on\nKadro=kadro.exe\n";
  write_file(frame_ / "maker.ini", settings);
  Outcome r = run({"y", "y", ""});
  EXPECT_EQ(r.status, 1);
  std::string ini = (frame_ / "maker.ini").string();
  EXPECT_EQ(r.out, banner(plugin_.string()) + ready(plugin_.string()) +
                       removal("\nNo Kadro registration found in " + ini + "\n"
                               "Perhaps Kadro has already been removed...\n\n"));
  EXPECT_EQ(read_file(frame_ / "maker.ini"), settings);
  expect_removed();
}

TEST_F(Dropkiln, SettingsOfOnlyTheRegistrationStayAsAnEmptyFile) {
  // A file whose only line is the registration is rewritten empty rather than deleted.
  write_file(frame_ / "maker.ini", "API=kadro.dll\n");
  Outcome r = run({"y", "y", ""});
  EXPECT_EQ(r.status, 1);
  ASSERT_TRUE(fs::exists(frame_ / "maker.ini"));
  EXPECT_EQ(read_file(frame_ / "maker.ini"), "");
  expect_removed();
}

TEST_F(Dropkiln, NoSettingsFileMeansNoFrameMakerInstallation) {
  // Without maker.ini the program stops before deleting anything, leaves every plug-in file in
  // place and uses nothing from the scratch folder.
  fs::remove(frame_ / "maker.ini");
  Outcome r = run({"y", "y", ""});
  EXPECT_EQ(r.status, 1);
  std::string ini = (frame_ / "maker.ini").string();
  EXPECT_EQ(r.out, banner(plugin_.string()) + ready(plugin_.string()) +
                       "\nRemoving Kadro API registration from " + ini + "...\n"
                       "\n"
                       "This does not appear to be a valid FrameMaker installation.\n" +
                       ini + " was not found.\n"
                       "\n"
                       "If there IS a valid FrameMaker installation at " + frame_.string() + "/,\n"
                       "perform the Kadro removal manually, by reversing the steps\n"
                       "in Appendix A of the Kadro User's Guide.\n"
                       "\n"
                       "Kadro not removed.\n" + kLeave);
  EXPECT_FALSE(fs::exists(frame_ / "maker.ini"));
  EXPECT_TRUE(fs::exists(plugin_ / "bin" / "kadrolist.exe"));
  EXPECT_TRUE(fs::exists(plugin_ / "templates" / "report.fm"));
  EXPECT_TRUE(fs::exists(plugin_ / "dropkiln"));
  EXPECT_TRUE(fs::is_empty(scratch_));
}

TEST_F(Dropkiln, SettingsThatCannotBeReadOrReplacedStopTheRemoval) {
  std::string ini = (frame_ / "maker.ini").string();
  // Both cases end with the same message after the "Reading" line and leave the plug-in in place.
  const std::string cannot = ini + " apparently can't be updated.\n"
      "Complete the uninstall process by reversing the manual installation \n"
      "steps given in Appendix A of the Kadro 7 User's Guide.\n"
      "Kadro uninstall not completed.\n" + kLeave;
  const std::string head = banner(plugin_.string()) + ready(plugin_.string()) +
                           "\nRemoving Kadro API registration from " + ini + "...\n\n"
                           "Reading " + ini + "\n\n";
  {
    SCOPED_TRACE("a file without read permission");
    fs::permissions(frame_ / "maker.ini", fs::perms::none);
    // Without honour_permissions a superuser could read the file regardless of its mode; status
    // 123 means the capabilities could not be dropped, and the test is skipped.
    Outcome r = type("y\ny\n\n", true);
    if (r.status == 123) GTEST_SKIP() << "file permissions cannot be made to hold";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, head + cannot);
    // Read permission is given back only so that the contents can be checked.
    fs::permissions(frame_ / "maker.ini", fs::perms::owner_read);
    EXPECT_EQ(read_file(frame_ / "maker.ini"), kSettings);  // not emptied
  }
  {
    SCOPED_TRACE("a folder named maker.ini");
    fs::remove(frame_ / "maker.ini");
    // A folder in the file's place gives the same refusal without relying on permissions.
    fs::create_directory(frame_ / "maker.ini");
    Outcome r = run({"y", "y", ""});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, head + cannot);
    EXPECT_TRUE(fs::is_directory(frame_ / "maker.ini"));
  }
  EXPECT_TRUE(fs::exists(plugin_ / "bin" / "kadrolist.exe"));
  EXPECT_TRUE(fs::exists(plugin_ / "templates" / "report.fm"));
  EXPECT_TRUE(fs::exists(plugin_ / "dropkiln"));
}

TEST_F(Dropkiln, TheRegistrationIsFoundInAnyCase) {
  // An upper-case library name and a Windows path ending in Kadro.Dll are both taken as
  // registration lines and dropped.
  write_file(frame_ / "maker.ini", "[Frame]\nAPI=Kadro, KADRO.DLL\nFonts=on\nClient=C:\\Kadro\\Kadro.Dll\nLast=1\n");
  Outcome r = run({"y", "y", ""});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, banner(plugin_.string()) + ready(plugin_.string()) + removal(""));
  EXPECT_EQ(read_file(frame_ / "maker.ini"), kSettingsKept);
  expect_removed();
}

// What the FrameMaker folder holds besides the plug-in: the replacement of
// maker.ini leaves nothing of its own behind.
std::vector<std::string> folder_names(const fs::path& folder) {
  // Sorted names of the folder's direct entries, for exact comparison; any temporary file left
  // beside maker.ini would show up here.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The settings are written back as the same file: mode, owner and group stay, and a symbolic link
// stays a link to its target.
TEST_F(Dropkiln, TheSettingsKeepTheirOwnerModeAndLink) {
  {
    SCOPED_TRACE("a 0640 file of another user");
    fs::path ini = frame_ / "maker.ini";
    ASSERT_EQ(chmod(ini.c_str(), 0640), 0);
    // Changing the owner works only for a superuser; otherwise only the mode and the unchanged
    // owner and group are checked.
    bool owned = geteuid() == 0 && chown(ini.c_str(), 12345, 12346) == 0;
    struct stat before;
    ASSERT_EQ(stat(ini.c_str(), &before), 0);
    Outcome r = run({"y", "y", ""});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner(plugin_.string()) + ready(plugin_.string()) + removal(""));
    EXPECT_EQ(read_file(ini), kSettingsKept);
    struct stat after;
    ASSERT_EQ(stat(ini.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    if (owned) {
      EXPECT_EQ(after.st_uid, 12345u);
    }
    // Nothing but maker.ini is left in the FrameMaker folder once the plug-in is gone.
    EXPECT_EQ(folder_names(frame_), std::vector<std::string>{"maker.ini"});
    expect_removed();
  }
  {
    SCOPED_TRACE("a symbolic link to the real file");
    // A second installation whose maker.ini is a relative link to a file kept in root_/settings.
    make_installation("FrameMaker 2");
    fs::create_directory(root_ / "settings");
    fs::rename(frame_ / "maker.ini", root_ / "settings" / "maker.ini");
    ASSERT_EQ(chmod((root_ / "settings" / "maker.ini").c_str(), 0604), 0);
    fs::create_symlink("../settings/maker.ini", frame_ / "maker.ini");
    Outcome r = run({"y", "y", ""});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner(plugin_.string()) + ready(plugin_.string()) + removal(""));
    // The link itself survives with the same target; only the file it points to gets the new
    // contents and keeps its 0604 mode.
    EXPECT_TRUE(fs::is_symlink(frame_ / "maker.ini"));
    EXPECT_EQ(fs::read_symlink(frame_ / "maker.ini"), fs::path("../settings/maker.ini"));
    EXPECT_EQ(read_file(root_ / "settings" / "maker.ini"), kSettingsKept);
    struct stat after;
    ASSERT_EQ(stat((root_ / "settings" / "maker.ini").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0604u);
    EXPECT_EQ(folder_names(root_ / "settings"), std::vector<std::string>{"maker.ini"});
    expect_removed();
  }
}

TEST_F(Dropkiln, AReadOnlySettingsFileIsRefusedAsOnWindows) {
  fs::path ini = frame_ / "maker.ini";
  // Read-only for everyone; no honour_permissions is passed, so the expected refusal does not rest
  // on the process lacking the power to write the file.
  ASSERT_EQ(chmod(ini.c_str(), 0444), 0);
  Outcome r = run({"y", "y", ""});
  EXPECT_EQ(r.status, 1);
  std::string name = ini.string();
  EXPECT_EQ(r.out, banner(plugin_.string()) + ready(plugin_.string()) +
                       "\nRemoving Kadro API registration from " + name + "...\n\n"
                       "Reading " + name + "\n\n\n" + name + " apparently can't be updated.\n"
                       "Complete the uninstall process by reversing the manual installation \n"
                       "steps given in Appendix A of the Kadro 7 User's Guide.\n"
                       "Kadro uninstall not completed.\n" + kLeave);
  struct stat after;
  ASSERT_EQ(stat(ini.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0444u);
  expect_untouched();
  // Only kadro and maker.ini remain: no copy or half-written file is left beside the settings.
  EXPECT_EQ(folder_names(frame_), (std::vector<std::string>{"kadro", "maker.ini"}));
}

TEST_F(Dropkiln, MissingPluginFoldersAreSkipped) {
  // With bin gone the program prints a skip line for it and goes on to templates.
  fs::remove_all(plugin_ / "bin");
  Outcome r = run({"y", "y", ""});
  EXPECT_EQ(r.status, 1);
  std::string p = plugin_.string();
  EXPECT_NE(r.out.find("   \nno " + p + "/bin folder found, skipping...\n"
                       "Deleting all in " + p + "/templates\n"),
            std::string::npos) << r.out;
  EXPECT_EQ(read_file(frame_ / "maker.ini"), kSettingsKept);
  expect_removed();
}

}  // namespace
