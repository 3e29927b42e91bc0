// The results dialog: shows the converter's report (or why there is none)
// and can open the generated site in the browser.  Modeless, stays on top;
// the report stays in its memo between conversions.
#pragma once

#include <QDialog>
#include <functional>

class QCheckBox;
class QPlainTextEdit;
class QPushButton;

inline constexpr char premature_end_text[] = "Pedrix terminated prematurely.";

class TResultsDlg : public QDialog {
 public:
  // `output_folder` answers the main window's current output folder.
  explicit TResultsDlg(std::function<QString()> output_folder);

  QPlainTextEdit* Memo1;
  QCheckBox* Browser;
  QPushButton* OKBtn;

  void setReport(const QString& report);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void OKBtnClick();

  std::function<QString()> output_folder_;
};
