// The main window PageGen: its controls, menus and toolbar, the options file
// load and save, and Generate.  Owns the start directory.
#include "pagefront.h"

#include "About.h"
#include "PleaseWait.h"
#include "Results.h"
#include "Settings.h"
#include "browser.h"
#include "converter_files.h"
#include "form_geometry.h"
#include "icons.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QSpinBox>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>

using pagefront::DesignLayout;
using pagefront::OptionValues;
using Fit = DesignLayout::Fit;

namespace {

// The client area between menu and bottom edge, with the toolbar at its top
// and the status bar at its bottom; control positions count from its top.
constexpr int client_width = 460;
// The client area's design height counts the toolbar and the status bar as well, so the central
// widget gets only the rest: 376 - 49 - 19 = 308 design units, then scaled.
constexpr int client_height = 376;
// Also passed to layout.apply with the scale, because the design positions count from the
// toolbar's top and not from the central widget's.
constexpr int toolbar_height = 49;
constexpr int statusbar_height = 19;

// Heading colours for make_label: blue for the ancestor headings, green for the descendant
// captions that hide and show with DescendantChk.
const QColor heading_blue(0, 0, 255);
const QColor descendant_green(0, 128, 0);

// A folder chooser that offers to create a folder the user typed.
class FolderChooser : public QFileDialog {
 public:
  // The dialog is set to Qt's own widget dialog and not the platform's, so that the accept
  // override below runs; an empty folder leaves the dialog's default directory in place.
  FolderChooser(QWidget* parent, const QString& folder) : QFileDialog(parent) {
    setObjectName(QStringLiteral("FolderChooser"));
    setWindowTitle(QStringLiteral("Select Directory"));
    setOption(QFileDialog::DontUseNativeDialog);
    setFileMode(QFileDialog::Directory);
    setAcceptMode(QFileDialog::AcceptOpen);
    if (!folder.isEmpty()) setDirectory(folder);
  }

  // Only a folder that exists, or one created here, gets to QFileDialog::accept and closes the
  // dialog as Accepted. Answering No, or a failed mkpath (which would also have made any missing
  // parent folders), returns and leaves the dialog open for another choice.
  void accept() override {
    const QStringList chosen = selectedFiles();
    if (!chosen.isEmpty() && !QFileInfo::exists(chosen.first())) {
      const auto answer = QMessageBox::question(
          this, QStringLiteral("Confirm"), QStringLiteral("The specified directory does not exist. Create it?"),
          QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
      if (answer != QMessageBox::Yes) return;
      if (!QDir().mkpath(chosen.first())) {
        QMessageBox::critical(this, QLatin1String(application_title),
                              QStringLiteral("Cannot create the directory %1").arg(chosen.first()));
        return;
      }
    }
    QFileDialog::accept();
  }
};

// The caption's & marks the keyboard mnemonic; the hint becomes the status tip, which the status
// bar shows while the pointer is over the box.
QCheckBox* make_check(QWidget* parent, const char* name, const char* caption, const char* hint) {
  auto* check = new QCheckBox(QString::fromUtf8(caption), parent);
  check->setObjectName(QLatin1String(name));
  check->setStatusTip(QString::fromUtf8(hint));
  return check;
}

// Plain text keeps captions from being read as rich text. The default colour is invalid and leaves
// the palette alone, so uncoloured labels keep the style's text colour.
QLabel* make_label(QWidget* parent, const char* name, const char* caption, const QColor& colour = QColor()) {
  auto* label = new QLabel(QString::fromUtf8(caption), parent);
  label->setObjectName(QLatin1String(name));
  label->setTextFormat(Qt::PlainText);
  if (colour.isValid()) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
  }
  return label;
}

// The action belongs to `parent`; its hint reaches the status bar like a control's.
QAction* make_action(QObject* parent, const char* name, const char* caption, const char* hint) {
  auto* action = new QAction(QString::fromUtf8(caption), parent);
  action->setObjectName(QLatin1String(name));
  action->setStatusTip(QString::fromUtf8(hint));
  return action;
}

// Clamps to the box's own range so an out-of-range value from the options file lands on the
// nearest limit: 600 in a box of 1..500 becomes 500.
void set_spin(QSpinBox* spin, int value) {
  spin->setValue(qBound(spin->minimum(), value, spin->maximum()));
}

}  // namespace

// The controls are built first because they compute the scale that the toolbar and status bar
// sizes then use; scale starts at 1.0 and create_controls replaces it.
TPageGen::TPageGen() {
  setObjectName(QStringLiteral("PageGen"));
  setWindowTitle(QStringLiteral("Pedrix"));
  setContextMenuPolicy(Qt::PreventContextMenu);  // no menu to hide the toolbar

  auto* client = new QWidget(this);
  client->setObjectName(QStringLiteral("Client"));
  double scale = 1.0;
  create_controls(client, scale);
  setCentralWidget(client);
  create_toolbar(scale);
  create_menus();

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
  StatusBar1->setSizeGripEnabled(false);
  // The scaled design height, but never below the status bar's own size hint, so its text is not
  // clipped at small scales.
  StatusBar1->setFixedHeight(qMax(pagefront::scaled(statusbar_height, scale), StatusBar1->sizeHint().height()));
  setStatusBar(StatusBar1);

  // With SetFixedSize the window always takes its layout's size hint, so the user cannot resize
  // it.
  layout()->setSizeConstraint(QLayout::SetFixedSize);  // fixed border: not resizable
  // FormCreate: the status bar follows the hint of whatever is under the
  // pointer; every control and menu item carries its hint as status tip.
}

// Creates every control, records each design rectangle with the layout, and only then picks one
// scale from all of them and applies it. The scale is handed back through `scale` for the toolbar
// and status bar.
void TPageGen::create_controls(QWidget* client, double& scale) {
  DesignLayout layout;

  DescendantChk = make_check(client, "DescendantChk", "&Show Descendants",
                             "Show Descendant information on pedigree chart");
  Label1 = make_label(client, "Label1", "Descendant", descendant_green);
  DBirth = make_check(client, "DBirth", "Birth in&fo", "Show Birth information for all descendants");
  DMarr = make_check(client, "DMarr", "Ma&rriage info", "Show Marriage information for all descendants");
  DDeath = make_check(client, "DDeath", "Dea&th info", "Show Death information for all descendants");
  Label2 = make_label(client, "Label2", "Descendant", descendant_green);
  LDSD = make_check(client, "LDSD", "LDS Inf&o", "Include Latter Day Saint information");
  Label3 = make_label(client, "Label3", "Descendant...", descendant_green);

  Ind1Text = make_label(client, "Ind1Text", "Principal Ancestor", heading_blue);
  ABirth = make_check(client, "ABirth", "&Birth info", "Show Birth information for ancestor one only");
  ADeath = make_check(client, "ADeath", "&Death info", "Show Death information for ancestor one only");
  AMarr = make_check(client, "AMarr", "&Marriage info", "Show Marriage information for ancestor one only");
  ANotes = make_check(client, "ANotes", "&Notes", "Show the notes for ancestor one only");
  LDS1 = make_check(client, "LDS1", "&LDS Info", "Include Latter Day Saint information");

  Ind2Text = make_label(client, "Ind2Text", "All Other Ancestors...", heading_blue);
  A2Birth = make_check(client, "A2Birth", "B&irth info", "Show Birth information for all ancestors except number one");
  A2Marr = make_check(client, "A2Marr", "M&arriage info",
                      "Show Marriage information for all ancestors except number one");
  A2Death = make_check(client, "A2Death", "D&eath info", "Show Death information for all ancestors except number one");
  LDSA = make_check(client, "LDSA", "LDS &Info", "Include Latter Day Saint information");

  const QString gedcom_hint = QStringLiteral("Choose the gedcom you wish to convert");
  const QString output_hint = QStringLiteral("Enter the location where you want the generated HTML to be placed");
  GedcomLocation = make_label(client, "GedcomLocation", "&GEDCOM File:");
  GedcomFile = new QLineEdit(client);
  GedcomFile->setObjectName(QStringLiteral("GedcomFile"));
  GedcomFile->setStatusTip(gedcom_hint);
  GedcomLocation->setBuddy(GedcomFile);
  SpeedButton1 = new QToolButton(client);
  SpeedButton1->setObjectName(QStringLiteral("SpeedButton1"));
  SpeedButton1->setStatusTip(gedcom_hint);
  location = make_label(client, "location", "&HTML Location:");
  Output = new QLineEdit(client);
  Output->setObjectName(QStringLiteral("Output"));
  Output->setReadOnly(true);
  Output->setStatusTip(output_hint);
  location->setBuddy(Output);
  SpeedButton2 = new QToolButton(client);
  SpeedButton2->setObjectName(QStringLiteral("SpeedButton2"));
  SpeedButton2->setStatusTip(output_hint);
  SpeedButton2->setText(QStringLiteral("..."));

  // place only records the design rectangle and its Fit kind; the widgets get their real geometry
  // in layout.apply below, after fitting_scale has seen every entry.
  layout.place(DescendantChk, {16, 72, 113, 17}, Fit::caption);
  layout.place(Label1, {16, 96, 64, 13}, Fit::caption);
  layout.place(DBirth, {24, 120, 65, 12}, Fit::caption);
  layout.place(DMarr, {24, 136, 81, 12}, Fit::caption);
  layout.place(DDeath, {24, 152, 73, 12}, Fit::caption);
  layout.place(Label2, {16, 168, 64, 13}, Fit::caption);
  layout.place(LDSD, {24, 192, 65, 17}, Fit::caption);
  layout.place(Label3, {16, 232, 67, 13}, Fit::caption);
  layout.place(Ind1Text, {144, 168, 85, 13}, Fit::caption);
  layout.place(ABirth, {152, 192, 65, 12}, Fit::caption);
  layout.place(ADeath, {152, 208, 73, 12}, Fit::caption);
  layout.place(AMarr, {152, 224, 81, 12}, Fit::caption);
  layout.place(ANotes, {152, 240, 57, 12}, Fit::caption);
  layout.place(LDS1, {152, 256, 65, 17}, Fit::caption);
  layout.place(Ind2Text, {248, 96, 94, 13}, Fit::caption);  // ends before the outer branches
  layout.place(A2Birth, {256, 120, 65, 12}, Fit::caption);
  layout.place(A2Marr, {256, 136, 81, 12}, Fit::caption);
  layout.place(A2Death, {256, 152, 73, 12}, Fit::caption);
  layout.place(LDSA, {256, 168, 65, 17}, Fit::caption);
  layout.place(GedcomLocation, {8, 307, 78, 13}, Fit::caption);
  layout.place(GedcomFile, {88, 304, 297, 21}, Fit::field);
  layout.place(SpeedButton1, {384, 303, 25, 22}, Fit::fixed);
  layout.place(location, {8, 336, 78, 13}, Fit::caption);
  layout.place(Output, {88, 329, 297, 21}, Fit::field);
  layout.place(SpeedButton2, {384, 330, 25, 22}, Fit::fixed);

  // The pedigree chart's lines: the principal ancestor joins the other
  // ancestors on the right (father above, mother below, each with the
  // branches to their parents) and the descendants on the left.
  struct Line {
    const char* name;
    QRect design;
    bool descendant;
  };
  // Each entry is drawn as a Bevel. The ones marked descendant join descendant_group_, so the
  // left-hand branches hide and show with the descendant captions and boxes.
  const Line lines[] = {
      {"Ind1Line", {144, 184, 98, 2}, false},  {"Bevel1", {240, 112, 2, 138}, false},
      {"Ind2Line", {240, 112, 106, 2}, false}, {"Ind3Line", {240, 248, 106, 2}, false},
      {"Bevel6", {344, 88, 2, 50}, false},     {"Bevel7", {344, 88, 32, 2}, false},
      {"Bevel8", {344, 136, 32, 2}, false},    {"Bevel9", {344, 224, 2, 50}, false},
      {"Bevel10", {344, 224, 32, 2}, false},   {"Bevel11", {344, 272, 32, 2}, false},
      {"Bevel2", {128, 104, 2, 138}, true},    {"Bevel3", {84, 104, 46, 2}, true},
      {"Bevel4", {84, 175, 58, 2}, true},      {"Bevel5", {88, 240, 42, 2}, true},
  };
  for (const Line& line : lines) {
    auto* bevel = new pagefront::Bevel(QLatin1String(line.name), client);
    layout.place(bevel, line.design, Fit::fixed);
    if (line.descendant) descendant_group_ << bevel;
  }
  // DescendantChk starts unchecked, and setting it to false sends no toggled signal, so the group
  // has to be hidden here to match.
  descendant_group_ << Label1 << Label2 << Label3 << DBirth << DMarr << DDeath << LDSD;
  for (QWidget* member : descendant_group_) member->setVisible(false);

  // Called once every control and line is placed. The central widget's fixed size uses the
  // 308-unit height left after the bars, so it stays consistent with the scaled toolbar and status
  // bar heights.
  scale = layout.fitting_scale();
  layout.apply(scale, toolbar_height);
  client->setFixedSize(pagefront::scaled(client_width, scale),
                       pagefront::scaled(client_height - toolbar_height - statusbar_height, scale));
  // The folder glyph is drawn at the scaled size itself, not scaled from a fixed bitmap.
  const int glyph = pagefront::scaled(16, scale);
  SpeedButton1->setIcon(pagefront::draw_icon(pagefront::Picture::folder, glyph));
  SpeedButton1->setIconSize(QSize(glyph, glyph));

  // toggled, not clicked, so the setChecked call in setOptionValues also shows or hides the
  // descendant group and clears its boxes.
  connect(DescendantChk, &QCheckBox::toggled, this, &TPageGen::DescendantChkClick);
  connect(SpeedButton1, &QToolButton::clicked, this, &TPageGen::OpenClick);
  connect(SpeedButton2, &QToolButton::clicked, this, &TPageGen::SpeedButton2Click);
}

// Neither movable nor floatable; with the context menu blocked in the constructor, the user has no
// way to hide or detach it.
void TPageGen::create_toolbar(double scale) {
  ToolBar = new QToolBar(this);
  ToolBar->setObjectName(QStringLiteral("ToolBar"));
  ToolBar->setMovable(false);
  ToolBar->setFloatable(false);
  ToolBar->setFixedHeight(pagefront::scaled(toolbar_height, scale));
  const int image = pagefront::scaled(32, scale);
  ToolBar->setIconSize(QSize(image, image));
  addToolBar(Qt::TopToolBarArea, ToolBar);

  // Builds one flat, auto-raised button of fixed scaled size with its icon drawn at the toolbar's
  // icon size. The hint serves as both tooltip and status tip, and clicked goes to the given
  // handler.
  auto button = [&](const char* name, const char* hint, pagefront::Picture picture, void (TPageGen::*handler)()) {
    auto* tool = new QToolButton(ToolBar);
    tool->setObjectName(QLatin1String(name));
    tool->setToolTip(QLatin1String(hint));  // tooltips on the toolbar buttons only
    tool->setStatusTip(QLatin1String(hint));
    tool->setIcon(pagefront::draw_icon(picture, image));
    tool->setIconSize(QSize(image, image));
    tool->setFixedSize(pagefront::scaled(39, scale), pagefront::scaled(38, scale));
    tool->setAutoRaise(true);
    ToolBar->addWidget(tool);
    connect(tool, &QToolButton::clicked, this, handler);
    return tool;
  };
  // Left to right: Exit, Generate, Advanced Settings and Help, with separators between them.
  Exit = button("Exit", "Exit", pagefront::Picture::exit, &TPageGen::ExitClick);
  ToolBar->addSeparator();
  Generate = button("Generate", "Generate HTML", pagefront::Picture::generate, &TPageGen::GenerateClick);
  ToolBar->addSeparator();
  SettingsBtn = button("SettingsBtn", "Advanced Settings", pagefront::Picture::settings, &TPageGen::SettingsBtnClick);
  ToolBar->addSeparator();
  Help = button("Help", "Help", pagefront::Picture::help, &TPageGen::HelpClick);
}

// The menu items share the toolbar's handlers, with one difference: File/Exit goes to Exit1Click,
// which closes without saving, whereas the toolbar's Exit saves first.
void TPageGen::create_menus() {
  File1 = menuBar()->addMenu(QStringLiteral("&File"));
  File1->setObjectName(QStringLiteral("File1"));
  Open = make_action(this, "Open", "&Open GEDCOM...", "Choose the gedcom you wish to convert");
  Settings1 = make_action(this, "Settings1", "&Advanced Settings...", "Modify program settings");
  GenerateHTML1 = make_action(this, "GenerateHTML1", "&Generate HTML", "Generate HTML");
  Exit1 = make_action(this, "Exit1", "E&xit", "Exit");
  File1->addActions({Open, Settings1, GenerateHTML1, Exit1});
  help1 = menuBar()->addMenu(QStringLiteral("&Help"));
  help1->setObjectName(QStringLiteral("help1"));
  HelpFile = make_action(this, "HelpFile", "&Using Pedrix", "Help");
  About1 = make_action(this, "About1", "&About...", "About the Program & Authors");
  help1->addActions({HelpFile, About1});

  connect(Open, &QAction::triggered, this, &TPageGen::OpenClick);
  connect(Settings1, &QAction::triggered, this, &TPageGen::SettingsBtnClick);
  connect(GenerateHTML1, &QAction::triggered, this, &TPageGen::GenerateClick);
  connect(Exit1, &QAction::triggered, this, &TPageGen::Exit1Click);
  connect(HelpFile, &QAction::triggered, this, &TPageGen::HelpClick);
  connect(About1, &QAction::triggered, this, &TPageGen::About1Click);
}

// Must run before the window is shown or any handler is used. optionValues, setOptionValues,
// GenerateClick and the dialog handlers dereference these pointers unchecked; only closeEvent
// tests results_ for null.
void TPageGen::setDialogs(TSettingsDlg* settings, TAboutBox* about, TResultsDlg* results, TWaitDlg* wait) {
  settings_ = settings;
  about_ = about;
  results_ = results;
  wait_ = wait;
}

QString TPageGen::outputFolder() const {
  return Output->text();
}

// Gathers the main window's boxes and fields and the Advanced Settings dialog's controls into one
// OptionValues. The combo indexes convert straight to the enums: index -1 (nothing selected) gives
// none, and 0 and 1 give names and bars.
OptionValues TPageGen::optionValues() const {
  OptionValues v;
  v.ancestor_birth = ABirth->isChecked();
  v.ancestor_death = ADeath->isChecked();
  v.ancestor_marriage = AMarr->isChecked();
  v.ancestor_notes = ANotes->isChecked();
  v.ancestor_lds = LDS1->isChecked();
  v.others_birth = A2Birth->isChecked();
  v.others_death = A2Death->isChecked();
  v.others_marriage = A2Marr->isChecked();
  v.others_lds = LDSA->isChecked();
  v.descendants = DescendantChk->isChecked();
  v.descendant_birth = DBirth->isChecked();
  v.descendant_death = DDeath->isChecked();
  v.descendant_marriage = DMarr->isChecked();
  v.descendant_lds = LDSD->isChecked();
  v.gedcom_file = GedcomFile->text();
  v.output_folder = Output->text();

  const TSettingsDlg& s = *settings_;
  v.generations = s.Generations->value();
  v.index_page_size = s.Page->value();
  v.footnote = s.Footnote->text();
  v.name_index = s.NameIndex->isChecked();
  v.surname_index = s.SurnameIndex->isChecked();
  v.hide_living = s.Living->isChecked();
  v.living_year = s.LivingYear->text();  // as typed
  v.button_text = s.Button->text();
  v.button_url = s.URL->text();
  v.rin = s.Rin->text();
  v.gendex = s.Gendex->isChecked();
  v.site_map = pagefront::SiteMap(s.Map->currentIndex());
  v.font_size = pagefront::FontSize(s.Font->currentIndex());
  v.time_line = s.TimeLine->isChecked();
  v.charts_per_page = s.PedPerPage->value();
  return v;
}

// The reverse of optionValues. Every field is set, so the controls end up showing exactly `v`,
// with spin values clamped into their ranges.
void TPageGen::setOptionValues(const OptionValues& v) {
  ABirth->setChecked(v.ancestor_birth);
  ADeath->setChecked(v.ancestor_death);
  AMarr->setChecked(v.ancestor_marriage);
  ANotes->setChecked(v.ancestor_notes);
  LDS1->setChecked(v.ancestor_lds);
  A2Birth->setChecked(v.others_birth);
  A2Death->setChecked(v.others_death);
  A2Marr->setChecked(v.others_marriage);
  LDSA->setChecked(v.others_lds);
  DescendantChk->setChecked(v.descendants);  // first: unchecking it clears the fact boxes
  DBirth->setChecked(v.descendant_birth);
  DDeath->setChecked(v.descendant_death);
  DMarr->setChecked(v.descendant_marriage);
  LDSD->setChecked(v.descendant_lds);
  GedcomFile->setText(v.gedcom_file);
  Output->setText(v.output_folder);

  TSettingsDlg& s = *settings_;
  set_spin(s.Generations, v.generations);
  set_spin(s.Page, v.index_page_size);
  s.Footnote->setText(v.footnote);
  s.NameIndex->setChecked(v.name_index);
  s.SurnameIndex->setChecked(v.surname_index);
  s.Living->setChecked(v.hide_living);
  // The living-year box takes a year as its value; whatever else the file
  // gave it stays as its text, to be written back as it was.
  int year = 0;
  // For example, " 1900" parses (leading blanks are allowed), and the box then shows "1900"; that
  // differs from the file's text, so keepText keeps " 1900". "abc" fails to parse, leaves the spin
  // value as it was, and is kept as text.
  if (pagefront::parse_integer(v.living_year, year)) set_spin(s.LivingYear, year);
  if (s.LivingYear->text() != v.living_year) s.LivingYear->keepText(v.living_year);
  s.Button->setText(v.button_text);
  s.URL->setText(v.button_url);
  s.Rin->setText(v.rin);
  s.Gendex->setChecked(v.gendex);
  // none is -1, which leaves the combo box with no item selected.
  s.Map->setCurrentIndex(int(v.site_map));
  s.Font->setCurrentIndex(int(v.font_size));
  s.TimeLine->setChecked(v.time_line);
  set_spin(s.PedPerPage, v.charts_per_page);
}

// Runs only on the first show: centres the window on its screen's available area, then loads the
// options. The window is already visible, so any error box appears over it.
void TPageGen::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (!shown_before_) {
    shown_before_ = true;
    if (QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
    FormShow();
  }
}

// Closing the main window ends the program, also while the results dialog
// is still open.
void TPageGen::closeEvent(QCloseEvent* event) {
  // The base handler accepts the close; results_ may still be null if setDialogs was never called.
  QMainWindow::closeEvent(event);
  if (event->isAccepted() && results_) results_->close();
}

// Records the start directory once, at first show. Reading starts from the controls' current
// values, so options the file does not name keep the form's defaults. With no file, the controls
// are left untouched; after a bad number, the lines read before it are still applied and the error
// is shown.
void TPageGen::FormShow() {
  start_directory_ = QDir::currentPath();
  OptionValues values = optionValues();
  bool found = false;
  const pagefront::ReadOutcome outcome = pagefront::load_options(start_directory_, values, found);
  if (found) setOptionValues(values);  // also what was read before a bad line
  if (!outcome.complete) QMessageBox::critical(this, QLatin1String(application_title), outcome.error);
}

// Moves the current directory back to the start directory, since a file dialog or the converter
// may have changed it, then writes the options file there. Returns false after showing the error,
// so callers can stop.
bool TPageGen::SaveClick() {
  QDir::setCurrent(start_directory_);
  const QString error = pagefront::save_options(start_directory_, optionValues());
  if (!error.isEmpty()) {
    QMessageBox::critical(this, QLatin1String(application_title), error);
    return false;
  }
  return true;
}

// Only checks that a GEDCOM name was typed, not that the file exists. If saving fails nothing is
// started, since the converter takes its choices from the options file.
void TPageGen::GenerateClick() {
  if (GedcomFile->text().isEmpty()) {
    QMessageBox::information(this, QStringLiteral("Information"), QStringLiteral("You must select a gedcom file first"));
    return;
  }
  QDir::setCurrent(start_directory_);
  if (!SaveClick()) return;
  // A converter that cannot be started is not reported: the progress dialog
  // then waits until the user cancels.
  qint64 converter = 0;
  pagefront::start_converter(start_directory_, converter);
  wait_->converter_started(converter);
  // exec blocks until the progress dialog closes; the results dialog then opens modeless and is
  // raised and activated, so a repeated Generate brings it back to the front.
  wait_->exec();
  results_->show();
  results_->raise();
  results_->activateWindow();
}

// The chooser opens where the current text points: inside it if it names a folder, otherwise in
// its parent folder with the file name preselected. A relative name is resolved against the
// current directory.
void TPageGen::OpenClick() {
  QFileDialog chooser(this, QStringLiteral("Choose gedcom file"));
  chooser.setObjectName(QStringLiteral("OpenDialog1"));
  chooser.setNameFilter(QStringLiteral("GEDCOM File (*.ged)"));
  chooser.setFileMode(QFileDialog::ExistingFile);
  const QString current = GedcomFile->text();
  if (!current.isEmpty()) {
    const QFileInfo file(current);
    chooser.setDirectory(file.isDir() ? file.absoluteFilePath() : file.absolutePath());
    if (!file.isDir()) chooser.selectFile(file.fileName());
  }
  if (chooser.exec() == QDialog::Accepted && !chooser.selectedFiles().isEmpty()) {
    // Stored with the platform's separators, and written to the options file that way.
    GedcomFile->setText(QDir::toNativeSeparators(chooser.selectedFiles().first()));
  }
}

// Output is read-only, so this chooser and the options file are the only ways to set the HTML
// location.
void TPageGen::SpeedButton2Click() {
  FolderChooser chooser(this, Output->text());
  if (chooser.exec() == QDialog::Accepted && !chooser.selectedFiles().isEmpty()) {
    Output->setText(QDir::toNativeSeparators(chooser.selectedFiles().first()));
  }
}

// Unchecking clears the four fact boxes before they are hidden, so hidden boxes never carry
// checked values into the options file.
void TPageGen::DescendantChkClick(bool checked) {
  if (!checked) {
    for (QCheckBox* fact : {DBirth, DMarr, DDeath, LDSD}) fact->setChecked(false);
  }
  for (QWidget* member : descendant_group_) member->setVisible(checked);
}

// The loop ends on the first page that exists. If the start directory's Help.html exists, it
// breaks at once. Otherwise each candidate that exists replaces `page`, and the next pass breaks,
// so the first existing candidate wins. If none exists, the start-directory path is still opened.
void TPageGen::HelpClick() {
  // The help page of the start directory; a program started from elsewhere
  // (a desktop launcher starts in the home folder) uses its own copy.
  // An installed pagefront finds it in the data folder of its installation.
  QString page = QDir(start_directory_).filePath(QStringLiteral("Help.html"));
  const QString program_dir = QCoreApplication::applicationDirPath();
  for (const QString& candidate :
       {QDir(program_dir).filePath(QStringLiteral("Help.html")),
        QDir(program_dir).filePath(QStringLiteral("../share/vex/Help.html")),
        QStringLiteral(VEX_INSTALLED_HELP)}) {
    if (QFileInfo::exists(page)) break;
    if (QFileInfo::exists(candidate)) page = QDir::cleanPath(candidate);
  }
  pagefront::open_in_browser(page);
}

// Saves first; if the save fails, the error has been shown and the window stays open.
void TPageGen::ExitClick() {
  if (SaveClick()) close();
}

// Closes without saving the options.
void TPageGen::Exit1Click() {
  close();
}

// Modal; the dialog's controls themselves hold the values, which optionValues reads directly, so
// nothing is copied back here.
void TPageGen::SettingsBtnClick() {
  settings_->exec();
}

// Modal; the About box changes no option.
void TPageGen::About1Click() {
  about_->exec();
}
