// The front end's windows driven the way a user drives them, on the
// offscreen platform, finding every control by its form name: loading and
// saving the options file, Generate with the stand-in converter, Cancel, the
// exits, the browser command, the choosers and the settings dialog.
#include "form_test_util.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// The bytes the form defaults save, matching what defaults_write_the_always_lines expects from a
// default OptionValues.
const QByteArray default_file = "-G4\r\n-P100\r\n-B\r\n-K10\r\n-R\r\n-Q\r\n";

// Modal windows (message boxes, dialogs run with exec) block the test until
// they close, so each is handled by the next step as it appears.  Whatever
// is still open at the deadline is closed, so a failing test cannot hang.
class ModalSteps : public QObject {
 public:
  using Step = std::function<void(QWidget*)>;

  // Build it before the call that opens the first modal window, since that call blocks until the
  // window closes and only this 20 ms timer, run by the window's own event loop, can act
  // meanwhile; the deadline counts from construction.
  explicit ModalSteps(QList<Step> steps, int deadline_ms = 30000) : steps_(std::move(steps)) {
    deadline_.setRemainingTime(deadline_ms);
    connect(&timer_, &QTimer::timeout, this, &ModalSteps::poll);
    timer_.start(20);
  }

  // True only when every step has run and no window was left open past the deadline; a step still
  // waiting means its window never appeared.
  bool finished() const { return steps_.isEmpty() && !overdue_; }
  bool overdue() const { return overdue_; }

 protected:
  // A window that hides has had its step; shown again, it gets the next one.
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Returning false lets the hide event through. Dropping current_ on hide lets the same object
    // shown again, such as the settings dialog opened three times, count as a new window that
    // takes the next step.
    if (watched == current_ && event->type() == QEvent::Hide) {
      current_->removeEventFilter(this);
      current_ = nullptr;
    }
    return false;
  }

 private:
  // Each tick looks only at the active modal window, so the deadline is checked only while one is
  // open: overdue is set only when a window is still up at the deadline; dialogs, message boxes
  // included, are rejected then, and other modal widgets are left open.
  void poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal) return;
    if (deadline_.hasExpired()) {
      overdue_ = true;
      if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->done(QDialog::Rejected);
      return;
    }
    // A window already given its step is left alone until it hides, and with no steps left any new
    // modal window waits for the deadline.
    if (modal == current_ || steps_.isEmpty()) return;
    current_ = modal;
    modal->installEventFilter(this);
    // The step is removed before it runs, so a modal window opened from inside it through a nested
    // event loop is matched with the next step.
    const Step step = steps_.takeFirst();
    step(modal);
  }

  QList<Step> steps_;
  // QPointer clears itself when the window is deleted, so a destroyed window cannot be compared
  // against.
  QPointer<QWidget> current_;
  QTimer timer_;
  QDeadlineTimer deadline_;
  bool overdue_ = false;
};

}  // namespace

// Each test runs in a new temporary folder made the current directory, where the program reads and
// writes options.cfg and the converter's files; every named control is found through named(),
// which aborts the run if a form name is missing.
class PageFrontTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<Forms> forms_;
  QString original_dir_;

  QString path(const QString& name) const { return dir_->filePath(name); }

  // The program as it starts: windows created, the main window shown.
  Forms& start() {
    forms_ = std::make_unique<Forms>();
    forms_->PageGen.show();
    if (!QTest::qWaitForWindowExposed(&forms_->PageGen)) qFatal("main window not shown");
    return *forms_;
  }

  // QFile::copy does not overwrite, hence the remove first. The script whose path is built in as
  // QELCONV_SCRIPT is copied in and made executable, a small GEDCOM file is written, and
  // QELCONV_LOG points at converter.log, where later checks look for "start" and "quit";
  // environment variables set with qputenv stay set for the tests that follow.
  void install_converter() {
    QFile::remove(path(QStringLiteral("qelconv")));
    QVERIFY(QFile::copy(QStringLiteral(QELCONV_SCRIPT), path(QStringLiteral("qelconv"))));
    QFile::setPermissions(path(QStringLiteral("qelconv")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    write_file(path(QStringLiteral("family.ged")),
               "0 HEAD\n0 @I1@ INDI\n1 NAME Ann /Smith/\n0 @I2@ INDI\n0 @F1@ FAM\n0 TRLR\n");
    qputenv("QELCONV_LOG", path(QStringLiteral("converter.log")).toLocal8Bit());
  }

 private slots:
  // Exits hide the main window, so without this the application could quit once its last window
  // closed while tests remain.
  void initTestCase() {
    QApplication::setQuitOnLastWindowClosed(false);
    original_dir_ = QDir::currentPath();
  }

  // A fresh folder per test keeps options, quit, progress and results files from leaking between
  // tests.
  void init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    QDir::setCurrent(dir_->path());
  }

  void cleanup() {
    forms_.reset();  // a converter still running is asked to stop in the start directory
    // The directory is restored before the temporary folder is removed, so the process is never
    // left in a deleted directory.
    QDir::setCurrent(original_dir_);
    dir_.reset();
  }

  // The form defaults before any options file: a fixed-size main window, the descendant controls
  // hidden until asked for, no map or font chosen, the living year disabled, the results memo
  // already holding the premature-end message, and the wait dialog's two-second timer running from
  // the start.
  void starts_with_the_form_defaults() {
    Forms& f = start();
    QCOMPARE(f.PageGen.windowTitle(), QStringLiteral("Pedrix"));
    QCOMPARE(f.PageGen.minimumSize(), f.PageGen.maximumSize());  // not resizable
    QVERIFY(f.ResultsDlg.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    for (const char* name : {"Label1", "Label2", "Label3", "DBirth", "DMarr", "DDeath", "LDSD", "Bevel2", "Bevel5"}) {
      QVERIFY2(named<QWidget>(&f.PageGen, name)->isHidden(), name);
    }
    QCOMPARE(named<QSpinBox>(&f.SettingsDlg, "Generations")->value(), 4);
    QCOMPARE(named<QComboBox>(&f.SettingsDlg, "Map")->currentIndex(), -1);
    QCOMPARE(named<QComboBox>(&f.SettingsDlg, "Font")->currentIndex(), -1);
    QVERIFY(!named<QSpinBox>(&f.SettingsDlg, "LivingYear")->isEnabled());
    QCOMPARE(named<QPlainTextEdit>(&f.ResultsDlg, "Memo1")->toPlainText(),
             QStringLiteral("Pedrix terminated prematurely."));
    QVERIFY(named<QCheckBox>(&f.ResultsDlg, "Browser")->isChecked());
    QCOMPARE(named<QTimer>(&f.WaitDlg, "Timer1")->interval(), 2000);
    QVERIFY(named<QTimer>(&f.WaitDlg, "Timer1")->isActive());
    QCOMPARE(named<QToolButton>(&f.PageGen, "Generate")->toolTip(), QStringLiteral("Generate HTML"));
  }

  // With no map or font chosen, Exit saves exactly the six default lines.
  void toolbar_exit_saves_the_defaults() {
    Forms& f = start();
    QVERIFY(!QFile::exists(path(QStringLiteral("options.cfg"))));
    named<QToolButton>(&f.PageGen, "Exit")->click();
    QVERIFY(!f.PageGen.isVisible());
    QCOMPARE(read_file(path(QStringLiteral("options.cfg"))), default_file);
  }

  // The menu's exit hides the window but writes no file.
  void menu_exit_does_not_save() {
    Forms& f = start();
    named<QAction>(&f.PageGen, "Exit1")->trigger();
    QVERIFY(!f.PageGen.isVisible());
    QVERIFY(!QFile::exists(path(QStringLiteral("options.cfg"))));
  }

  // One line of every kind: the flags land in the main window's boxes, the numbers, texts and
  // choices in the settings dialog, and descendants being on shows Label3.
  void options_file_read_into_the_controls_and_back() {
    const QByteArray full =
        "-1BIRT\r\n-1DEAT\r\n-1MARR\r\n-N\r\n-1BAPL\r\n-1ENDL\r\n-1SLGC\r\n-ABIRT\r\n-ADEAT\r\n-AMARR\r\n"
        "-ABAPL\r\n-AENDL\r\n-ASLGC\r\n-D\r\n-DBIRT\r\n-DDEAT\r\n-DMARR\r\n-DBAPL\r\n-DENDL\r\n-DSLGC\r\n"
        "-G7\r\n-P250\r\n\"/home/ann/Smith family.ged\"\r\n-T\"By Ann\"\r\n-O\"/home/ann/www\"\r\n-C\r\n-S\r\n"
        "-L1920\r\n-B\"Home\":index.html\r\n-I1042\r\n-X\r\n-MB\r\n-F1\r\n-Y\r\n-K25\r\n-R\r\n-Q\r\n";
    write_file(path(QStringLiteral("options.cfg")), full);
    Forms& f = start();
    for (const char* name : {"ABirth", "ADeath", "AMarr", "ANotes", "LDS1", "A2Birth", "A2Marr", "A2Death", "LDSA",
                             "DescendantChk", "DBirth", "DMarr", "DDeath", "LDSD"}) {
      QVERIFY2(named<QCheckBox>(&f.PageGen, name)->isChecked(), name);
    }
    QVERIFY(named<QLabel>(&f.PageGen, "Label3")->isVisible());
    QCOMPARE(named<QLineEdit>(&f.PageGen, "GedcomFile")->text(), QStringLiteral("/home/ann/Smith family.ged"));
    QCOMPARE(named<QLineEdit>(&f.PageGen, "Output")->text(), QStringLiteral("/home/ann/www"));
    TSettingsDlg* s = &f.SettingsDlg;
    QCOMPARE(named<QSpinBox>(s, "Generations")->value(), 7);
    QCOMPARE(named<QSpinBox>(s, "Page")->value(), 250);
    QCOMPARE(named<QSpinBox>(s, "PedPerPage")->value(), 25);
    QCOMPARE(named<QSpinBox>(s, "LivingYear")->value(), 1920);
    QVERIFY(named<QSpinBox>(s, "LivingYear")->isEnabled());
    QCOMPARE(named<QLineEdit>(s, "Footnote")->text(), QStringLiteral("By Ann"));
    QCOMPARE(named<QLineEdit>(s, "Button")->text(), QStringLiteral("Home"));
    QCOMPARE(named<QLineEdit>(s, "URL")->text(), QStringLiteral("index.html"));
    QCOMPARE(named<QLineEdit>(s, "Rin")->text(), QStringLiteral("1042"));
    for (const char* name : {"NameIndex", "SurnameIndex", "Gendex", "TimeLine", "Living"}) {
      QVERIFY2(named<QCheckBox>(s, name)->isChecked(), name);
    }
    QCOMPARE(named<QComboBox>(s, "Map")->currentText(), QStringLiteral("Bars"));
    QCOMPARE(named<QComboBox>(s, "Font")->currentText(), QStringLiteral("Small"));

    // Removing the file first proves that what Exit writes comes from the controls, and its
    // byte-for-byte match proves controls and file map both ways.
    QFile::remove(path(QStringLiteral("options.cfg")));
    named<QToolButton>(&f.PageGen, "Exit")->click();
    QCOMPARE(read_file(path(QStringLiteral("options.cfg"))), full);
  }

  void living_year_typed_as_text_is_kept() {
    const QByteArray file = "-G4\r\n-P100\r\n-Ltwenty\r\n-B\r\n-M\r\n-K10\r\n-R\r\n-Q\r\n";
    write_file(path(QStringLiteral("options.cfg")), file);
    Forms& f = start();
    auto* year = named<QSpinBox>(&f.SettingsDlg, "LivingYear");
    // -L with text that is no number still shows that text in the spin box.
    QCOMPARE(year->text(), QStringLiteral("twenty"));
    // Showing the dialog and leaving it changes nothing.
    ModalSteps steps({[&](QWidget* dialog) { named<QPushButton>(dialog, "OKBtn")->click(); }});
    named<QAction>(&f.PageGen, "Settings1")->trigger();
    QVERIFY(steps.finished());
    QFile::remove(path(QStringLiteral("options.cfg")));
    named<QToolButton>(&f.PageGen, "Exit")->click();
    QCOMPARE(read_file(path(QStringLiteral("options.cfg"))), file);

    // A year the user sets replaces the text.
    Forms& g = start();
    named<QSpinBox>(&g.SettingsDlg, "LivingYear")->setValue(1950);
    named<QToolButton>(&g.PageGen, "Exit")->click();
    QCOMPARE(read_file(path(QStringLiteral("options.cfg"))), QByteArray(file).replace("twenty", "1950"));
  }

  void file_without_site_map_line_selects_names() {
    // A file with no -M line still selects Names, while Font keeps no selection.
    write_file(path(QStringLiteral("options.cfg")), "-G4\r\n");
    Forms& f = start();
    QCOMPARE(named<QComboBox>(&f.SettingsDlg, "Map")->currentText(), QStringLiteral("Names"));
    QCOMPARE(named<QComboBox>(&f.SettingsDlg, "Font")->currentIndex(), -1);
  }

  void bad_number_keeps_what_was_read_before() {
    // The error box comes up while the new Forms reads its file, so the steps are set up before
    // start().
    write_file(path(QStringLiteral("options.cfg")), "-1BIRT\r\n-G5\r\n-Kmany\r\n-C\r\n");
    QString message;
    ModalSteps steps({[&](QWidget* box) {
      message = qobject_cast<QMessageBox*>(box)->text();
      qobject_cast<QMessageBox*>(box)->done(QMessageBox::Ok);
    }});
    Forms& f = start();
    // QTRY_VERIFY waits, since the box need not have been handled by the time start() returns.
    QTRY_VERIFY(steps.finished());
    QCOMPARE(message, QStringLiteral("'many' is not a valid integer value"));
    QVERIFY(named<QCheckBox>(&f.PageGen, "ABirth")->isChecked());
    QCOMPARE(named<QSpinBox>(&f.SettingsDlg, "Generations")->value(), 5);
    // -C follows the bad line and is never read, and PedPerPage keeps its form default of 10
    // because -K was never assigned.
    QVERIFY(!named<QCheckBox>(&f.SettingsDlg, "NameIndex")->isChecked());
    QCOMPARE(named<QSpinBox>(&f.SettingsDlg, "PedPerPage")->value(), 10);
  }

  void unchecking_descendants_clears_their_boxes() {
    Forms& f = start();
    auto* show = named<QCheckBox>(&f.PageGen, "DescendantChk");
    // Checking DescendantChk shows the group, which Label1 then proves.
    show->click();
    QVERIFY(named<QLabel>(&f.PageGen, "Label1")->isVisible());
    for (const char* name : {"DBirth", "DMarr", "DDeath", "LDSD"}) named<QCheckBox>(&f.PageGen, name)->click();
    // Unchecking it both hides and unchecks the four boxes, so the saved file then has no -D line
    // of any kind.
    show->click();
    for (const char* name : {"DBirth", "DMarr", "DDeath", "LDSD"}) {
      QVERIFY2(!named<QCheckBox>(&f.PageGen, name)->isChecked(), name);
      QVERIFY2(named<QWidget>(&f.PageGen, name)->isHidden(), name);
    }
    named<QToolButton>(&f.PageGen, "Exit")->click();
    QVERIFY(!read_file(path(QStringLiteral("options.cfg"))).contains("-D"));
    // Showing the group again keeps the boxes unchecked.
    show->click();
    QVERIFY(!named<QCheckBox>(&f.PageGen, "DBirth")->isChecked());
  }

  void generate_needs_a_gedcom_file() {
    Forms& f = start();
    QString message;
    // The check for a GEDCOM file comes first: only an information box appears, no options are
    // saved and no results are shown.
    ModalSteps steps({[&](QWidget* box) {
      auto* message_box = qobject_cast<QMessageBox*>(box);
      QVERIFY(message_box);
      QCOMPARE(message_box->icon(), QMessageBox::Information);
      message = message_box->text();
      message_box->done(QMessageBox::Ok);
    }});
    named<QToolButton>(&f.PageGen, "Generate")->click();
    QVERIFY(steps.finished());
    QCOMPARE(message, QStringLiteral("You must select a gedcom file first"));
    QVERIFY(!QFile::exists(path(QStringLiteral("options.cfg"))));
    QVERIFY(!f.ResultsDlg.isVisible());
  }

  void full_conversion() {
    install_converter();
    // Ten ticks is short enough for the whole run to end inside the test.
    qputenv("QELCONV_TICKS", "10");
    Forms& f = start();
    named<QLineEdit>(&f.PageGen, "GedcomFile")->setText(path(QStringLiteral("family.ged")));
    named<QLineEdit>(&f.PageGen, "Output")->setText(path(QStringLiteral("site")));
    QTemporaryDir elsewhere;  // a chooser may have moved the current directory
    QDir::setCurrent(elsewhere.path());

    // Samples every 20 ms while the wait dialog's own timer reads progress every two seconds, so
    // not every state the converter writes is caught.
    ProgressSampler sampler(f.WaitDlg);
    // No steps: this only makes sure the modal wait dialog cannot stay open past the 30 second
    // deadline.
    ModalSteps steps({});
    named<QAction>(&f.PageGen, "GenerateHTML1")->trigger();  // returns when the conversion has ended
    QVERIFY(!steps.overdue());

    // Generate goes back to the directory the program started in, so the options file and the
    // converter's files are found there even after the current directory moved.
    QCOMPARE(QDir::currentPath(), dir_->path());
    QVERIFY(read_file(path(QStringLiteral("options.cfg"))).contains("-O\"" + path("site").toUtf8() + "\"\r\n"));
    // One matching state is enough, since the sampler and the dialog's tick run on separate timers
    // and any state may pass between two samples.
    bool progress_seen = false;
    for (const auto& [text, percent] : sampler.samples) {
      if ((text == "Reading GEDCOM" && percent == 10) || (text == "Writing pedigree charts" && percent == 42) ||
          (text == "Writing indexes" && percent == 85)) {
        progress_seen = true;
      }
    }
    QVERIFY2(progress_seen, "the progress dialog never showed the converter's progress");
    // The report comes from the results file with its CR LF turned into LF; afterwards the results
    // and progress files are gone and the wait dialog is reset and hidden.
    QCOMPARE(named<QPlainTextEdit>(&f.ResultsDlg, "Memo1")->toPlainText(),
             QStringLiteral("Converted family.ged\nIndividuals: 2\nGenerations: 4\n"));
    QVERIFY(!QFile::exists(path(QStringLiteral("results.txt"))));
    QVERIFY(!QFile::exists(path(QStringLiteral("_prog_.~"))));
    QVERIFY(QFile::exists(path(QStringLiteral("site/map.html"))));
    QCOMPARE(named<QLabel>(&f.WaitDlg, "ProgressTxt")->text(), QString());
    QCOMPARE(named<QProgressBar>(&f.WaitDlg, "ProgressBar1")->value(), 0);
    QVERIFY(!f.WaitDlg.isVisible());
    QVERIFY(f.ResultsDlg.isVisible());
  }

  void cancel_stops_a_running_converter() {
    install_converter();
    qputenv("QELCONV_TICKS", "300");  // far longer than the test
    Forms& f = start();
    named<QLineEdit>(&f.PageGen, "GedcomFile")->setText(path(QStringLiteral("family.ged")));
    const QString log = path(QStringLiteral("converter.log"));
    // The step runs while Generate is blocked in the wait dialog; it polls the log until the
    // converter has written "start", so Cancel reaches a running converter rather than one still
    // starting.
    ModalSteps steps({[&](QWidget* wait) {
      QCOMPARE(wait, static_cast<QWidget*>(&f.WaitDlg));
      auto* poll = new QTimer(wait);
      // [=] copies poll, wait and log, since the step returns long before the timer fires; the
      // timer is parented to the wait dialog so it cannot outlive it.
      connect(poll, &QTimer::timeout, wait, [=] {
        if (!read_file(log).startsWith("start")) return;
        poll->deleteLater();
        named<QPushButton>(wait, "CancelBtn")->click();
      });
      poll->start(20);
    }});
    named<QToolButton>(&f.PageGen, "Generate")->click();
    QVERIFY(steps.finished());
    // Cancel leaves the quit file in place and the premature-end message in the results, and shows
    // the results dialog; the converter, once it has read the request, logs "quit" and writes no
    // results.
    QVERIFY(QFile::exists(path(QStringLiteral("_quit_.~"))));
    QCOMPARE(named<QPlainTextEdit>(&f.ResultsDlg, "Memo1")->toPlainText(),
             QStringLiteral("Pedrix terminated prematurely."));
    QVERIFY(f.ResultsDlg.isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(read_file(log).endsWith("quit\n"), 5000);
    QVERIFY(!QFile::exists(path(QStringLiteral("results.txt"))));
    // Once the converter has stopped, its request goes: it must not stop
    // the next one at once.
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(path(QStringLiteral("_quit_.~"))), 6000);
  }

  // A quit file left before Generate must not end the new conversion: the log shows no "quit" and
  // the full report arrives.
  void a_stale_quit_request_does_not_stop_the_next_conversion() {
    install_converter();
    qputenv("QELCONV_TICKS", "2");
    write_file(path(QStringLiteral("_quit_.~")), "");  // left by an earlier run
    Forms& f = start();
    named<QLineEdit>(&f.PageGen, "GedcomFile")->setText(path(QStringLiteral("family.ged")));
    // A 20 second deadline: two ticks should end long before, and an overdue wait dialog means the
    // run hung or was stopped.
    ModalSteps steps({}, 20000);
    named<QToolButton>(&f.PageGen, "Generate")->click();
    QVERIFY(!steps.overdue());
    QVERIFY(!read_file(path(QStringLiteral("converter.log"))).contains("quit"));
    QCOMPARE(named<QPlainTextEdit>(&f.ResultsDlg, "Memo1")->toPlainText(),
             QStringLiteral("Converted family.ged\nIndividuals: 2\nGenerations: 4\n"));
  }

  void leaving_asks_only_a_running_converter_to_stop() {
    {
      // Without a running converter, destroying the program writes no quit file.
      Forms& f = start();
      Q_UNUSED(f);
      forms_.reset();
      QVERIFY(!QFile::exists(path(QStringLiteral("_quit_.~"))));
    }
    install_converter();
    qputenv("QELCONV_TICKS", "300");
    Forms& f = start();
    named<QLineEdit>(&f.PageGen, "GedcomFile")->setText(path(QStringLiteral("family.ged")));
    const QString log = path(QStringLiteral("converter.log"));
    // The close box hides the progress dialog and leaves the converter running.
    ModalSteps steps({[&](QWidget* wait) {
      auto* poll = new QTimer(wait);
      connect(poll, &QTimer::timeout, wait, [=] {
        if (!read_file(log).startsWith("start")) return;
        poll->deleteLater();
        wait->close();
      });
      poll->start(20);
    }});
    named<QToolButton>(&f.PageGen, "Generate")->click();
    QVERIFY(steps.finished());
    // Closing the wait dialog asked nothing of the converter; only destroying the Forms while it
    // still runs creates the quit file, which the converter then answers with "quit" in its log.
    QVERIFY(!QFile::exists(path(QStringLiteral("_quit_.~"))));
    forms_.reset();
    QVERIFY(QFile::exists(path(QStringLiteral("_quit_.~"))));
    QTRY_VERIFY_WITH_TIMEOUT(read_file(log).endsWith("quit\n"), 5000);
  }

  void cancel_without_converter_still_asks_it_to_stop() {
    const QByteArray saved_path = qgetenv("PATH");
    // With PATH holding only the empty temporary folder no converter can be started; the click
    // blocks until the wait dialog closes, and PATH is restored right after it.
    qputenv("PATH", dir_->path().toLocal8Bit());  // no converter anywhere
    Forms& f = start();
    named<QLineEdit>(&f.PageGen, "GedcomFile")->setText(QStringLiteral("/nowhere/x.ged"));
    f.ResultsDlg.setReport(QStringLiteral("an earlier report"));
    ModalSteps steps({[&](QWidget* wait) { named<QPushButton>(wait, "CancelBtn")->click(); }});
    named<QToolButton>(&f.PageGen, "Generate")->click();
    qputenv("PATH", saved_path);
    QVERIFY(steps.finished());
    // Cancel still writes the quit file and replaces the earlier report with the premature-end
    // message.
    QVERIFY(QFile::exists(path(QStringLiteral("_quit_.~"))));
    QCOMPARE(named<QPlainTextEdit>(&f.ResultsDlg, "Memo1")->toPlainText(),
             QStringLiteral("Pedrix terminated prematurely."));
  }

  void escape_cancels_and_the_close_box_does_not() {
    Forms& f = start();
    // Shown without a conversion, so only the dialog's own keys and close box are tested.
    f.WaitDlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.WaitDlg));
    QTest::keyClick(&f.WaitDlg, Qt::Key_Escape);
    QVERIFY(!f.WaitDlg.isVisible());
    // Escape acts as Cancel: remove succeeding proves the quit file was created; it is then
    // removed so the close box can be tested alone.
    QVERIFY(QFile::remove(path(QStringLiteral("_quit_.~"))));
    f.ResultsDlg.setReport(QStringLiteral("kept"));
    f.WaitDlg.show();
    f.WaitDlg.close();
    QVERIFY(!f.WaitDlg.isVisible());
    // The close box writes no quit file and leaves the report as it was.
    QVERIFY(!QFile::exists(path(QStringLiteral("_quit_.~"))));
    QCOMPARE(named<QPlainTextEdit>(&f.ResultsDlg, "Memo1")->toPlainText(), QStringLiteral("kept"));
  }

  void cancel_that_cannot_create_the_quit_file_keeps_the_dialog() {
    // A folder named like the quit file makes creating it fail.
    QVERIFY(QDir(dir_->path()).mkdir(QStringLiteral("_quit_.~")));  // in the way of the file
    Forms& f = start();
    f.ResultsDlg.setReport(QStringLiteral("kept"));
    f.WaitDlg.show();
    QString message;
    ModalSteps steps({[&](QWidget* box) {
      message = qobject_cast<QMessageBox*>(box)->text();
      qobject_cast<QMessageBox*>(box)->done(QMessageBox::Ok);
    }});
    named<QPushButton>(&f.WaitDlg, "CancelBtn")->click();
    QVERIFY(steps.finished());
    QVERIFY(message.startsWith(QStringLiteral("Cannot create ")));
    // When the quit file cannot be created, Cancel shows the "Cannot create" box and keeps the
    // wait dialog open with the report untouched; the test hides the dialog itself.
    QVERIFY(f.WaitDlg.isVisible());
    QCOMPARE(named<QPlainTextEdit>(&f.ResultsDlg, "Memo1")->toPlainText(), QStringLiteral("kept"));
    f.WaitDlg.hide();
  }

  void generate_stops_when_the_options_cannot_be_written() {
    install_converter();
    Forms& f = start();
    // A folder named options.cfg makes saving fail before the converter is started.
    QVERIFY(QDir(dir_->path()).mkdir(QStringLiteral("options.cfg")));
    named<QLineEdit>(&f.PageGen, "GedcomFile")->setText(path(QStringLiteral("family.ged")));
    QStringList seen;
    ModalSteps steps({[&](QWidget* box) {
      seen << box->objectName() << qobject_cast<QMessageBox*>(box)->text();
      qobject_cast<QMessageBox*>(box)->done(QMessageBox::Ok);
    }});
    named<QToolButton>(&f.PageGen, "Generate")->click();
    QVERIFY(steps.finished());
    // seen holds the box's object name and then its text, so value(1) is the text; value() gives
    // an empty string if the box never came.
    QVERIFY(seen.value(1).startsWith(QStringLiteral("Cannot write ")));
    // A short wait gives a converter that had been started time to write its log.
    QTest::qWait(300);
    QVERIFY(!QFile::exists(path(QStringLiteral("converter.log"))));  // never started
    QVERIFY(!f.ResultsDlg.isVisible());
  }

  void progress_tick() {
    Forms& f = start();
    auto* text = named<QLabel>(&f.WaitDlg, "ProgressTxt");
    auto* bar = named<QProgressBar>(&f.WaitDlg, "ProgressBar1");
    // Calling the tick directly runs it at once instead of after two seconds; only the first line
    // is read, and 423 gives 42.
    write_file(path(QStringLiteral("_prog_.~")), "Writing pedigree charts%423\r\nignored%99\r\n");
    f.WaitDlg.Timer1Timer();
    QCOMPARE(text->text(), QStringLiteral("Writing pedigree charts"));
    QCOMPARE(bar->value(), 42);

    // No digits after the percent sign: an error box, once for that line,
    // and the tick still goes on to the results: a finished conversion is
    // never hidden behind a bad progress line.
    QStringList messages;
    auto note_box = [&](QWidget* box) {
      messages << qobject_cast<QMessageBox*>(box)->text();
      qobject_cast<QMessageBox*>(box)->done(QMessageBox::Ok);
    };
    write_file(path(QStringLiteral("_prog_.~")), "Stuck%??\r\n");
    {
      // The tick blocks while the box is open; a five second deadline is enough, and each
      // ModalSteps is scoped so its timer stops before the next one starts.
      ModalSteps steps({note_box}, 5000);
      f.WaitDlg.Timer1Timer();
      f.WaitDlg.Timer1Timer();  // the same line again: no second box
      QVERIFY(!steps.overdue());
    }
    // The question marks are escaped so that two of them followed by a quote are not read as a
    // trigraph.
    QCOMPARE(messages, QStringList{QStringLiteral("'\?\?' is not a valid integer value")});
    // A bad percent still updates the status text.
    QCOMPARE(text->text(), QStringLiteral("Stuck"));
    write_file(path(QStringLiteral("results.txt")), "one\r\ntwo\r\nthree\r\n");
    {
      ModalSteps steps({}, 5000);
      f.WaitDlg.Timer1Timer();
      QVERIFY(!steps.overdue());
    }
    // Results taken by the tick replace the report, both files are deleted, and the label and bar
    // are cleared.
    QCOMPARE(named<QPlainTextEdit>(&f.ResultsDlg, "Memo1")->toPlainText(), QStringLiteral("one\ntwo\nthree\n"));
    QVERIFY(!QFile::exists(path(QStringLiteral("results.txt"))));
    QVERIFY(!QFile::exists(path(QStringLiteral("_prog_.~"))));
    QCOMPARE(text->text(), QString());
    QCOMPARE(bar->value(), 0);

    // Another bad line is shown again.
    write_file(path(QStringLiteral("_prog_.~")), "Stuck%x\r\n");
    {
      ModalSteps steps({note_box}, 5000);
      f.WaitDlg.Timer1Timer();
      QVERIFY(steps.finished());
    }
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages.last(), QStringLiteral("'x' is not a valid integer value"));
  }

  void report_text_that_is_not_utf8_keeps_every_byte() {
    Forms& f = start();
    auto* memo = named<QPlainTextEdit>(&f.ResultsDlg, "Memo1");
    auto* text = named<QLabel>(&f.WaitDlg, "ProgressTxt");
    struct Case {
      QByteArray bytes;
      QString shown;
    };
    // The literal is split so that the hex escape before it does not swallow the "e" that follows,
    // which is itself a hex digit.
    const QString street = QString::fromUtf8("Stra\xc3\x9f" "e M\xc3\xbcller");
    // Valid UTF-8 is decoded as UTF-8; other bytes become one character per byte with the same
    // code, so the first two cases show the same text and no byte is dropped.
    const QList<Case> cases = {
        {"Stra\xc3\x9f" "e M\xc3\xbcller", street},                                // UTF-8
        {"Stra\xdf" "e M\xfcller", street},                                          // Latin-1
        {"CP437 \x81\x9a\xe1", QString::fromLatin1("CP437 \x81\x9a\xe1")},  // byte for byte
    };
    // Each case goes through the progress line and then the results file, so both the status label
    // and the report are checked with the same bytes.
    for (const Case& c : cases) {
      write_file(path(QStringLiteral("_prog_.~")), c.bytes + "%50\r\n");
      f.WaitDlg.Timer1Timer();
      QCOMPARE(text->text(), c.shown);
      write_file(path(QStringLiteral("results.txt")), "Done: " + c.bytes + "\r\nok\r\n");
      f.WaitDlg.Timer1Timer();
      QCOMPARE(memo->toPlainText(), QStringLiteral("Done: ") + c.shown + QStringLiteral("\nok\n"));
    }
  }

  void results_waiting_at_start_are_taken_by_the_first_tick() {
    // A results file left from before the start is taken by the first tick of the two-second
    // timer, hence the four second wait.
    write_file(path(QStringLiteral("results.txt")), "from an earlier run\r\n");
    Forms& f = start();
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(path(QStringLiteral("results.txt"))), 4000);
    QCOMPARE(named<QPlainTextEdit>(&f.ResultsDlg, "Memo1")->toPlainText(), QStringLiteral("from an earlier run\n"));
  }

  void browser_command() {
    const QString record = path(QStringLiteral("browser.args"));
    const QString browser = path(QStringLiteral("browser.sh"));
    // The script writes its arguments one per line to a temporary file and then renames it, so the
    // test never reads a half-written record.
    write_file(browser, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.toUtf8() + ".tmp'\nmv '" +
                            record.toUtf8() + ".tmp' '" + record.toUtf8() + "'\n",
               true);
    const QByteArray saved = qgetenv("BROWSER");
    // BROWSER holds a command and an extra argument; the program passes the argument on before the
    // page path.
    qputenv("BROWSER", (browser + QStringLiteral(" --new-window")).toLocal8Bit());
    write_file(path(QStringLiteral("Help.html")), "<html></html>");
    Forms& f = start();

    // Help.html in the current directory is used first, from the menu entry and from the toolbar
    // button alike.
    named<QAction>(&f.PageGen, "HelpFile")->trigger();
    QTRY_COMPARE(read_file(record), "--new-window\n" + path(QStringLiteral("Help.html")).toUtf8() + "\n");
    QFile::remove(record);
    named<QToolButton>(&f.PageGen, "Help")->click();
    QTRY_COMPARE(read_file(record), "--new-window\n" + path(QStringLiteral("Help.html")).toUtf8() + "\n");

    // Started elsewhere, the program falls back to its own copy.
    QFile::remove(record);
    QFile::remove(path(QStringLiteral("Help.html")));
    // Without a copy in the current directory, the copy beside the executable is used; one is
    // written there only if none existed, and removed again afterwards.
    const QString installed = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("Help.html"));
    const bool had_installed = QFile::exists(installed);
    if (!had_installed) write_file(installed, "<html></html>");
    named<QAction>(&f.PageGen, "HelpFile")->trigger();
    QTRY_COMPARE(read_file(record), "--new-window\n" + installed.toUtf8() + "\n");
    if (!had_installed) QFile::remove(installed);

    // An installed program (bin/pagefront) finds it in share/vex.
    if (!QFile::exists(installed)) {
      QFile::remove(record);
      const QString data_dir =
          QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/vex"));
      const bool had_data_dir = QDir(data_dir).exists();
      QDir().mkpath(data_dir);
      const QString shared = data_dir + QStringLiteral("/Help.html");
      write_file(shared, "<html></html>");
      named<QAction>(&f.PageGen, "HelpFile")->trigger();
      QTRY_COMPARE(read_file(record), "--new-window\n" + shared.toUtf8() + "\n");
      QFile::remove(shared);
      if (!had_data_dir) {
        QDir(data_dir).removeRecursively();
        QDir().rmdir(QFileInfo(data_dir).path());  // share/, when it is empty
      }
    }

    QFile::remove(record);
    named<QLineEdit>(&f.PageGen, "Output")->setText(QStringLiteral("/srv/www/smith family"));
    // OK with Browser checked opens map.html inside the output folder, passed as a single argument
    // even though the path holds a space.
    f.ResultsDlg.show();
    named<QPushButton>(&f.ResultsDlg, "OKBtn")->click();
    QVERIFY(!f.ResultsDlg.isVisible());
    QTRY_COMPARE(read_file(record), QByteArray("--new-window\n/srv/www/smith family/map.html\n"));

    QFile::remove(record);
    f.ResultsDlg.show();
    // With Browser unchecked, OK starts nothing; the short wait gives a browser that was started
    // time to write its record.
    named<QCheckBox>(&f.ResultsDlg, "Browser")->setChecked(false);
    named<QPushButton>(&f.ResultsDlg, "OKBtn")->click();
    QTest::qWait(300);
    QVERIFY(!QFile::exists(record));
    qputenv("BROWSER", saved);
  }

  void living_year_follows_hide_living() {
    Forms& f = start();
    QList<bool> enabled;
    auto* year = named<QSpinBox>(&f.SettingsDlg, "LivingYear");
    auto* living = named<QCheckBox>(&f.SettingsDlg, "Living");
    // One step for each of the three openings, in order: the toolbar button and then the menu
    // twice. The year is enabled exactly when Living is checked, and since the close box keeps the
    // change, the third opening starts enabled.
    ModalSteps steps({[&](QWidget* dialog) {
                        QCOMPARE(dialog, static_cast<QWidget*>(&f.SettingsDlg));
                        enabled << year->isEnabled();
                        living->click();
                        enabled << year->isEnabled();
                        living->click();
                        enabled << year->isEnabled();
                        named<QPushButton>(dialog, "OKBtn")->click();
                      },
                      [&](QWidget* dialog) {
                        enabled << year->isEnabled();
                        living->click();
                        enabled << year->isEnabled();
                        dialog->close();  // no Cancel: the change stays
                      },
                      [&](QWidget* dialog) {
                        enabled << year->isEnabled();
                        named<QPushButton>(dialog, "OKBtn")->click();
                      }});
    // Each of these calls runs the dialog modally and returns only after its step has closed it.
    named<QToolButton>(&f.PageGen, "SettingsBtn")->click();
    named<QAction>(&f.PageGen, "Settings1")->trigger();
    named<QAction>(&f.PageGen, "Settings1")->trigger();
    QVERIFY(steps.finished());
    QCOMPARE(enabled, (QList<bool>{false, true, false, false, true, true}));
    QVERIFY(living->isChecked());
  }

  void about_box() {
    Forms& f = start();
    QStringList seen;
    // Reads the about dialog's title and its two labels, then closes it with its OK button.
    ModalSteps steps({[&](QWidget* dialog) {
      seen << dialog->windowTitle() << named<QLabel>(dialog, "ProductName")->text()
           << named<QLabel>(dialog, "Version")->text();
      named<QPushButton>(dialog, "OKButton")->click();
    }});
    named<QAction>(&f.PageGen, "About1")->trigger();
    QVERIFY(steps.finished());
    QCOMPARE(seen, (QStringList{"About Lindrel", "Pedrix", "Version: 1.1"}));
  }

  void file_chooser_fills_the_gedcom_path() {
    write_file(path(QStringLiteral("family.ged")), "0 HEAD\n0 TRLR\n");
    Forms& f = start();
    QString title;
    QStringList filters;
    ModalSteps steps({[&](QWidget* dialog) {
      auto* chooser = qobject_cast<QFileDialog*>(dialog);
      QVERIFY(chooser);
      title = chooser->windowTitle();
      filters = chooser->nameFilters();
      // The widget dialog's own name field is filled; accept is queued so it runs after the step
      // has returned to the polling timer, not inside it.
      named<QLineEdit>(chooser, "fileNameEdit")->setText(path(QStringLiteral("family.ged")));
      QMetaObject::invokeMethod(chooser, "accept", Qt::QueuedConnection);
    }});
    // The chooser's title and its single GEDCOM filter are checked, and the chosen path lands in
    // GedcomFile.
    named<QToolButton>(&f.PageGen, "SpeedButton1")->click();
    QVERIFY(steps.finished());
    QCOMPARE(title, QStringLiteral("Choose gedcom file"));
    QCOMPARE(filters, QStringList{QStringLiteral("GEDCOM File (*.ged)")});
    QCOMPARE(named<QLineEdit>(&f.PageGen, "GedcomFile")->text(), path(QStringLiteral("family.ged")));
  }

  void folder_chooser_creates_a_missing_folder() {
    Forms& f = start();
    const QString wanted = path(QStringLiteral("web/smith/pages"));
    QStringList questions;
    // Types a path three folders deep, none of which exist yet, and accepts the chooser.
    auto type_and_accept = [&](QWidget* dialog) {
      auto* chooser = qobject_cast<QFileDialog*>(dialog);
      QVERIFY(chooser);
      named<QLineEdit>(chooser, "fileNameEdit")->setText(wanted);
      QMetaObject::invokeMethod(chooser, "accept", Qt::QueuedConnection);
    };
    // Makes a step that records the question and clicks the given button; button is copied because
    // answer's parameter ends with the call, while questions stays by reference.
    auto answer = [&](QMessageBox::StandardButton button) {
      return [&, button](QWidget* box) {
        questions << qobject_cast<QMessageBox*>(box)->text();
        qobject_cast<QMessageBox*>(box)->button(button)->click();
      };
    };
    // No leaves the chooser open with nothing created, so the path is typed a second time, and Yes
    // then creates every missing level and fills Output.
    ModalSteps steps({type_and_accept, answer(QMessageBox::No),
                      [&](QWidget* dialog) {  // No keeps the chooser open
                        QVERIFY(qobject_cast<QFileDialog*>(dialog));
                        QVERIFY(!QFileInfo::exists(wanted));
                        type_and_accept(dialog);
                      },
                      answer(QMessageBox::Yes)});
    named<QToolButton>(&f.PageGen, "SpeedButton2")->click();
    QVERIFY(steps.finished());
    QCOMPARE(questions, QStringList(2, QStringLiteral("The specified directory does not exist. Create it?")));
    QVERIFY(QFileInfo(wanted).isDir());
    QCOMPARE(named<QLineEdit>(&f.PageGen, "Output")->text(), wanted);
  }

  void status_bar_shows_the_hint_under_the_pointer() {
    Forms& f = start();
    auto* status = named<QStatusBar>(&f.PageGen, "StatusBar1");
    // Each control's hint appears in the status bar while the pointer is over it; QTRY_COMPARE
    // waits for the hover to be delivered.
    QTest::mouseMove(named<QCheckBox>(&f.PageGen, "ABirth"));
    QTRY_COMPARE(status->currentMessage(), QStringLiteral("Show Birth information for ancestor one only"));
    QTest::mouseMove(named<QLineEdit>(&f.PageGen, "Output"));
    QTRY_COMPARE(status->currentMessage(),
                 QStringLiteral("Enter the location where you want the generated HTML to be placed"));
    QTest::mouseMove(named<QToolButton>(&f.PageGen, "SettingsBtn"));
    QTRY_COMPARE(status->currentMessage(), QStringLiteral("Advanced Settings"));

    auto* menu = named<QMenu>(&f.PageGen, "help1");
    // Menu entries give their hints the same way once the pointer is over their area; the menu is
    // hidden again at the end.
    menu->popup(f.PageGen.mapToGlobal(QPoint(0, 0)));
    QVERIFY(QTest::qWaitForWindowExposed(menu));
    QTest::mouseMove(menu, menu->actionGeometry(named<QAction>(&f.PageGen, "About1")).center());
    QTRY_COMPARE(status->currentMessage(), QStringLiteral("About the Program & Authors"));
    menu->hide();
  }
};

// A full QApplication, since these tests show widgets on the offscreen platform.
QTEST_MAIN(PageFrontTest)
#include "pagefront_test.moc"
