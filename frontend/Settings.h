// The Advanced Settings dialog: the options that do not fit on the main
// window.  Its controls are the state; the main window reads and writes them
// when it loads and saves the options file.  There is no Cancel: whatever
// the user changed stays however the dialog is closed.
#pragma once

#include <QDialog>
#include <QSpinBox>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

// A spin box that can also hold text that is no number, as read from the
// options file: the text stays, shown and saved as it was typed, until the
// user steps, types or a different value is set.
class TextKeepingSpinBox : public QSpinBox {
 public:
  explicit TextKeepingSpinBox(QWidget* parent);

  // Shows `text` as the box's text while its value stays as it is.
  void keepText(const QString& text);

 protected:
  QString textFromValue(int value) const override;
  int valueFromText(const QString& text) const override;
  QValidator::State validate(QString& text, int& position) const override;
  void stepBy(int steps) override;

 private:
  bool keeping_ = false;
  QString kept_;
  int kept_value_ = 0;
};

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
  TextKeepingSpinBox* LivingYear;  // holds a year, or the text the options file gave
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
