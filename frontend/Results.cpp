// The results dialog.  Owns nothing beyond its controls.
#include "Results.h"

#include "browser.h"
#include "form_geometry.h"

#include <QCheckBox>
#include <QDir>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>

using pagefront::DesignLayout;
using Fit = DesignLayout::Fit;

namespace {

// The client area in design units, scaled with the controls so the margins keep their proportions.
constexpr QSize client_size(359, 220);

}  // namespace

// The folder is asked for only when OK is clicked, so a folder changed after this dialog is built
// is still the one opened.
TResultsDlg::TResultsDlg(std::function<QString()> output_folder) : output_folder_(std::move(output_folder)) {
  setObjectName(QStringLiteral("ResultsDlg"));
  setWindowTitle(QStringLiteral("Conversion Complete!"));
  setWindowFlag(Qt::WindowStaysOnTopHint);

  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setReadOnly(true);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setToolTip(QStringLiteral("Results of the GEDCOM to HTML Conversion"));
  // The memo starts with the premature-end text, so it is what shows if no report ever replaces
  // it.
  Memo1->setPlainText(QLatin1String(premature_end_text));
  Browser = new QCheckBox(QStringLiteral("&Show HTML in browser"), this);
  Browser->setObjectName(QStringLiteral("Browser"));
  Browser->setToolTip(QStringLiteral("Launch default browser and display pedigree chart"));
  Browser->setChecked(true);
  OKBtn = new QPushButton(QStringLiteral("OK"), this);
  OKBtn->setObjectName(QStringLiteral("OKBtn"));
  OKBtn->setDefault(true);

  DesignLayout layout;
  layout.place(Memo1, {8, 8, 343, 161}, Fit::field);
  layout.place(Browser, {8, 184, 160, 17}, Fit::caption);
  layout.place(OKBtn, {276, 180, 75, 25}, Fit::caption);
  const double scale = layout.fitting_scale();
  layout.apply(scale);
  setFixedSize(pagefront::scaled(QRect(QPoint(), client_size), scale).size());

  connect(OKBtn, &QPushButton::clicked, this, &TResultsDlg::OKBtnClick);
}

// The whole memo text is replaced, so a report never mixes with an earlier one.
void TResultsDlg::setReport(const QString& report) {
  Memo1->setPlainText(report);
}

void TResultsDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
}

void TResultsDlg::OKBtnClick() {
  if (Browser->isChecked()) {
    // The page opened is map.html in the current output folder; the dialog is accepted whether or
    // not the browser is asked for.
    pagefront::open_in_browser(QDir(output_folder_()).filePath(QStringLiteral("map.html")));
  }
  accept();
}
