// The options file options.cfg: the one place where the front end's choices
// are kept and through which they reach the converter.  This module turns a
// set of option values into the file's lines and back; it holds no state and
// knows nothing of widgets, so the main window copies its controls into an
// OptionValues, writes it, and copies a read OptionValues back into them.
#pragma once

#include <QByteArray>
#include <QString>

namespace pagefront {

inline constexpr char options_file_name[] = "options.cfg";

enum class SiteMap { none = -1, names = 0, bars = 1 };           // item order of the Map list
enum class FontSize { none = -1, normal = 0, large = 1, small = 2 };  // "Default", "Large", "Small"

// Every value the options file carries, with the forms' defaults.
struct OptionValues {
  // The principal ancestor ("ancestor one").
  bool ancestor_birth = false;     // -1BIRT
  bool ancestor_death = false;     // -1DEAT
  bool ancestor_marriage = false;  // -1MARR
  bool ancestor_notes = false;     // -N
  bool ancestor_lds = false;       // -1BAPL -1ENDL -1SLGC
  // All other ancestors.
  bool others_birth = false;       // -ABIRT
  bool others_death = false;       // -ADEAT
  bool others_marriage = false;    // -AMARR
  bool others_lds = false;         // -ABAPL -AENDL -ASLGC
  // Descendants.
  bool descendants = false;        // -D
  bool descendant_birth = false;   // -DBIRT
  bool descendant_death = false;   // -DDEAT
  bool descendant_marriage = false;  // -DMARR
  bool descendant_lds = false;     // -DBAPL -DENDL -DSLGC

  int generations = 4;             // -G, 1 to 10
  int index_page_size = 100;       // -P, 1 to 500
  QString gedcom_file;             // "path"
  QString footnote;                // -T"text"
  QString output_folder;           // -O"folder"
  bool name_index = false;         // -C
  bool surname_index = false;      // -S
  bool hide_living = false;        // -L<living year>
  QString living_year = "1900";    // the living-year box's text as typed
  QString button_text;             // -B"text":url
  QString button_url;
  QString rin;                     // -I<rin>
  bool gendex = false;             // -X
  SiteMap site_map = SiteMap::none;   // -M, -MB
  FontSize font_size = FontSize::none;  // -F, -F2, -F1
  bool time_line = false;          // -Y
  int charts_per_page = 10;        // -K, 0 to 100

  bool operator==(const OptionValues&) const = default;
};

// The whole file for these values: one option a line, each ended by CR LF,
// in the order the converter expects.  Text is written as UTF-8, unescaped.
QByteArray options_text(const OptionValues& values);

struct ReadOutcome {
  bool complete = true;   // false: reading stopped at a bad number
  QString error;          // the conversion message when it stopped
};

// Reads the file's lines into `values`, changing only what a line names, so
// options absent from the text keep what `values` held.  A bad number in a
// -G, -K or -P line stops the reading there: the lines before it stay applied.
ReadOutcome read_options_text(const QByteArray& text, OptionValues& values);

// The file in `folder`.  save_options returns an empty text or the
// input/output error; load_options returns false with `found` cleared when
// there is no file, and reports read errors through the outcome.
QString save_options(const QString& folder, const OptionValues& values);
ReadOutcome load_options(const QString& folder, OptionValues& values, bool& found);

// A decimal integer the way the options file and the progress file hold them:
// leading blanks, an optional sign, digits, nothing after.  Returns false
// for anything else (also for values that do not fit an int).
bool parse_integer(QStringView text, int& value);

// The message shown when a number does not parse.
QString not_an_integer_message(QStringView text);

}  // namespace pagefront
