// Screenshots of the main window and every dialog on the offscreen platform,
// written into the build tree, and the check that no caption is clipped:
// every control with text has room for its size hint inside its window.
#include "form_geometry.h"
#include "forms.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

class ScreenshotTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir start_dir_;
  QString previous_dir_;

  static void save(QWidget* window, const QString& name) {
    QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
    const QString path = QDir(QStringLiteral(SCREENSHOT_DIR)).filePath(name + QStringLiteral(".png"));
    QVERIFY2(window->grab().save(path), qPrintable(path));
  }

  // The generations label holds its spin box in a gap of its caption.
  static bool is_gap_pair(QWidget* a, QWidget* b) {
    return a->objectName() == QLatin1String("GenerationsLabel") && b->objectName() == QLatin1String("Generations");
  }

  // A caption is clipped when the control is narrower or lower than its text
  // needs, or when the control reaches beyond its window.
  static void verify_unclipped(QWidget* window) {
    const QRect inside = window->rect();
    QList<QPair<QWidget*, QRect>> placed;
    for (QWidget* control : window->findChildren<QWidget*>()) {
      if (!control->isVisibleTo(window)) continue;
      QSize need;
      if (qobject_cast<QLabel*>(control) || qobject_cast<QCheckBox*>(control)) {
        need = pagefront::needed_size(control, pagefront::DesignLayout::Fit::caption);
      } else if (qobject_cast<QLineEdit*>(control) || qobject_cast<QSpinBox*>(control) ||
                 qobject_cast<QComboBox*>(control)) {
        need = control->minimumSizeHint();
      } else if (auto* button = qobject_cast<QAbstractButton*>(control); button && !button->text().isEmpty()) {
        need = control->sizeHint();
      } else {
        continue;
      }
      if (control->objectName().isEmpty() || control->objectName().startsWith(QLatin1String("qt_"))) continue;
      const QRect place(control->mapTo(window, QPoint()), control->size());
      QVERIFY2(control->width() >= need.width() && control->height() >= need.height(),
               qPrintable(QStringLiteral("%1 is %2x%3, needs %4x%5")
                              .arg(control->objectName()).arg(control->width()).arg(control->height())
                              .arg(need.width()).arg(need.height())));
      QVERIFY2(inside.contains(place), qPrintable(control->objectName() + QStringLiteral(" leaves its window")));
      placed << qMakePair(control, place);
    }
    // No control covers another (a pixel or two where edges meet aside).
    for (qsizetype i = 0; i < placed.size(); ++i) {
      for (qsizetype j = i + 1; j < placed.size(); ++j) {
        const QRect common = placed[i].second.intersected(placed[j].second);
        if (common.width() <= 2 || common.height() <= 2) continue;
        if (placed[i].first->isAncestorOf(placed[j].first) || placed[j].first->isAncestorOf(placed[i].first)) continue;
        if (is_gap_pair(placed[i].first, placed[j].first) || is_gap_pair(placed[j].first, placed[i].first)) continue;
        QVERIFY2(false, qPrintable(placed[i].first->objectName() + QStringLiteral(" covers ") +
                                   placed[j].first->objectName()));
      }
    }
  }

  // The generations box sits in the gap of its label's caption, between
  // "Display" and "Generations".
  static void verify_generations_gap(TSettingsDlg& dialog) {
    auto* label = dialog.findChild<QLabel*>(QStringLiteral("GenerationsLabel"));
    QVERIFY(label);
    const QFontMetrics metrics(label->font());
    const QRect box = dialog.Generations->geometry();
    const int text_left = label->x() + label->contentsRect().left();
    QVERIFY(box.left() > text_left + metrics.horizontalAdvance(QStringLiteral("Display")));
    QVERIFY(box.right() < text_left + metrics.horizontalAdvance(QStringLiteral("Display                ")));
    QVERIFY(box.width() >= dialog.Generations->minimumSizeHint().width());
  }

 private slots:
  void initTestCase() {
    QApplication::setQuitOnLastWindowClosed(false);
    previous_dir_ = QDir::currentPath();
    QDir::setCurrent(start_dir_.path());
  }

  void cleanupTestCase() { QDir::setCurrent(previous_dir_); }

  void every_window() {
    Forms forms;
    forms.PageGen.show();
    // The whole chart, with values as a user would have them.
    forms.PageGen.DescendantChk->setChecked(true);
    for (QCheckBox* check : {forms.PageGen.ABirth, forms.PageGen.ADeath, forms.PageGen.AMarr,
                             forms.PageGen.A2Birth, forms.PageGen.DBirth}) {
      check->setChecked(true);
    }
    forms.PageGen.GedcomFile->setText(QStringLiteral("/home/ann/genealogy/smith.ged"));
    forms.PageGen.Output->setText(QStringLiteral("/home/ann/public_html/smith"));
    forms.ResultsDlg.setReport(QStringLiteral("Converted smith.ged\nIndividuals: 1207\nFamilies: 402\n"));
    forms.WaitDlg.ProgressTxt->setText(QStringLiteral("Writing pedigree charts"));
    forms.WaitDlg.ProgressBar1->setValue(42);
    QVERIFY(QTest::qWaitForWindowExposed(&forms.PageGen));
    verify_unclipped(&forms.PageGen);
    save(&forms.PageGen, QStringLiteral("PageGen"));

    QDialog* dialogs[] = {&forms.SettingsDlg, &forms.AboutBox, &forms.ResultsDlg, &forms.WaitDlg};
    forms.SettingsDlg.Living->setChecked(true);
    verify_generations_gap(forms.SettingsDlg);
    for (QDialog* dialog : dialogs) {
      dialog->show();
      QVERIFY(QTest::qWaitForWindowExposed(dialog));
      verify_unclipped(dialog);
      save(dialog, dialog->objectName());
      dialog->hide();
    }
  }
};

QTEST_MAIN(ScreenshotTest)
#include "screenshot_test.moc"
