// The progress dialog: follows the converter by polling its progress and
// results files in the current directory every 2000 ms (from creation on,
// shown or not), and lets the user cancel the conversion.  It owns the poll
// timer; the report it finds goes into the results dialog.
#pragma once

#include <QDialog>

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

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void FormCreate();
  void CancelBtnClick();
  bool cancel_conversion();

  TResultsDlg& results_;
  bool in_tick_ = false;  // a tick's error box must not let further ticks pile up
};
