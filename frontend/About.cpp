// The About box.  Owns nothing beyond its controls.
#include "About.h"

#include "form_geometry.h"
#include "icons.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

using pagefront::DesignLayout;
using Fit = DesignLayout::Fit;

namespace {

// The client area in design units; it is scaled by the same factor as the controls, so at a scale
// of 1.5 the dialog becomes about 447 by 276.
constexpr QSize client_size(298, 184);

}  // namespace

// Builds every control first, then places them all by their design rectangles and applies one
// common scale.
TAboutBox::TAboutBox() {
  setObjectName(QStringLiteral("AboutBox"));
  setWindowTitle(QStringLiteral("About Lindrel"));

  auto* panel = new QFrame(this);
  panel->setFrameShape(QFrame::Panel);
  panel->setFrameShadow(QFrame::Raised);
  panel->setLineWidth(1);
  Panel1 = panel;
  Panel1->setObjectName(QStringLiteral("Panel1"));
  ProgramIcon = new QLabel(this);
  ProgramIcon->setObjectName(QStringLiteral("ProgramIcon"));
  ProductName = new QLabel(QStringLiteral("Pedrix"), this);
  ProductName->setObjectName(QStringLiteral("ProductName"));
  Version = new QLabel(QStringLiteral("Version: 1.1"), this);
  Version->setObjectName(QStringLiteral("Version"));
  OKButton = new QPushButton(QStringLiteral("OK"), this);
  OKButton->setObjectName(QStringLiteral("OKButton"));
  OKButton->setDefault(true);

  DesignLayout layout;
  layout.place(Panel1, {8, 8, 282, 137}, Fit::fixed);
  layout.place(ProgramIcon, {24, 24, 48, 48}, Fit::fixed);
  layout.place(ProductName, {96, 32, 180, 15}, Fit::caption);
  layout.place(Version, {96, 56, 180, 15}, Fit::caption);
  layout.place(OKButton, {111, 153, 75, 25}, Fit::caption);
  const double scale = layout.fitting_scale();
  layout.apply(scale);
  setFixedSize(pagefront::scaled(QRect(QPoint(), client_size), scale).size());
  // The icon is drawn only after the layout is applied, so its pixmap matches the label's scaled
  // width rather than the 48-unit design width.
  const int icon = ProgramIcon->width();
  ProgramIcon->setPixmap(pagefront::draw_icon(pagefront::Picture::program, icon).pixmap(icon, icon));

  // OK closes the box as accepted.
  connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
}

void TAboutBox::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Centering runs after the base show, on the available area of the dialog's own screen; with no
  // screen the dialog stays where it is.
  if (QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
}
