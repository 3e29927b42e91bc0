// pagefront with the real converter: the bound bin/qelconv started by
// Generate HTML on a real GEDCOM file (gramps' sample.ged, fetched by
// scripts/setup.sh), followed through the progress dialog to the results
// dialog and the browser, and a larger synthetic file cancelled from the
// progress dialog.
#include "form_test_util.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

class QelconvEndToEndTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  QString original_dir_;
  QByteArray saved_browser_;

  QString path(const QString& name) const { return dir_.filePath(name); }

 private slots:
  void initTestCase() {
    QApplication::setQuitOnLastWindowClosed(false);
    QVERIFY(dir_.isValid());
    original_dir_ = QDir::currentPath();
    QDir::setCurrent(dir_.path());
    // The front end finds the converter in its start directory.
    QVERIFY(QFile::copy(QStringLiteral(QELCONV_PROGRAM), path(QStringLiteral("qelconv"))));
    QFile::setPermissions(path(QStringLiteral("qelconv")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    saved_browser_ = qgetenv("BROWSER");
    write_file(path(QStringLiteral("browser.sh")),
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > browser.tmp\nmv browser.tmp browser.args\n", true);
    qputenv("BROWSER", path(QStringLiteral("browser.sh")).toLocal8Bit());
  }

  void cleanupTestCase() {
    qputenv("BROWSER", saved_browser_);
    QDir::setCurrent(original_dir_);
  }

  void converts_a_real_gedcom_file() {
    const QString gedcom = QStringLiteral(GEDCOM_DATA_DIR "/sample.ged");
    if (!QFile::exists(gedcom)) QSKIP("sample.ged not fetched (scripts/setup.sh fetches it)");
    Forms f;
    f.PageGen.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.PageGen));
    named<QLineEdit>(&f.PageGen, "GedcomFile")->setText(gedcom);
    named<QLineEdit>(&f.PageGen, "Output")->setText(path(QStringLiteral("site")));
    named<QCheckBox>(&f.PageGen, "ABirth")->setChecked(true);
    named<QCheckBox>(&f.PageGen, "A2Birth")->setChecked(true);
    named<QCheckBox>(&f.SettingsDlg, "NameIndex")->setChecked(true);
    named<QCheckBox>(&f.SettingsDlg, "Gendex")->setChecked(true);

    named<QAction>(&f.PageGen, "GenerateHTML1")->trigger();  // returns when the conversion has ended

    const QString report = named<QPlainTextEdit>(&f.ResultsDlg, "Memo1")->toPlainText();
    QVERIFY2(report.startsWith(QStringLiteral("Conversion complete.\n")), qPrintable(report));
    QVERIFY2(report.contains(QStringLiteral("\nIndividuals: 42\nFamilies: 15\n")), qPrintable(report));
    QVERIFY(f.ResultsDlg.isVisible());
    QVERIFY(!QFile::exists(path(QStringLiteral("results.txt"))));
    QVERIFY(!QFile::exists(path(QStringLiteral("_prog_.~"))));
    for (const char* page : {"map.html", "chart1.html", "names1.html", "GENDEX.txt", "qelconv.css"})
      QVERIFY2(QFile::exists(path(QStringLiteral("site/")) + QLatin1String(page)), page);
    QVERIFY(read_file(path(QStringLiteral("site/GENDEX.txt"))).contains("|Anna /Hansdotter/|2 OCT 1864|"));

    named<QPushButton>(&f.ResultsDlg, "OKBtn")->click();
    QTRY_COMPARE(read_file(path(QStringLiteral("browser.args"))),
                 path(QStringLiteral("site/map.html")).toUtf8() + "\n");
  }

  // A synthetic file big enough to be followed: the dialog shows the
  // converter's stages, then Cancel stops it, and the converter takes back
  // what it wrote and says so.
  void follows_progress_and_cancels() {
    const QString gedcom = path(QStringLiteral("big.ged"));
    QProcess generator;
    generator.setStandardOutputFile(gedcom);
    generator.start(QStringLiteral("awk"), {QStringLiteral("-v"), QStringLiteral("people=60000"),
                                            QStringLiteral("-f"), QStringLiteral(GEDCOM_GENERATOR)});
    QVERIFY(generator.waitForFinished(120000));
    QCOMPARE(generator.exitCode(), 0);

    Forms f;
    f.PageGen.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.PageGen));
    named<QLineEdit>(&f.PageGen, "GedcomFile")->setText(gedcom);
    named<QLineEdit>(&f.PageGen, "Output")->setText(path(QStringLiteral("big")));
    named<QCheckBox>(&f.SettingsDlg, "NameIndex")->setChecked(true);

    ProgressSampler sampler(f.WaitDlg);
    QTimer canceller;
    connect(&canceller, &QTimer::timeout, this, [&] {
      if (f.WaitDlg.isVisible() && named<QProgressBar>(&f.WaitDlg, "ProgressBar1")->value() > 0) {
        canceller.stop();
        named<QPushButton>(&f.WaitDlg, "CancelBtn")->click();
      }
    });
    canceller.start(20);
    named<QAction>(&f.PageGen, "GenerateHTML1")->trigger();

    bool progress_seen = false;
    for (const auto& [text, percent] : sampler.samples)
      if (!text.trimmed().isEmpty() && percent > 0) progress_seen = true;
    QVERIFY2(progress_seen, "the progress dialog never showed the converter's progress");
    QVERIFY(QFile::exists(path(QStringLiteral("_quit_.~"))));
    QCOMPARE(named<QPlainTextEdit>(&f.ResultsDlg, "Memo1")->toPlainText(),
             QStringLiteral("Pedrix terminated prematurely."));
    // The converter answers with its own report, which the still ticking
    // timer takes into the results dialog.
    QTRY_VERIFY_WITH_TIMEOUT(named<QPlainTextEdit>(&f.ResultsDlg, "Memo1")
                                 ->toPlainText()
                                 .startsWith(QStringLiteral("Conversion cancelled.\n")),
                             15000);
    QVERIFY(QDir(path(QStringLiteral("big"))).entryList(QDir::Files).isEmpty());
  }
};

QTEST_MAIN(QelconvEndToEndTest)
#include "qelconv_end_to_end_test.moc"
