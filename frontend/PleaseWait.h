// The progress dialog: follows the converter by polling its progress and
// results files in the current directory every 2000 ms (from creation on,
// shown or not), and lets the user cancel the conversion.  It owns the poll
// timer; the report it finds goes into the results dialog.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QWidget;
class TResultsDlg;

class TWaitDlg : public QDialog {
 public:
  explicit TWaitDlg(TResultsDlg& results);
  ~TWaitDlg() override;

  QLabel* StatusTxt;
  QLabel* ProgressTxt;
  QWidget* Panel1;
  QProgressBar* ProgressBar1;
  QPushButton* CancelBtn;
  QTimer* Timer1;

  void Timer1Timer();

  // The converter the main window has just started (process id, 0 when it
  // could not be started).
  void converter_started(qint64 process_id);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void FormCreate();
  void CancelBtnClick();
  bool cancel_conversion();

  TResultsDlg& results_;
  bool in_tick_ = false;  // a tick's error box must not let further ticks pile up
  QString bad_line_shown_;   // the last progress line whose error box was shown
  qint64 converter_ = 0;     // process id of the converter started last
  bool quit_asked_ = false;  // the quit file waits for that converter to end
};
