// The options file options.cfg: writing the option lines in the converter's
// order and reading them back by their first characters.  No state.
#include "options_file.h"

#include <QDir>
#include <QFile>
#include <QList>

namespace pagefront {

namespace {

// Each line becomes UTF-8 followed by CRLF; read_options_text accepts both CRLF and a bare LF.
void add_line(QByteArray& text, const QString& line) {
  text += line.toUtf8();
  text += "\r\n";  // the file format's line end on every platform
}

// Characters from the fourth to the one before last: the value of -O"..."
// and -T"..." without its option letters and quotes.
QString quoted_value(const QString& line) {
  // For -O"C:\out" this gives C:\out. The closing quote is not checked, only dropped, and a line
  // shorter than four characters gives an empty value.
  return line.size() >= 4 ? line.mid(3, line.size() - 4) : QString();
}

// -B"text":url.  The text ends at the first quote-and-colon, so a colon
// inside the button text survives the round trip; a line without that pair
// falls back to the first colon.
void read_button(const QString& line, OptionValues& values) {
  qsizetype colon = line.indexOf(QStringLiteral("\":"), 3);
  if (colon >= 0) {
    colon += 1;
  } else {
    colon = line.indexOf(QLatin1Char(':'));
  }
  if (colon < 0) {
    QString text = line.mid(3);
    if (text.endsWith(QLatin1Char('"'))) text.chop(1);
    values.button_text = text;
    values.button_url.clear();
    return;
  }
  // colon - 4 leaves out the "-B" and the opening quote in front and the closing quote just before
  // the colon.
  values.button_text = colon > 4 ? line.mid(3, colon - 4) : QString();
  values.button_url = line.mid(colon + 1);
}

// Lines "-1...", "-A..." and "-D..." name one fact each, compared whole.
struct FactLine {
  const char* line;
  // A pointer to a bool member, so one table drives all twelve flags.
  bool OptionValues::*flag;
};

// Only the BAPL line stands for the latter-day-saint group; the ENDL and SLGC lines that
// options_text writes with it match no entry and are passed over.
constexpr FactLine fact_lines[] = {
    {"-1BIRT", &OptionValues::ancestor_birth},     {"-1MARR", &OptionValues::ancestor_marriage},
    {"-1DEAT", &OptionValues::ancestor_death},     {"-1BAPL", &OptionValues::ancestor_lds},
    {"-ABIRT", &OptionValues::others_birth},       {"-AMARR", &OptionValues::others_marriage},
    {"-ADEAT", &OptionValues::others_death},       {"-ABAPL", &OptionValues::others_lds},
    {"-DBIRT", &OptionValues::descendant_birth},   {"-DMARR", &OptionValues::descendant_marriage},
    {"-DDEAT", &OptionValues::descendant_death},   {"-DBAPL", &OptionValues::descendant_lds},
};

void read_fact(const QString& line, OptionValues& values) {
  for (const FactLine& fact : fact_lines) {
    // The whole line has to match, so "-1BIRTH" sets nothing; a match only ever sets a flag, never
    // clears one.
    if (line == QLatin1String(fact.line)) values.*fact.flag = true;
  }
}

// Reads one line; false with `error` set when a number does not parse.
bool read_line(const QString& line, OptionValues& values, QString& error) {
  if (line.startsWith(QLatin1Char('"'))) {
    // The outer quotes are removed without checking them, so "a.ged" gives a.ged, and a lone quote
    // gives an empty path.
    values.gedcom_file = line.size() >= 2 ? line.mid(1, line.size() - 2) : QString();
    return true;
  }
  if (!line.startsWith(QLatin1Char('-'))) {
    values.gedcom_file = line;
    return true;
  }
  // A line holding only "-" has no option letter and is passed over.
  if (line.size() < 2) return true;

  // The target is written only after a full parse, so a bad number leaves the earlier value in
  // place.
  auto read_number = [&](QStringView digits, int& target) {
    int number = 0;
    if (!parse_integer(digits, number)) {
      error = not_an_integer_message(digits);
      return false;
    }
    target = number;
    return true;
  };

  switch (line.at(1).unicode()) {
    case '1':
    case 'A':
      read_fact(line, values);
      break;
    case 'D':
      // Any -D line, "-DBIRT" included, turns on descendants, not only the bare -D.
      values.descendants = true;
      read_fact(line, values);
      break;
    case 'B':
      // A bare "-B", written when there is no button text, is too short to reach read_button and
      // is passed over.
      if (line.size() >= 3) read_button(line, values);
      break;
    case 'C': values.name_index = true; break;
    case 'S': values.surname_index = true; break;
    case 'X': values.gendex = true; break;
    case 'Y': values.time_line = true; break;
    case 'N': values.ancestor_notes = true; break;
    case 'F': {
      const QChar size = line.size() >= 3 ? line.at(2) : QChar();
      // -F1 means small and -F2 large; -F or any other character means normal.
      values.font_size = size == QLatin1Char('1')   ? FontSize::small
                         : size == QLatin1Char('2') ? FontSize::large
                                                    : FontSize::normal;
      break;
    }
    case 'M':
      values.site_map = line.size() >= 3 && line.at(2) == QLatin1Char('B') ? SiteMap::bars : SiteMap::names;
      break;
    case 'G': return read_number(QStringView(line).mid(2), values.generations);
    case 'K': return read_number(QStringView(line).mid(2), values.charts_per_page);
    // At most three characters are read: "-P25" reads "25", while "-P1234" reads "123".
    case 'P': return read_number(QStringView(line).mid(2, qMin<qsizetype>(3, line.size() - 2)),
                                 values.index_page_size);
    case 'I': values.rin = line.mid(2); break;
    case 'L':
      values.hide_living = true;
      // The text after -L is kept as it stands, not parsed, so a year or any other text survives
      // the round trip.
      values.living_year = line.mid(2);
      break;
    case 'O': values.output_folder = quoted_value(line); break;
    case 'T': values.footnote = quoted_value(line); break;
    default: break;  // -R, -Q and unknown options are the converter's alone
  }
  return true;
}

}  // namespace

QByteArray options_text(const OptionValues& v) {
  QByteArray text;
  // Presence is the whole encoding of a flag: it is written when set and left out when not.
  auto flag = [&](bool on, const char* line) {
    if (on) add_line(text, QLatin1String(line));
  };
  auto lds = [&](bool on, char who) {
    if (!on) return;
    // One setting becomes three lines, one per tag; when read back, only the BAPL line restores
    // it.
    for (const char* tag : {"BAPL", "ENDL", "SLGC"}) {
      add_line(text, QStringLiteral("-%1%2").arg(QLatin1Char(who)).arg(QLatin1String(tag)));
    }
  };

  flag(v.ancestor_birth, "-1BIRT");
  flag(v.ancestor_death, "-1DEAT");
  flag(v.ancestor_marriage, "-1MARR");
  flag(v.ancestor_notes, "-N");
  lds(v.ancestor_lds, '1');
  flag(v.others_birth, "-ABIRT");
  flag(v.others_death, "-ADEAT");
  flag(v.others_marriage, "-AMARR");
  lds(v.others_lds, 'A');
  flag(v.descendants, "-D");
  flag(v.descendant_birth, "-DBIRT");
  flag(v.descendant_death, "-DDEAT");
  flag(v.descendant_marriage, "-DMARR");
  lds(v.descendant_lds, 'D');
  // Generations, index page size and charts per page are written every time, even at 0.
  add_line(text, QStringLiteral("-G%1").arg(v.generations));
  add_line(text, QStringLiteral("-P%1").arg(v.index_page_size));
  if (!v.gedcom_file.isEmpty()) add_line(text, QLatin1Char('"') + v.gedcom_file + QLatin1Char('"'));
  if (!v.footnote.isEmpty()) add_line(text, QStringLiteral("-T\"") + v.footnote + QLatin1Char('"'));
  if (!v.output_folder.isEmpty()) add_line(text, QStringLiteral("-O\"") + v.output_folder + QLatin1Char('"'));
  flag(v.name_index, "-C");
  flag(v.surname_index, "-S");
  if (v.hide_living) add_line(text, QStringLiteral("-L") + v.living_year);
  // The bare "-B" is written even without a button.
  if (v.button_text.isEmpty()) {
    add_line(text, QStringLiteral("-B"));
  } else {
    add_line(text, QStringLiteral("-B\"") + v.button_text + QStringLiteral("\":") + v.button_url);
  }
  if (!v.rin.isEmpty()) add_line(text, QStringLiteral("-I") + v.rin);
  flag(v.gendex, "-X");
  if (v.site_map == SiteMap::names) add_line(text, QStringLiteral("-M"));
  if (v.site_map == SiteMap::bars) add_line(text, QStringLiteral("-MB"));
  if (v.font_size == FontSize::normal) add_line(text, QStringLiteral("-F"));
  if (v.font_size == FontSize::large) add_line(text, QStringLiteral("-F2"));
  if (v.font_size == FontSize::small) add_line(text, QStringLiteral("-F1"));
  flag(v.time_line, "-Y");
  add_line(text, QStringLiteral("-K%1").arg(v.charts_per_page));
  // -R and -Q end every file. read_line ignores them, so they are never taken from a loaded file.
  add_line(text, QStringLiteral("-R"));
  add_line(text, QStringLiteral("-Q"));
  return text;
}

ReadOutcome read_options_text(const QByteArray& text, OptionValues& values) {
  // Nothing else is reset: flags that are absent keep whatever `values` already held, because
  // lines only ever set them.
  values.site_map = SiteMap::names;  // a file without a -M line still means Names
  // Splitting on LF and then dropping a trailing CR accepts both this program's CRLF files and
  // LF-only ones.
  const QList<QByteArray> lines = text.split('\n');
  for (qsizetype i = 0; i < lines.size(); ++i) {
    QByteArray bytes = lines.at(i);
    if (bytes.endsWith('\r')) bytes.chop(1);
    // The front end never writes a blank line; taking one as an empty GEDCOM
    // path would silently lose the chosen file, so blank lines are skipped.
    if (bytes.isEmpty()) continue;
    QString error;
    // Each line is decoded from UTF-8 on its own; the first bad number stops the read, leaving the
    // earlier lines already applied.
    if (!read_line(QString::fromUtf8(bytes), values, error)) return {false, error};
  }
  return {};
}

QString save_options(const QString& folder, const OptionValues& values) {
  QFile file(QDir(folder).filePath(QLatin1String(options_file_name)));
  const QByteArray text = options_text(values);
  // A short write or a failed flush counts as a failure just like a failed open, so a partly
  // written file is reported rather than passed over.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size() ||
      !file.flush()) {
    return QStringLiteral("Cannot write %1: %2").arg(file.fileName(), file.errorString());
  }
  file.close();
  return {};
}

ReadOutcome load_options(const QString& folder, OptionValues& values, bool& found) {
  QFile file(QDir(folder).filePath(QLatin1String(options_file_name)));
  // A missing file is not an error here: `found` tells the caller, and `values` are left
  // untouched.
  found = file.exists();
  if (!found) return {};
  if (!file.open(QIODevice::ReadOnly)) {
    return {false, QStringLiteral("Cannot read %1: %2").arg(file.fileName(), file.errorString())};
  }
  const QByteArray text = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    return {false, QStringLiteral("Cannot read %1: %2").arg(file.fileName(), file.errorString())};
  }
  return read_options_text(text, values);
}

// Accepts leading spaces or tabs, one optional sign, then digits only; an empty text, a bare sign,
// or any trailing character, a space included, gives false.
bool parse_integer(QStringView text, int& value) {
  qsizetype i = 0;
  while (i < text.size() && (text[i] == QLatin1Char(' ') || text[i] == QLatin1Char('\t'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
    negative = text[i] == QLatin1Char('-');
    ++i;
  }
  if (i == text.size()) return false;
  long long number = 0;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (c < u'0' || c > u'9') return false;
    number = number * 10 + (c - u'0');
    // The bound 2147483648 lets "-2147483648" through while stopping long digit strings before
    // they can overflow the long long.
    if (number > 2147483648LL) return false;
  }
  if (negative) number = -number;
  // After the sign is applied, "2147483648" is rejected here while "-2147483648" passes.
  if (number > 2147483647LL) return false;
  value = static_cast<int>(number);
  return true;
}

// The text is quoted as given, so the user sees exactly which characters failed, for example '4x'
// is not a valid integer value.
QString not_an_integer_message(QStringView text) {
  return QStringLiteral("'%1' is not a valid integer value").arg(text);
}

}  // namespace pagefront
