// End-to-end test runner: runs the built programs on table files of cases and
// compares standard output, standard error and exit status exactly.
//
//   e2e_runner --bin BUILD/bin [--wine WRAPPER] FILE.cases...
//
// With --wine the programs are Windows programs (PROGRAM.exe in the bin
// directory) started through WRAPPER (a script that runs wine); CR LF in
// their standard output and standard error is compared as LF.
//
// Case-file format (one file holds many cases; see also docs/internals/testing.md):
//
//   # a comment (outside blocks)
//   === name of the case           starts a case; every key below belongs to it
//   image fixture:NAME             the image: a fixture the runner makes with the
//                                  image writer (list below), or
//   image FILE                     a file, relative to the case file's directory
//   program <<END                  AWK source, compiled and run by
//   ...                            "vexc SOURCE ARGS" (the case is skipped while
//   END                            build/bin/vexc does not exist)
//   source <<END ... END           AWK source written to prog.awk and compiled by
//                                  "vexc -f prog.awk -o prog.ae": the image, run
//                                  as any other (also skipped without vexc)
//   vexc WORD...                   options given to vexc before the program or
//                                  -f (for program and source), e.g. --classic
//   args WORD...                   program arguments
//   run WORD...                    the whole command instead of the default one;
//                                  the first word is a program of the bin
//                                  directory (vexrun, vexbind, vexc) or ./NAME
//   bind NAME [OPTION...]          bind the image with vexbind to ./NAME (with
//                                  the options, e.g. --name) and run
//                                  "./NAME ARGS" instead of "vexrun prog.ae ARGS"
//   env NAME=VALUE                 set in the program's environment
//   unset NAME                     removed from the program's environment
//   file NAME <<END ... END        a file created in the work directory
//   stdin <<END ... END            standard input (default: empty)
//   stdout <<END ... END           expected standard output (default: empty)
//   stderr <<END ... END           expected standard error (default: empty)
//   status N                       expected exit status (default 0)
//   peers all                      differential case (program only): also run
//   peers NAME...                  "PEER PROGRAM ARGS" for each peer named
//                                  (all: gawk mawk original-awk) that is on PATH,
//                                  each in a fresh work directory with the same
//                                  files, stdin and environment; vexc's standard
//                                  output and exit status must equal every
//                                  peer's (a difference fails with a diff).
//                                  Peers' standard error is ignored; vexc's is
//                                  compared with stderr as usual.  stdout and
//                                  status, when given, are checked as well
//                                  (without any peer, status defaults to 0).
//                                  With "all", peers that disagree among
//                                  themselves fail the case: name the peers the
//                                  case follows instead.  Peers not installed
//                                  are left out; with none and no stdout the
//                                  case is skipped.
//   platform linux|windows REASON  the case only runs on that system (a
//                                  Windows run is one with --wine); elsewhere
//                                  it is skipped, the reason shown
//
// A key with a one-line value may give it after the key instead of a block:
// "stdout hello" means the text "hello\n".  A block "KEY <<TAG" takes every
// following line up to a line that is exactly TAG, each with its newline;
// "KEY <<TAG-" drops the final newline.  Words split at blanks; "double" or
// 'single' quotes group.  In args, run, file contents, stdout and stderr,
// @WORK@ stands for the case's work directory and @BIN@ for the bin directory.
//
// Every case runs in a fresh work directory: the image is written there as
// prog.ae, so the default command is "vexrun prog.ae ARGS".  A case fails
// when a program is killed by a signal or writes a sanitizer report, whatever
// the expectations say.
//
// Fixtures: empty (no phase functions: runs nothing), globals (user globals
// count and name, source file C:\src\MAIN.AWK; nothing runs), arglist (an
// embedded argument list "prog -v nosuch=1 *.none"), bad-magic (a whole image whose
// magic is wrong), short (the first 100 bytes of an image).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "image/image_format.h"
#if VEX_HAVE_IMAGE_WRITER
#include "image_writer.h"
#endif

namespace {

struct Case {
  std::string name;
  int line = 0;
  std::string image;  // "fixture:NAME" or a path
  std::string program;
  std::vector<std::string> vexc_options;  // before the program / -f
  bool has_program = false;
  std::string source;
  bool has_source = false;
  std::vector<std::string> args;
  std::vector<std::string> run;
  std::string bind;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> unset;
  std::vector<std::pair<std::string, std::string>> files;
  std::string stdin_text, stdout_text, stderr_text;
  bool has_stdout = false;
  bool has_status = false;
  int status = 0;
  std::vector<std::string> peers;  // differential case: the peers compared with
  bool all_peers = false;
  std::string platform;         // empty: every system
  std::string platform_reason;
};

const char* const kAllPeers[] = {"gawk", "mawk", "original-awk"};

std::string bin_dir;
std::string wine;        // the wrapper that starts Windows programs, or empty
std::string exe_suffix;  // ".exe" with --wine

std::string bin_program(const std::string& name) { return bin_dir + "/" + name + exe_suffix; }

// Windows programs end their text lines with CR LF: compared as LF.
std::string fold_line_ends(const std::string& text) {
  if (wine.empty()) return text;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

bool fail_parse(const std::string& file, int line, const std::string& message) {
  std::cerr << file << ":" << line << ": " << message << "\n";
  return false;
}

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (char c : text) {
    if (quote) {
      if (c == quote) quote = 0;
      else word += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

std::string substitute(std::string text, const std::string& work) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"@WORK@", work}, {"@BIN@", bin_dir}}) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
  }
  return text;
}

bool parse_cases(const std::string& path, std::vector<Case>* cases) {
  std::ifstream in(path);
  if (!in) return fail_parse(path, 0, "can not read the case file");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  Case* current = nullptr;
  for (size_t i = 0; i < lines.size(); ++i) {
    int number = int(i + 1);
    const std::string& line = lines[i];
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("===", 0) == 0) {
      cases->emplace_back();
      current = &cases->back();
      current->name = line.substr(line.find_first_not_of("= ") == std::string::npos
                                      ? line.size()
                                      : line.find_first_not_of("= "));
      current->line = number;
      continue;
    }
    if (!current) return fail_parse(path, number, "a key before the first \"=== name\" line");
    size_t space = line.find(' ');
    std::string key = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    std::string value;
    bool block = rest.rfind("<<", 0) == 0 ||
                 (key == "file" && rest.find(" <<") != std::string::npos);
    std::string file_name;
    if (key == "file") {
      size_t mark = rest.find(" <<");
      if (mark == std::string::npos) return fail_parse(path, number, "file needs NAME <<TAG");
      file_name = rest.substr(0, mark);
      rest = rest.substr(mark + 1);
    }
    if (block) {
      std::string tag = rest.substr(2);
      bool chomp = !tag.empty() && tag.back() == '-';
      if (chomp) tag.pop_back();
      if (tag.empty()) return fail_parse(path, number, "a block needs a closing tag");
      size_t j = i + 1;
      for (; j < lines.size() && lines[j] != tag; ++j) value += lines[j] + "\n";
      if (j == lines.size()) return fail_parse(path, number, "block without its closing line " + tag);
      if (chomp && !value.empty()) value.pop_back();
      i = j;
    } else {
      value = rest;
    }
    auto text_value = [&] { return block ? value : value + "\n"; };
    if (key == "image") current->image = value;
    else if (key == "program") { current->program = text_value(); current->has_program = true; }
    else if (key == "source") { current->source = text_value(); current->has_source = true; }
    else if (key == "args") current->args = split_words(value);
    else if (key == "vexc") current->vexc_options = split_words(value);
    else if (key == "run") current->run = split_words(value);
    else if (key == "bind") current->bind = value;
    else if (key == "env") {
      size_t eq = value.find('=');
      if (eq == std::string::npos) return fail_parse(path, number, "env needs NAME=VALUE");
      current->env.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else if (key == "unset") current->unset.push_back(value);
    else if (key == "file") current->files.emplace_back(file_name, value);
    else if (key == "stdin") current->stdin_text = text_value();
    else if (key == "stdout") { current->stdout_text = text_value(); current->has_stdout = true; }
    else if (key == "stderr") current->stderr_text = text_value();
    else if (key == "status") { current->status = std::atoi(value.c_str()); current->has_status = true; }
    else if (key == "peers") {
      current->peers = split_words(value);
      current->all_peers = current->peers.size() == 1 && current->peers[0] == "all";
      if (current->all_peers) current->peers.assign(std::begin(kAllPeers), std::end(kAllPeers));
      if (current->peers.empty()) return fail_parse(path, number, "peers needs all or peer names");
    }
    else if (key == "platform") {
      std::vector<std::string> words = split_words(value);
      if (words.empty() || (words[0] != "linux" && words[0] != "windows") || words.size() < 2)
        return fail_parse(path, number, "platform needs linux or windows and a reason");
      current->platform = words[0];
      current->platform_reason = value.substr(value.find(' ') + 1);
    }
    else return fail_parse(path, number, "unknown key '" + key + "'");
  }
  for (const Case& c : *cases)
    if (!c.peers.empty() && (!c.has_program || !c.run.empty() || !c.image.empty() || c.has_source))
      return fail_parse(path, c.line, "a case with peers needs program (and no image, source or run)");
  return true;
}

// ---------------------------------------------------------------------------
// Fixtures
// ---------------------------------------------------------------------------

bool make_fixture(const std::string& name, std::vector<uint8_t>* out, std::string* error) {
#if VEX_HAVE_IMAGE_WRITER
  try {
    vexc::ImageWriter w;
    if (name == "empty") {
      *out = w.finish();
    } else if (name == "globals") {
      int main_file = w.add_source_file("C:\\src\\MAIN.AWK", 0, 0);
      w.add_global("count", main_file);
      w.add_global("name", main_file);
      *out = w.finish();
    } else if (name == "arglist") {
      w.set_argument_list({"prog", "-v", "nosuch=1", "*.none"});
      *out = w.finish();
    } else if (name == "bad-magic") {
      *out = w.finish();
      (*out)[0] ^= 0xFF;
    } else if (name == "short") {
      *out = w.finish();
      out->resize(100);
    } else {
      *error = "unknown fixture '" + name + "'";
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    *error = std::string("image writer: ") + e.what();
    return false;
  }
#else
  (void)name;
  (void)out;
  *error = "fixtures need the image writer";
  return false;
#endif
}

// ---------------------------------------------------------------------------
// Running
// ---------------------------------------------------------------------------

struct Outcome {
  std::string out, err;
  int status = -1;
  int signal = 0;
  bool timed_out = false;
};

Outcome run_command(const std::vector<std::string>& command, const std::string& work,
                    const Case& c) {
  Outcome result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) {
    result.err = "pipe failed";
    return result;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    if (chdir(work.c_str()) != 0) _exit(126);
    for (const auto& name : c.unset) unsetenv(name.c_str());
    for (const auto& [name, value] : c.env) setenv(name.c_str(), substitute(value, work).c_str(), 1);
    std::vector<char*> argv;
    if (!wine.empty()) argv.push_back(const_cast<char*>(wine.c_str()));
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    std::fprintf(stderr, "e2e_runner: can not start %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  signal(SIGPIPE, SIG_IGN);

  size_t written = 0;
  const std::string& input = c.stdin_text;
  if (input.empty()) { close(in_pipe[1]); in_pipe[1] = -1; }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int open_outputs = 2;
  while (open_outputs > 0) {
    pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_pipe[1], POLLOUT, 0}};
    int n = poll(fds, in_pipe[1] >= 0 ? 3 : 2, 200);
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    if (n <= 0) continue;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      ssize_t got = read(fds[k].fd, buffer, sizeof buffer);
      if (got > 0) {
        (k == 0 ? result.out : result.err).append(buffer, size_t(got));
      } else {
        close(fds[k].fd);
        (k == 0 ? out_pipe[0] : err_pipe[0]) = -1;
        --open_outputs;
      }
    }
    if (in_pipe[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = write(in_pipe[1], input.data() + written, input.size() - written);
      if (put > 0) written += size_t(put);
      if (put < 0 || written == input.size()) {
        close(in_pipe[1]);
        in_pipe[1] = -1;
      }
    }
  }
  for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]})
    if (fd >= 0) close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::string make_work_directory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vex-e2e-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) return "";
  return buffer.data();
}

void remove_tree(const std::string& path) {
  std::string command = "rm -rf '" + path + "'";
  if (std::system(command.c_str()) != 0) std::cerr << "e2e_runner: could not remove " << path << "\n";
}

// Removes a work directory when the run that made it ends.
struct TreeRemover {
  std::string path;
  ~TreeRemover() { remove_tree(path); }
};

bool write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return bool(out);
}

std::string show(const std::string& text) {
  std::string shown;
  for (char c : text) {
    if (c == '\n') shown += "\\n\n      ";
    else if (c == '\t') shown += "\\t";
    else if (static_cast<unsigned char>(c) < 32) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      shown += hex;
    } else shown += c;
  }
  return shown;
}

enum Result { PASS, FAIL, SKIP };

bool write_files(const Case& c, const std::string& work, std::string* why) {
  for (const auto& [name, content] : c.files) {
    std::string path = work + "/" + name;
    for (size_t slash = path.find('/', work.size() + 1); slash != std::string::npos; slash = path.find('/', slash + 1))
      mkdir(path.substr(0, slash).c_str(), 0777);
    if (!write_bytes(path, substitute(content, work))) {
      *why = "can not create file " + name;
      return false;
    }
  }
  return true;
}

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Runs the case's program with ENGINE (vexc with its options, or a peer) in a
// fresh work directory.  Work directory paths are replaced by @WORK@ in the
// outputs so that runs in different directories compare equal.
bool run_program(const Case& c, const std::vector<std::string>& engine, Outcome* got, std::string* why) {
  std::string work = make_work_directory();
  if (work.empty()) {
    *why = "can not create a work directory";
    return false;
  }
  TreeRemover cleanup{work};
  if (!write_files(c, work, why)) return false;
  std::vector<std::string> command = engine;
  command.push_back(c.program);
  for (const auto& word : c.args) command.push_back(substitute(word, work));
  *got = run_command(command, work, c);
  for (std::string* text : {&got->out, &got->err})
    for (size_t at = text->find(work); at != std::string::npos; at = text->find(work, at))
      text->replace(at, work.size(), "@WORK@");
  return true;
}

// A unified diff of two texts (from diff -u), indented for the report.
std::string diff_texts(const std::string& expected_label, const std::string& expected,
                       const std::string& got_label, const std::string& got) {
  std::string work = make_work_directory();
  if (work.empty()) return "  (no diff: can not create a work directory)\n";
  TreeRemover cleanup{work};
  write_bytes(work + "/" + expected_label, expected);
  write_bytes(work + "/" + got_label, got);
  Outcome diff = run_command({find_on_path("diff"), "-u", "--label", expected_label, "--label", got_label,
                              expected_label, got_label},
                             work, Case{});
  std::string shown;
  std::stringstream lines(diff.out);
  for (std::string line; std::getline(lines, line);) shown += "      " + line + "\n";
  return shown;
}

// A differential case: vexc against each named peer that is installed.
Result run_peers_case(const Case& c, std::string* why) {
  std::string vexc = bin_dir + "/vexc";
  if (access(vexc.c_str(), X_OK) != 0) {
    *why = "vexc is not built";
    return SKIP;
  }
  std::vector<std::string> engine = {vexc};
  engine.insert(engine.end(), c.vexc_options.begin(), c.vexc_options.end());
  Outcome got;
  if (!run_program(c, engine, &got, why)) return FAIL;

  std::ostringstream problems;
  if (got.timed_out) problems << "  timed out after 60 seconds\n";
  if (got.signal) problems << "  killed by signal " << got.signal << "\n";
  if (got.err.find("Sanitizer") != std::string::npos || got.err.find("runtime error:") != std::string::npos)
    problems << "  sanitizer report on standard error\n";
  if (got.err != c.stderr_text)
    problems << "  vexc stderr expected:\n      " << show(c.stderr_text) << "\n  vexc stderr got:\n      "
             << show(got.err) << "\n";
  if (c.has_stdout && got.out != c.stdout_text)
    problems << "  vexc stdout differs from the case's stdout:\n" << diff_texts("expected", c.stdout_text, "vexc", got.out);
  if (c.has_status && got.status != c.status)
    problems << "  vexc status: expected " << c.status << ", got " << got.status << "\n";

  int compared = 0;
  std::string first_peer, first_out;
  int first_status = 0;
  for (const auto& peer : c.peers) {
    std::string path = find_on_path(peer);
    if (path.empty()) continue;
    Outcome theirs;
    if (!run_program(c, {path}, &theirs, why)) return FAIL;
    if (theirs.timed_out || theirs.signal) {
      problems << "  peer " << peer << (theirs.timed_out ? " timed out" : " was killed by a signal") << "\n";
      continue;
    }
    ++compared;
    if (compared == 1) {
      first_peer = peer;
      first_out = theirs.out;
      first_status = theirs.status;
    } else if (c.all_peers && (theirs.out != first_out || theirs.status != first_status)) {
      problems << "  peers disagree (name the peers the case follows): " << first_peer << " and " << peer << "\n"
               << diff_texts(first_peer, first_out, peer, theirs.out);
    }
    if (theirs.out != got.out)
      problems << "  vexc stdout differs from " << peer << ":\n" << diff_texts(peer, theirs.out, "vexc", got.out);
    if (theirs.status != got.status)
      problems << "  vexc status " << got.status << ", " << peer << " status " << theirs.status << "\n";
  }
  if (compared == 0 && !c.has_stdout && problems.str().empty()) {
    *why = "no peer installed";
    return SKIP;
  }
  // Without a peer, the status is checked as in other cases (default 0).
  if (compared == 0 && !c.has_status && got.status != c.status)
    problems << "  vexc status: expected " << c.status << ", got " << got.status << "\n";
  *why = problems.str();
  return why->empty() ? PASS : FAIL;
}

Result run_case(const Case& c, const std::string& case_dir, std::string* why) {
  std::string system = wine.empty() ? "linux" : "windows";
  if (!c.platform.empty() && c.platform != system) {
    *why = "only on " + c.platform + ": " + c.platform_reason;
    return SKIP;
  }
  // Peers are Linux programs: differential cases run on Linux only.
  if (!c.peers.empty()) {
    if (!wine.empty()) {
      *why = "differential cases compare with the Linux peers";
      return SKIP;
    }
    return run_peers_case(c, why);
  }
  std::string work = make_work_directory();
  if (work.empty()) {
    *why = "can not create a work directory";
    return FAIL;
  }
  TreeRemover cleanup{work};

  if (!c.image.empty()) {
    std::string bytes;
    if (c.image.rfind("fixture:", 0) == 0) {
      std::vector<uint8_t> image;
      if (!make_fixture(c.image.substr(8), &image, why)) return why->find("need") != std::string::npos ? SKIP : FAIL;
      bytes.assign(image.begin(), image.end());
    } else {
      std::ifstream in(case_dir + "/" + c.image, std::ios::binary);
      if (!in) {
        *why = "can not read image " + c.image;
        return FAIL;
      }
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (!write_bytes(work + "/prog.ae", bytes)) {
      *why = "can not write prog.ae";
      return FAIL;
    }
  }
  if (c.has_source) {
    std::string vexc = bin_program("vexc");
    if (access(vexc.c_str(), X_OK) != 0) {
      *why = "vexc is not built";
      return SKIP;
    }
    if (!write_bytes(work + "/prog.awk", c.source)) {
      *why = "can not write prog.awk";
      return FAIL;
    }
    std::vector<std::string> compile = {vexc};
    compile.insert(compile.end(), c.vexc_options.begin(), c.vexc_options.end());
    for (const char* word : {"-f", "prog.awk", "-o", "prog.ae"}) compile.push_back(word);
    Outcome compiled = run_command(compile, work, Case{});
    if (compiled.status != 0 || compiled.signal) {
      *why = "vexc could not compile the source: " + compiled.err;
      return FAIL;
    }
  }
  if (!write_files(c, work, why)) return FAIL;

  std::vector<std::string> command;
  if (!c.run.empty()) {
    for (const auto& word : c.run) command.push_back(substitute(word, work));
    if (command[0].find('/') == std::string::npos) command[0] = bin_program(command[0]);
    else if (command[0].rfind("./", 0) == 0) command[0] = work + command[0].substr(1);
  } else if (c.has_program) {
    std::string vexc = bin_program("vexc");
    if (access(vexc.c_str(), X_OK) != 0) {
      *why = "vexc is not built";
      return SKIP;
    }
    command = {vexc};
    command.insert(command.end(), c.vexc_options.begin(), c.vexc_options.end());
    command.push_back(c.program);
    for (const auto& word : c.args) command.push_back(substitute(word, work));
  } else {
    if (c.image.empty() && !c.has_source) {
      *why = "a case needs image, source, program or run";
      return FAIL;
    }
    if (!c.bind.empty()) {
      // "bind NAME [vexbind options]": the image bound to ./NAME (NAME.exe
      // on Windows, which finds programs by their suffix).
      std::vector<std::string> words = split_words(c.bind);
      std::string bound_name = words[0] + exe_suffix;
      std::vector<std::string> binding = {bin_program("vexbind"), "prog.ae", "-o", bound_name};
      binding.insert(binding.end(), words.begin() + 1, words.end());
      Outcome bound = run_command(binding, work, Case{});
      if (bound.status != 0) {
        *why = "vexbind failed: " + bound.err;
        return FAIL;
      }
      command = {work + "/" + bound_name};
    } else {
      command = {bin_program("vexrun"), "prog.ae"};
    }
    for (const auto& word : c.args) command.push_back(substitute(word, work));
  }

  Outcome got = run_command(command, work, c);
  got.out = fold_line_ends(got.out);
  got.err = fold_line_ends(got.err);
  std::string expected_out = substitute(c.stdout_text, work);
  std::string expected_err = substitute(c.stderr_text, work);
  std::ostringstream problems;
  if (got.timed_out) problems << "  timed out after 60 seconds\n";
  if (got.signal) problems << "  killed by signal " << got.signal << "\n";
  if (got.err.find("Sanitizer") != std::string::npos || got.err.find("runtime error:") != std::string::npos)
    problems << "  sanitizer report on standard error\n";
  if (got.status != c.status && !got.signal)
    problems << "  status: expected " << c.status << ", got " << got.status << "\n";
  if (got.out != expected_out)
    problems << "  stdout expected:\n      " << show(expected_out) << "\n  stdout got:\n      " << show(got.out) << "\n";
  if (got.err != expected_err)
    problems << "  stderr expected:\n      " << show(expected_err) << "\n  stderr got:\n      " << show(got.err) << "\n";
  *why = problems.str();
  return why->empty() ? PASS : FAIL;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--bin" && i + 1 < argc) bin_dir = argv[++i];
    else if (arg == "--wine" && i + 1 < argc) wine = argv[++i], exe_suffix = ".exe";
    else files.push_back(arg);
  }
  if (bin_dir.empty() || files.empty()) {
    std::cerr << "usage: e2e_runner --bin BUILD/bin [--wine WRAPPER] FILE.cases...\n";
    return 2;
  }
  // Cases run in their own directories: the programs need absolute paths.
  if (char* absolute = realpath(bin_dir.c_str(), nullptr)) {
    bin_dir = absolute;
    std::free(absolute);
  }
  int passed = 0, failed = 0, skipped = 0;
  for (const auto& file : files) {
    std::vector<Case> cases;
    if (!parse_cases(file, &cases)) return 2;
    std::string dir = file.find('/') == std::string::npos ? "." : file.substr(0, file.rfind('/'));
    for (const Case& c : cases) {
      std::string why;
      switch (run_case(c, dir, &why)) {
        case PASS:
          ++passed;
          break;
        case SKIP:
          ++skipped;
          std::cout << "SKIP " << file << ":" << c.line << " " << c.name << " (" << why << ")\n";
          break;
        case FAIL:
          ++failed;
          std::cout << "FAIL " << file << ":" << c.line << " " << c.name << "\n" << why;
          break;
      }
    }
  }
  std::cout << passed << " passed, " << failed << " failed, " << skipped << " skipped\n";
  if (failed) return 1;
  return passed == 0 && skipped > 0 ? 77 : 0;
}
