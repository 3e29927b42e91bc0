// The options file both ways, and the converter's progress and results
// files, without any window.
#include "converter_files.h"
#include "options_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

using namespace pagefront;

namespace {

// Builds the exact bytes an options file should hold: every line, the last one too, ends in CR LF,
// so {"-G4", "-C"} gives "-G4\r\n-C\r\n" and an empty list gives an empty array.
QByteArray crlf_lines(std::initializer_list<const char*> lines) {
  QByteArray text;
  for (const char* line : lines) text += QByteArray(line) + "\r\n";
  return text;
}

// A local writer that records a test failure instead of aborting the run; since QVERIFY and
// QCOMPARE return only from this helper, the calling test goes on after a failed write, with the
// failure already logged.
void write_file(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  QCOMPARE(file.write(bytes), bytes.size());
}

// The defaults as reading leaves them when a line changes nothing: reading
// always selects the Names site map first.
OptionValues untouched() {
  // Reading sets site_map to names before it looks at any line, so this value, not a plain
  // OptionValues, is what a line that changes nothing leaves behind.
  OptionValues v;
  v.site_map = SiteMap::names;
  return v;
}

// Every option set, for the full file.
OptionValues everything() {
  // Every flag is true and every number and text differs from its default, so each line kind both
  // writes and reads back; the expected text in every_line_in_order follows these values field by
  // field.
  OptionValues v;
  v.ancestor_birth = v.ancestor_death = v.ancestor_marriage = v.ancestor_notes = v.ancestor_lds = true;
  v.others_birth = v.others_death = v.others_marriage = v.others_lds = true;
  v.descendants = v.descendant_birth = v.descendant_death = v.descendant_marriage = v.descendant_lds = true;
  v.generations = 7;
  v.index_page_size = 250;
  v.gedcom_file = QStringLiteral("/home/ann/family tree/Smith.ged");
  v.footnote = QStringLiteral("Compiled by Ann Smith");
  v.output_folder = QStringLiteral("/home/ann/www/smith");
  v.name_index = v.surname_index = true;
  v.hide_living = true;
  v.living_year = QStringLiteral("1920");
  v.button_text = QStringLiteral("Home");
  v.button_url = QStringLiteral("index.html");
  v.rin = QStringLiteral("1042");
  v.gendex = true;
  v.site_map = SiteMap::bars;
  v.font_size = FontSize::small;
  v.time_line = true;
  v.charts_per_page = 25;
  return v;
}

}  // namespace

// Runs without widgets; each private slot is one test, and every test builds its own OptionValues
// so no state passes between them.
class OptionsFileTest : public QObject {
  Q_OBJECT

 private slots:
  // A default OptionValues writes six lines: generations 4, index page size 100, a bare -B for the
  // empty button text, charts per page 10, and -R and -Q, which every file ends with; no -M or -F
  // line is written, since the default site map and font size write nothing.
  void defaults_write_the_always_lines() {
    QCOMPARE(options_text(OptionValues{}), crlf_lines({"-G4", "-P100", "-B", "-K10", "-R", "-Q"}));
  }

  void every_line_in_order() {
    // The order is fixed: ancestor, others and descendant lines, with -N after the ancestor's
    // marriage line, then the numbers, the GEDCOM path quoted with no prefix, footnote, output
    // folder, indexes, living year, button, record id, map, font and time line, and last -K, -R
    // and -Q.
    QCOMPARE(options_text(everything()),
             crlf_lines({"-1BIRT", "-1DEAT", "-1MARR", "-N", "-1BAPL", "-1ENDL", "-1SLGC", "-ABIRT", "-ADEAT",
                         "-AMARR", "-ABAPL", "-AENDL", "-ASLGC", "-D", "-DBIRT", "-DDEAT", "-DMARR", "-DBAPL",
                         "-DENDL", "-DSLGC", "-G7", "-P250", "\"/home/ann/family tree/Smith.ged\"",
                         "-T\"Compiled by Ann Smith\"", "-O\"/home/ann/www/smith\"", "-C", "-S", "-L1920",
                         "-B\"Home\":index.html", "-I1042", "-X", "-MB", "-F1", "-Y", "-K25", "-R", "-Q"}));
  }

  void site_map_and_font_size_lines() {
    OptionValues v;
    const struct {
      SiteMap map;
      FontSize font;
      const char* map_line;
      const char* font_line;
    } cases[] = {{SiteMap::names, FontSize::normal, "-M\r\n", "-F\r\n"},
                 {SiteMap::bars, FontSize::large, "-MB\r\n", "-F2\r\n"},
                 {SiteMap::bars, FontSize::small, "-MB\r\n", "-F1\r\n"}};
    // The map and font lines must sit between the bare -B and -K10, with nothing else between
    // them; v is reused, but each case sets both fields, so no earlier case leaks in.
    for (const auto& c : cases) {
      v.site_map = c.map;
      v.font_size = c.font;
      const QByteArray text = options_text(v);
      QVERIFY(text.contains(QByteArray("-B\r\n") + c.map_line + c.font_line + "-K10\r\n"));
    }
  }

  // read starts from the defaults, so equality with everything() means every field came from the
  // file; it relies on OptionValues comparing field by field.
  void full_round_trip() {
    OptionValues read;
    const ReadOutcome outcome = read_options_text(options_text(everything()), read);
    QVERIFY(outcome.complete);
    QCOMPARE(read, everything());
  }

  // One line at a time into the defaults: what it changes.
  void each_line_kind_read() {
    // Each case reads one CR LF line into a fresh OptionValues and checks what it changed. Tags
    // must match whole (-1BIRTH sets nothing); ENDL and SLGC never set an LDS flag, only BAPL
    // does; -D alone sets descendants; unknown -F and -M values give normal and names; -P keeps
    // only three characters; the footnote loses only its outer quotes; a button's text ends at its
    // closing quote, and the URL is everything after the colon that follows it.
    const struct {
      const char* line;
      std::function<bool(const OptionValues&)> holds;
    } cases[] = {
        {"\"/data/a b.ged\"", [](auto& v) { return v.gedcom_file == "/data/a b.ged"; }},
        {"/data/plain.ged", [](auto& v) { return v.gedcom_file == "/data/plain.ged"; }},
        {"-1BIRT", [](auto& v) { return v.ancestor_birth; }},
        {"-1MARR", [](auto& v) { return v.ancestor_marriage; }},
        {"-1DEAT", [](auto& v) { return v.ancestor_death; }},
        {"-1BAPL", [](auto& v) { return v.ancestor_lds; }},
        {"-1ENDL", [](auto& v) { return v == untouched(); }},
        {"-1SLGC", [](auto& v) { return v == untouched(); }},
        {"-1BIRTH", [](auto& v) { return !v.ancestor_birth; }},
        {"-ABIRT", [](auto& v) { return v.others_birth; }},
        {"-AMARR", [](auto& v) { return v.others_marriage; }},
        {"-ADEAT", [](auto& v) { return v.others_death; }},
        {"-ABAPL", [](auto& v) { return v.others_lds; }},
        {"-AENDL", [](auto& v) { return !v.others_lds; }},
        {"-D", [](auto& v) { return v.descendants && !v.descendant_birth; }},
        {"-DBIRT", [](auto& v) { return v.descendants && v.descendant_birth; }},
        {"-DMARR", [](auto& v) { return v.descendants && v.descendant_marriage; }},
        {"-DDEAT", [](auto& v) { return v.descendants && v.descendant_death; }},
        {"-DBAPL", [](auto& v) { return v.descendants && v.descendant_lds; }},
        {"-DSLGC", [](auto& v) { return v.descendants && !v.descendant_lds; }},
        {"-N", [](auto& v) { return v.ancestor_notes; }},
        {"-C", [](auto& v) { return v.name_index; }},
        {"-S", [](auto& v) { return v.surname_index; }},
        {"-X", [](auto& v) { return v.gendex; }},
        {"-Y", [](auto& v) { return v.time_line; }},
        {"-F", [](auto& v) { return v.font_size == FontSize::normal; }},
        {"-F1", [](auto& v) { return v.font_size == FontSize::small; }},
        {"-F2", [](auto& v) { return v.font_size == FontSize::large; }},
        {"-F9", [](auto& v) { return v.font_size == FontSize::normal; }},
        {"-M", [](auto& v) { return v.site_map == SiteMap::names; }},
        {"-MB", [](auto& v) { return v.site_map == SiteMap::bars; }},
        {"-Mx", [](auto& v) { return v.site_map == SiteMap::names; }},
        {"-G9", [](auto& v) { return v.generations == 9; }},
        {"-G 3", [](auto& v) { return v.generations == 3; }},
        {"-K0", [](auto& v) { return v.charts_per_page == 0; }},
        {"-P350", [](auto& v) { return v.index_page_size == 350; }},
        {"-P1234", [](auto& v) { return v.index_page_size == 123; }},  // three characters only
        {"-IR77", [](auto& v) { return v.rin == "R77"; }},
        {"-L1875", [](auto& v) { return v.hide_living && v.living_year == "1875"; }},
        {"-L", [](auto& v) { return v.hide_living && v.living_year.isEmpty(); }},
        {"-O\"/srv/www\"", [](auto& v) { return v.output_folder == "/srv/www"; }},
        {"-T\"Made by \"us\"\"", [](auto& v) { return v.footnote == "Made by \"us\""; }},
        {"-B\"Home\":index.html", [](auto& v) { return v.button_text == "Home" && v.button_url == "index.html"; }},
        {"-B\"Our site\":http://example.org/a:b",
         [](auto& v) { return v.button_text == "Our site" && v.button_url == "http://example.org/a:b"; }},
        {"-B\"Home: Smith\":https://x.org",
         [](auto& v) { return v.button_text == "Home: Smith" && v.button_url == "https://x.org"; }},
        {"-B\"\":x.html", [](auto& v) { return v.button_text.isEmpty() && v.button_url == "x.html"; }},
        {"-B", [](auto& v) { return v == untouched(); }},
        {"-R", [](auto& v) { return v == untouched(); }},
        {"-Q", [](auto& v) { return v == untouched(); }},
        {"-", [](auto& v) { return v == untouched(); }},
        {"-Z\"ignored\"", [](auto& v) { return v == untouched(); }},
    };
    // Every case must also read to the end, so no line here, not even an unknown one, stops
    // reading.
    for (const auto& c : cases) {
      OptionValues v;
      const ReadOutcome outcome = read_options_text(QByteArray(c.line) + "\r\n", v);
      QVERIFY2(outcome.complete, c.line);
      QVERIFY2(c.holds(v), c.line);
    }
  }

  // With no -M line the map is still names, while the font stays none: reading chooses a site map
  // but never a font.
  void reading_selects_names_unless_told_otherwise() {
    OptionValues v;
    QVERIFY(read_options_text(crlf_lines({"-G4"}), v).complete);
    QCOMPARE(v.site_map, SiteMap::names);
    QCOMPARE(v.font_size, FontSize::none);
  }

  // Reading only assigns the options whose lines appear, so values set before the call survive,
  // here a footnote and six generations.
  void absent_options_keep_what_was_there() {
    OptionValues v;
    v.footnote = QStringLiteral("kept");
    v.generations = 6;
    QVERIFY(read_options_text(crlf_lines({"-C"}), v).complete);
    QCOMPARE(v.footnote, QStringLiteral("kept"));
    QCOMPARE(v.generations, 6);
    QVERIFY(v.name_index);
  }

  // A case with no expected line is checked by the round trip alone; the other two also check that
  // the button line follows -P100, the line before it when the rest are defaults, and an empty URL
  // is written as nothing after the colon.
  void button_round_trip() {
    const struct {
      const char* text;
      const char* url;
      const char* line;
    } cases[] = {{"Home", "index.html", "-B\"Home\":index.html\r\n"},
                 {"Back to: the Smiths", "https://smith.example/a?b=c:d", nullptr},
                 {"Home", "", "-B\"Home\":\r\n"}};
    for (const auto& c : cases) {
      OptionValues v;
      v.button_text = QString::fromUtf8(c.text);
      v.button_url = QString::fromUtf8(c.url);
      const QByteArray text = options_text(v);
      if (c.line) QVERIFY2(text.contains(QByteArray("-P100\r\n") + c.line), text.constData());
      OptionValues read;
      QVERIFY(read_options_text(text, read).complete);
      QCOMPARE(read.button_text, v.button_text);
      QCOMPARE(read.button_url, v.button_url);
    }
    // An empty button text writes the bare "-B", which names no button.
    OptionValues url_only;
    url_only.button_url = QStringLiteral("lost.html");
    OptionValues read;
    // The outcome is not checked: only what the bare -B leaves in the URL matters.
    read_options_text(options_text(url_only), read);
    QVERIFY(read.button_url.isEmpty());
  }

  // For each group letter, one LDS flag writes its BAPL, ENDL and SLGC lines once each, but
  // reading gives the flag back only from BAPL; read is reused, so the second read shows BAPL
  // setting the flag that the first left false.
  void lds_writes_three_lines_and_reads_one() {
    for (auto [flag, who] : {std::pair{&OptionValues::ancestor_lds, '1'}, std::pair{&OptionValues::others_lds, 'A'},
                             std::pair{&OptionValues::descendant_lds, 'D'}}) {
      OptionValues v;
      v.*flag = true;
      const QString text = QString::fromLatin1(options_text(v));
      for (const char* tag : {"BAPL", "ENDL", "SLGC"}) {
        QCOMPARE(text.count(QStringLiteral("-%1%2\r\n").arg(QLatin1Char(who)).arg(QLatin1String(tag))), 1);
      }
      OptionValues read;
      read_options_text(QStringLiteral("-%1ENDL\r\n-%1SLGC\r\n").arg(QLatin1Char(who)).toLatin1(), read);
      QVERIFY(!(read.*flag));
      read_options_text(QStringLiteral("-%1BAPL\r\n").arg(QLatin1Char(who)).toLatin1(), read);
      QVERIFY(read.*flag);
    }
  }

  // Reading stops at the first number that does not parse, quoting the text after the tag in the
  // error: no digits, trailing letters, nothing at all, or a value too large for an int.
  void bad_number_stops_reading() {
    const struct {
      const char* bad;
      const char* message;
    } cases[] = {{"-Gfour", "'four' is not a valid integer value"},
                 {"-K", "'' is not a valid integer value"},
                 {"-P1x", "'1x' is not a valid integer value"},
                 {"-G99999999999", "'99999999999' is not a valid integer value"}};
    for (const auto& c : cases) {
      OptionValues v;
      // The bad line sits third, so -1BIRT and -G5 are read before it, while -C and -K3 are never
      // reached and charts per page keeps its default of 10.
      const ReadOutcome outcome = read_options_text(crlf_lines({"-1BIRT", "-G5", c.bad, "-C", "-K3"}), v);
      QVERIFY2(!outcome.complete, c.bad);
      QCOMPARE(outcome.error, QString::fromLatin1(c.message));
      QVERIFY(v.ancestor_birth);  // read before the bad line: kept
      QCOMPARE(v.generations, 5);
      QVERIFY(!v.name_index);     // after it: never read
      QCOMPARE(v.charts_per_page, 10);
    }
  }

  void line_ends_and_blank_lines() {
    OptionValues v;
    // LF alone, a blank line and a last line without its end.
    QVERIFY(read_options_text("\"/a.ged\"\n\r\n\n-C\n-O\"/out\"", v).complete);
    QCOMPARE(v.gedcom_file, QStringLiteral("/a.ged"));
    QVERIFY(v.name_index);
    QCOMPARE(v.output_folder, QStringLiteral("/out"));
  }

  // found starts true so the test proves load_options sets it to false; a missing file is a
  // complete read that changes nothing, not even the site map that read_options_text would select.
  void file_missing_saved_and_loaded() {
    QTemporaryDir dir;
    OptionValues v;
    bool found = true;
    QVERIFY(load_options(dir.path(), v, found).complete);
    QVERIFY(!found);
    QCOMPARE(v, OptionValues{});  // untouched: no site map chosen either

    // Saving truncates whatever was there before.
    write_file(dir.filePath(QStringLiteral("options.cfg")), QByteArray(4000, 'x'));
    QCOMPARE(save_options(dir.path(), everything()), QString());
    QFile saved(dir.filePath(QStringLiteral("options.cfg")));
    QVERIFY(saved.open(QIODevice::ReadOnly));
    // The saved file holds exactly what options_text gives, so none of the 4000 bytes written
    // before it are left.
    QCOMPARE(saved.readAll(), options_text(everything()));

    OptionValues loaded;
    QVERIFY(load_options(dir.path(), loaded, found).complete);
    QVERIFY(found);
    QCOMPARE(loaded, everything());
  }

  // A folder named options.cfg makes opening the file fail; save_options reports failure as a
  // message and success, as shown above, as an empty string.
  void save_failure_is_reported() {
    QTemporaryDir dir;
    QDir(dir.path()).mkdir(QStringLiteral("options.cfg"));  // a folder where the file should go
    const QString error = save_options(dir.path(), OptionValues{});
    QVERIFY(error.startsWith(QStringLiteral("Cannot write ")));
  }

  void progress_lines() {
    const struct {
      const char* line;
      const char* status;
      int percent;  // -1: none, -2: conversion error
    } cases[] = {{"Reading GEDCOM%42", "Reading GEDCOM", 42}, {"Writing%423", "Writing", 42},
                 {"Almost%7", "Almost", 7},                    {"50% done%60", "50", -2},
                 {"Started", "Started", -1},                   {"Bad%x1", "Bad", -2},
                 {"Nothing%", "Nothing", -2},                  {"%99", "", 99}};
    // The status is the text before the first percent sign, and only the first two characters
    // after it count: "Writing%423" gives 42, while "50% done%60" gives status "50" and an error
    // for " d". No percent sign means no percent and no error; a bare "%99" gives an empty status.
    for (const auto& c : cases) {
      const ProgressLine progress = parse_progress_line(QString::fromLatin1(c.line));
      QCOMPARE(progress.status, QString::fromLatin1(c.status));
      QCOMPARE(progress.has_percent, c.percent >= 0);
      QCOMPARE(progress.error.isEmpty(), c.percent != -2);
      // A percent is only compared when the line has one, since it carries no value otherwise.
      if (c.percent >= 0) QCOMPARE(progress.percent, c.percent);
    }
  }

  // take_results is false while no results file exists; the progress file's first line comes back
  // without its CR LF.
  void results_taken_whole_and_files_deleted() {
    QTemporaryDir dir;
    QString report;
    QVERIFY(!take_results(dir.path(), report));
    write_file(dir.filePath(QStringLiteral("_prog_.~")), "Writing%85\r\n");
    QString line;
    QVERIFY(read_progress_file(dir.path(), line));
    QCOMPARE(line, QStringLiteral("Writing%85"));

    write_file(dir.filePath(QStringLiteral("results.txt")), "one\r\ntwo\r\n\r\nfour");
    QVERIFY(take_results(dir.path(), report));
    // CR LF becomes LF and the unended last line gains one, while the blank line stays; taking the
    // results deletes both the results file and the progress file.
    QCOMPARE(report, QStringLiteral("one\ntwo\n\nfour\n"));
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("results.txt"))));
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("_prog_.~"))));
    QVERIFY(!read_progress_file(dir.path(), line));
  }

  // An existing quit file is emptied, and the empty string means success; a folder that does not
  // exist gives a non-empty message.
  void quit_file_created_empty() {
    QTemporaryDir dir;
    write_file(dir.filePath(QStringLiteral("_quit_.~")), "old");
    QCOMPARE(create_quit_file(dir.path()), QString());
    QCOMPARE(QFileInfo(dir.filePath(QStringLiteral("_quit_.~"))).size(), 0);
    QVERIFY(!create_quit_file(dir.filePath(QStringLiteral("missing"))).isEmpty());
  }
};

// QCoreApplication only: these tests open no window.
QTEST_GUILESS_MAIN(OptionsFileTest)
#include "options_file_test.moc"
