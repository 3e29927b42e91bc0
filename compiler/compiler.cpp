// The compiler's front door: runs lexer, parser, resolver and code generator
// over the sources and turns every failure into a positioned diagnostic.
#include "compiler.h"

#include <cctype>

#include "codegen.h"
#include "parser.h"
#include "resolver.h"

namespace vexc {

namespace {

// Accepts only non-empty names that start with a letter or underscore and continue with letters,
// digits or underscores, so "x1" passes and "1x" or "a-b" fail.
bool plain_name(const std::string& n) {
  if (n.empty() || !(std::isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_')) return false;
  for (char c : n)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// Names a command-line assignment sets but the program never mentions.
void add_assigned_globals(Resolution& res, const std::vector<std::string>& assigned) {
  for (const std::string& n : assigned) {
    // Assigned names that are not identifiers, or that name a function or a builtin number, get no
    // global.
    if (!plain_name(n) || res.function_ids.count(n) || builtin_number(n)) continue;
    bool known = false;
    for (const GlobalVar& g : res.globals) known = known || g.name == n;
    for (int k = 0; k < imgfmt::kSpecialCount; ++k) known = known || n == imgfmt::special_names[k];
    for (int k = 0; k < imgfmt::kPredefinedGlobalCount; ++k) known = known || n == imgfmt::predefined_global_names[k];
    if (known) continue;
    GlobalVar g;
    g.name = n;
    // User global ids run on from kFirstUserGlobal in push order, so each new id is the base plus
    // the current count; source -1 marks a global with no source file.
    g.id = imgfmt::kFirstUserGlobal + int(res.globals.size());
    g.source = -1;
    res.globals.push_back(g);
  }
}

}  // namespace

CompileOutput compile(const std::vector<Source>& sources, const std::vector<std::string>& arguments,
                      uint16_t flags, uint32_t stamp, const std::vector<std::string>& assigned) {
  CompileOutput out;
  Diagnostics diag;
  try {
    Program prog = parse(sources, diag, (flags & imgfmt::kFlagPosix) != 0);
    Resolution res = resolve(prog, diag);
    // This runs after resolve, so the program's own globals are numbered before the assigned-only
    // ones.
    add_assigned_globals(res, assigned);
    // Code generation is skipped once parsing or resolving has reported an error.
    if (!diag.failed()) {
      ImageWriter writer;
      writer.set_flags(flags);
      writer.set_stamp(stamp);
      if (!arguments.empty()) writer.set_argument_list(arguments);
      try {
        generate(prog, res, sources, writer, diag);
        if (!diag.failed()) out.image = writer.finish();
      } catch (const ImageError& e) {
        diag.errors.push_back({Pos{0, 0, 0}, e.what()});
      }
    }
  } catch (const TooManyErrors&) {
    // The closing message reuses the position of the last recorded error.
    diag.errors.push_back({diag.errors.back().pos, "too many errors; giving up"});
  }
  out.errors = std::move(diag.errors);
  out.warnings = std::move(diag.warnings);
  // Any error discards the image, so callers never get one alongside errors.
  if (!out.errors.empty()) out.image.clear();
  return out;
}

std::string format_diagnostic(const Diagnostic& d, const std::vector<Source>& sources) {
  if (d.pos.line == 0 || d.pos.file < 0 || size_t(d.pos.file) >= sources.size())
    return "vexc: " + d.message + "\n";
  const Source& s = sources[size_t(d.pos.file)];
  std::string out = s.name + ":" + std::to_string(d.pos.line) + ":" + std::to_string(d.pos.column) +
                    ": " + d.message + "\n";
  size_t start = 0;
  for (int l = 1; l < d.pos.line && start != std::string::npos; ++l) {
    start = s.text.find('\n', start);
    if (start != std::string::npos) ++start;
  }
  // Reaching npos means the file has fewer lines than the position claims.
  if (start == std::string::npos || start > s.text.size()) return out;
  size_t end = s.text.find('\n', start);
  std::string text = s.text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Drops the carriage return of CRLF line endings.
  if (!text.empty() && text.back() == '\r') text.pop_back();
  // Long lines are shown as a window of 120 characters around the column.
  size_t column = size_t(d.pos.column > 0 ? d.pos.column - 1 : 0);
  // Only lines over 160 characters are cut; for column 100 (index 99), from is 39 and the caret
  // lands at index 60 of the window.
  if (text.size() > 160) {
    size_t from = column > 60 ? column - 60 : 0;
    text = text.substr(from, 120);
    column -= from;
  }
  out += "    " + text + "\n    ";
  // Tabs are copied into the padding so the caret lines up under tab-indented text.
  for (size_t i = 0; i < column && i < text.size(); ++i) out += text[i] == '\t' ? '\t' : ' ';
  out += "^\n";
  return out;
}

}  // namespace vexc
