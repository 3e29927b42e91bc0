// The Advanced Settings dialog: the options that do not fit on the main
// window.  Its controls are the state; the main window reads and writes them
// when it loads and saves the options file.  There is no Cancel: whatever
// the user changed stays however the dialog is closed.
#pragma once

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;

class TSettingsDlg : public QDialog {
 public:
  TSettingsDlg();

  QSpinBox* Generations;
  QLineEdit* Footnote;
  QLineEdit* Button;
  QLineEdit* URL;
  QCheckBox* NameIndex;
  QCheckBox* SurnameIndex;
  QCheckBox* Gendex;
  QCheckBox* TimeLine;
  QCheckBox* Living;
  QSpinBox* LivingYear;
  QComboBox* Map;
  QLineEdit* Rin;
  QSpinBox* Page;
  QComboBox* Font;
  QSpinBox* PedPerPage;
  QPushButton* OKBtn;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void FormShow();
  void LivingClick(bool checked);
  void OKBtnClick();
};
