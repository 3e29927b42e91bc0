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

  // A caption is clipped when the control is narrower or lower than its text
  // needs, or when the control reaches beyond its window.
  static void verify_unclipped(QWidget* window) {
    const QRect inside = window->rect();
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
    }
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
    forms.PageGen.DescendantChk->setChecked(true);  // the whole chart
    QVERIFY(QTest::qWaitForWindowExposed(&forms.PageGen));
    verify_unclipped(&forms.PageGen);
    save(&forms.PageGen, QStringLiteral("PageGen"));

    QDialog* dialogs[] = {&forms.SettingsDlg, &forms.AboutBox, &forms.ResultsDlg, &forms.WaitDlg};
    forms.SettingsDlg.Living->setChecked(true);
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
