// The Advanced Settings dialog.  Owns nothing beyond its controls.
#include "Settings.h"

#include "form_geometry.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QSpinBox>

using pagefront::DesignLayout;
using Fit = DesignLayout::Fit;

namespace {

// The client area in design units, scaled with the controls.
constexpr QSize client_size(338, 292);
// The generations label carries the spin box in the gap of its caption.
constexpr char generations_caption[] = "Display                &Generations in pedigree charts";
// Must equal the start of generations_caption up to the gap, because its width fixes where the
// spin box begins.
constexpr char generations_before_gap[] = "Display ";

// Creates a control owned by parent and names it; a null hint leaves the tooltip unset, as for the
// OK button.
template <typename Control>
Control* make(QWidget* parent, const char* name, const char* hint) {
  auto* control = new Control(parent);
  control->setObjectName(QLatin1String(name));
  if (hint) control->setToolTip(QString::fromUtf8(hint));
  return control;
}

// The range is set before the value; under the default range of 0 to 99, Page's 100 would be
// clamped to 99.
QSpinBox* make_spin(QWidget* parent, const char* name, const char* hint, int low, int high, int value) {
  auto* spin = make<QSpinBox>(parent, name, hint);
  spin->setRange(low, high);
  spin->setValue(value);
  return spin;
}

QCheckBox* make_check(QWidget* parent, const char* name, const char* caption, const char* hint) {
  auto* check = make<QCheckBox>(parent, name, hint);
  check->setText(QString::fromUtf8(caption));
  return check;
}

// Plain text keeps the caption from being read as rich text, and the buddy lets the caption's &
// key move focus to its field.
QLabel* make_label(QWidget* parent, const char* name, const char* caption, QWidget* buddy) {
  auto* label = new QLabel(QString::fromUtf8(caption), parent);
  label->setObjectName(QLatin1String(name));
  label->setTextFormat(Qt::PlainText);
  label->setBuddy(buddy);
  return label;
}

}  // namespace

// A spin box that can show a given text in place of its number for as long as its value does not
// change.
TextKeepingSpinBox::TextKeepingSpinBox(QWidget* parent) : QSpinBox(parent) {
  // Typing or a new value ends the kept text.
  connect(lineEdit(), &QLineEdit::textEdited, this, [this] { keeping_ = false; });
  connect(this, &QSpinBox::valueChanged, this, [this] { keeping_ = false; });
}

// Remembers the current value as the one the text stands for; the blocker keeps the line edit's
// signals from reaching the spin box while the text is replaced.
void TextKeepingSpinBox::keepText(const QString& text) {
  kept_ = text;
  kept_value_ = value();
  keeping_ = true;
  const QSignalBlocker quiet(lineEdit());
  lineEdit()->setText(text);
}

// While keeping, the kept value formats as the kept text; with 1900 kept, 1900 shows the text and
// 1901 shows the number.
QString TextKeepingSpinBox::textFromValue(int value) const {
  return keeping_ && value == kept_value_ ? kept_ : QSpinBox::textFromValue(value);
}

// Maps the kept text back to the kept value, which a number parser could not do.
int TextKeepingSpinBox::valueFromText(const QString& text) const {
  return keeping_ && text == kept_ ? kept_value_ : QSpinBox::valueFromText(text);
}

// Accepts the kept text as it is; the base validation would reject it and the text would be
// reverted.
QValidator::State TextKeepingSpinBox::validate(QString& text, int& position) const {
  return keeping_ && text == kept_ ? QValidator::Acceptable : QSpinBox::validate(text, position);
}

// Any step ends the kept text before the base class moves the value.
void TextKeepingSpinBox::stepBy(int steps) {
  keeping_ = false;
  QSpinBox::stepBy(steps);
}

TSettingsDlg::TSettingsDlg() {
  setObjectName(QStringLiteral("SettingsDlg"));
  setWindowTitle(QStringLiteral("Advanced Settings"));

  auto* frame = new QFrame(this);
  frame->setObjectName(QStringLiteral("Bevel1"));
  frame->setFrameShape(QFrame::StyledPanel);
  frame->setFrameShadow(QFrame::Sunken);

  Generations = make_spin(this, "Generations",
                          "How many generations would you like to see in the HTML pedigree chart?", 1, 10, 4);
  Footnote = make<QLineEdit>(this, "Footnote",
                             "Enter information here that will appear at the bottom of every html page generated");
  Button = make<QLineEdit>(this, "Button", "Enter text to appear as a hyperlink at bottom of each page.");
  URL = make<QLineEdit>(this, "URL", "Enter hyperlink URL for the Button Text.");
  Rin = make<QLineEdit>(this, "Rin",
                        "Enter RIN number of the individual you want to be Principal Ancester in the Site Map");
  Page = make_spin(this, "Page", "How many individuals on an index page", 1, 500, 100);
  PedPerPage = make_spin(this, "PedPerPage", "How many individual pedigree charts displayed in one html file",
                         0, 100, 10);
  Map = make<QComboBox>(this, "Map", "Create the Site Map using Names or Bars");
  Map->addItems({QStringLiteral("Names"), QStringLiteral("Bars")});
  // No item is selected, so the box starts empty until an index is set.
  Map->setCurrentIndex(-1);
  Font = make<QComboBox>(this, "Font", "Size of text in HTML.  Use Default for smaller file sizes.");
  Font->addItems({QStringLiteral("Default"), QStringLiteral("Large"), QStringLiteral("Small")});
  Font->setCurrentIndex(-1);
  NameIndex = make_check(this, "NameIndex", "&Name Index", "Create an index of every full name");
  SurnameIndex = make_check(this, "SurnameIndex", "&Surname Index", "Create a list of all surnames");
  Gendex = make_check(this, "Gendex", "G&endex Index File", "Create an index file compatible with Gendex");
  TimeLine = make_check(this, "TimeLine", "&Time Line Index",
                        "Creates time line index of every individual sorted by decade");
  Living = make_check(this, "Living", "Hide &Living data", "Do not display data for living persons");
  // The year starts disabled and is enabled only by the Living check box's toggle.
  LivingYear = new TextKeepingSpinBox(this);
  LivingYear->setObjectName(QStringLiteral("LivingYear"));
  LivingYear->setToolTip(QStringLiteral("All individuals born after this date will be private."));
  LivingYear->setRange(1000, 3000);
  LivingYear->setValue(1900);
  LivingYear->setEnabled(false);
  OKBtn = make<QPushButton>(this, "OKBtn", nullptr);
  OKBtn->setText(QStringLiteral("&OK"));
  OKBtn->setDefault(true);

  QLabel* generations_label = make_label(this, "GenerationsLabel", generations_caption, Generations);
  QLabel* labels[] = {
      make_label(this, "FootnoteLabel", "&Footnote:", Footnote),
      make_label(this, "ButtonLabel", "&Button Text:", Button),
      make_label(this, "URLLabel", "Button &URL:", URL),
      make_label(this, "RinLabel", "P&rimary RIN Number:", Rin),
      make_label(this, "PageLabel", "Index &Page Size:", Page),
      make_label(this, "PedPerPageLabel", "Pedigree &charts per page:", PedPerPage),
      make_label(this, "MapLabel", "&Display Site Map as:", Map),
      make_label(this, "FontLabel", "F&ont Size:", Font),
  };
  DesignLayout layout;
  layout.place(frame, {8, 6, 322, 256}, Fit::fixed);
  layout.place(generations_label, {16, 18, 306, 15}, Fit::caption);
  // The three edits take rows 24 units apart, at 40, 64 and 88.
  int row = 40;
  for (QLineEdit* edit : {Footnote, Button, URL}) {
    layout.place(edit, {112, row, 208, 21}, Fit::field);
    row += 24;
  }
  // The five narrow fields take rows 116, 140, 164, 188 and 212.
  row = 116;
  for (QWidget* field : std::initializer_list<QWidget*>{Rin, Page, PedPerPage, Map, Font}) {
    layout.place(field, {148, row, 64, 21}, Fit::field);
    row += 24;
  }
  for (int i = 0; i < 8; ++i) {
    // Labels share their field's row, 4 units lower; label 4 (Page) gets 116 + 24 = 140, placed at
    // 144, and the first three are 92 units wide, the rest 128.
    const int top = i < 3 ? 40 + 24 * i : 116 + 24 * (i - 3);
    layout.place(labels[i], {16, top + 4, i < 3 ? 92 : 128, 15}, Fit::caption);
  }
  // The check boxes take rows 118 through 214, so LivingYear at 236 sits under Living.
  row = 118;
  for (QCheckBox* check : {NameIndex, SurnameIndex, Gendex, TimeLine, Living}) {
    layout.place(check, {220, row, 102, 17}, Fit::caption);
    row += 24;
  }
  layout.place(LivingYear, {238, 236, 56, 21}, Fit::field);
  layout.place(OKBtn, {131, 264, 75, 25}, Fit::caption);

  const double scale = layout.fitting_scale();
  layout.apply(scale);
  setFixedSize(pagefront::scaled(QRect(QPoint(), client_size), scale).size());

  // The spin box sits in the gap of its label's caption, between the blank
  // after "Display" and the one before "Generations"; a font with narrow
  // blanks gets a wider gap.
  const QFontMetrics metrics(generations_label->font());
  // The geometry is read after the scale is applied, so every measurement below is in scaled
  // pixels.
  const QRect label = generations_label->geometry();
  // The spin box keeps the design height of 21 units, scaled.
  const int height = pagefront::scaled(21, scale);
  const int gap_left = label.left() + metrics.horizontalAdvance(QLatin1String(generations_before_gap));
  QString caption = QString::fromLatin1(generations_caption);
  // The index of the blank just before "&Generations"; caption.left(last_blank) ends right before
  // it.
  const qsizetype last_blank = caption.indexOf(QLatin1Char('&')) - 1;
  // Measures again on each call, because each inserted blank widens the gap.
  auto gap_right = [&] { return label.left() + metrics.horizontalAdvance(caption.left(last_blank)); };
  while (gap_right() - gap_left < Generations->minimumSizeHint().width()) caption.insert(last_blank, QLatin1Char(' '));
  generations_label->setText(caption);
  // The label grows when the wider caption needs it, so the text after the gap is not clipped.
  generations_label->resize(qMax(label.width(), generations_label->sizeHint().width()), label.height());
  // The spin box fills the gap and is centered vertically on the label.
  Generations->setGeometry(gap_left, label.center().y() - height / 2, gap_right() - gap_left, height);
  // Lowering the label, then the frame, keeps the spin box drawn above both.
  generations_label->lower();
  frame->lower();

  connect(Living, &QCheckBox::toggled, this, &TSettingsDlg::LivingClick);
  connect(OKBtn, &QPushButton::clicked, this, &TSettingsDlg::OKBtnClick);
}

void TSettingsDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormShow();
}

void TSettingsDlg::FormShow() {
  // Each show disables the year again if Living is unchecked; enabling is left to the toggle
  // handler.
  if (!Living->isChecked()) LivingYear->setEnabled(false);
  if (QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
}

void TSettingsDlg::LivingClick(bool checked) {
  LivingYear->setEnabled(checked);
}

void TSettingsDlg::OKBtnClick() {
  // OK only closes the dialog as accepted; the controls keep their values.
  accept();
}
