// The main window PageGen: the GEDCOM file, the output folder and the facts
// shown for the principal ancestor, the other ancestors and the descendants,
// arranged like a pedigree chart.  Its controls (with the Advanced Settings
// dialog's) are the program's state; it owns the start directory, loads the
// options file when first shown, saves it at Generate and toolbar Exit, and
// starts the converter.
#pragma once

#include "options_file.h"

#include <QMainWindow>
#include <QString>

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QStatusBar;
class QToolBar;
class QToolButton;
class TAboutBox;
class TResultsDlg;
class TSettingsDlg;
class TWaitDlg;

// The application's title, also the caption of its error boxes.
inline constexpr char application_title[] = "Lindrel";

class TPageGen : public QMainWindow {
 public:
  TPageGen();

  // The dialogs are created after the main window; it reaches them here.
  void setDialogs(TSettingsDlg* settings, TAboutBox* about, TResultsDlg* results, TWaitDlg* wait);

  QString startDirectory() const { return start_directory_; }
  QString outputFolder() const;

  // The options as the controls hold them, and back.
  pagefront::OptionValues optionValues() const;
  void setOptionValues(const pagefront::OptionValues& values);

  QLabel* Ind1Text;
  QCheckBox* ABirth;
  QCheckBox* ADeath;
  QCheckBox* AMarr;
  QCheckBox* ANotes;
  QCheckBox* LDS1;
  QLabel* Ind2Text;
  QCheckBox* A2Birth;
  QCheckBox* A2Marr;
  QCheckBox* A2Death;
  QCheckBox* LDSA;
  QCheckBox* DescendantChk;
  QLabel* Label1;
  QLabel* Label2;
  QLabel* Label3;
  QCheckBox* DBirth;
  QCheckBox* DMarr;
  QCheckBox* DDeath;
  QCheckBox* LDSD;
  QLabel* GedcomLocation;
  QLineEdit* GedcomFile;
  QToolButton* SpeedButton1;
  QLabel* location;
  QLineEdit* Output;
  QToolButton* SpeedButton2;
  QStatusBar* StatusBar1;
  QToolBar* ToolBar;
  QToolButton* Exit;
  QToolButton* Generate;
  QToolButton* SettingsBtn;
  QToolButton* Help;
  QMenu* File1;
  QAction* Open;
  QAction* Settings1;
  QAction* GenerateHTML1;
  QAction* Exit1;
  QMenu* help1;
  QAction* HelpFile;
  QAction* About1;

  // The handlers, public so that the program's parts can be driven alone.
  bool SaveClick();
  void GenerateClick();
  void OpenClick();
  void SpeedButton2Click();
  void HelpClick();
  void ExitClick();
  void Exit1Click();
  void SettingsBtnClick();
  void About1Click();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void create_controls(QWidget* client, double& scale);
  void create_toolbar(double scale);
  void create_menus();
  void FormShow();
  void DescendantChkClick(bool checked);

  QList<QWidget*> descendant_group_;
  QString start_directory_;
  bool shown_before_ = false;
  TSettingsDlg* settings_ = nullptr;
  TAboutBox* about_ = nullptr;
  TResultsDlg* results_ = nullptr;
  TWaitDlg* wait_ = nullptr;
};
