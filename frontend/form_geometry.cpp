// Scaling the forms' design geometry, and the bevel lines.  No state.
#include "form_geometry.h"

#include <QCheckBox>
#include <QPainter>
#include <QStyle>

#include <algorithm>
#include <cmath>

namespace pagefront {

QSize needed_size(const QWidget* control, DesignLayout::Fit fit) {
  if (fit == DesignLayout::Fit::field) return control->minimumSizeHint();
  QSize need = control->sizeHint();
  // A check box needs the height of its caption or its box, whichever is
  // more; its size hint adds room for a focus frame around both.
  if (qobject_cast<const QCheckBox*>(control)) {
    const int box = control->style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, control);
    need.setHeight(qMax(control->fontMetrics().height(), box));
  }
  return need;
}

void DesignLayout::place(QWidget* control, QRect design, Fit fit) {
  entries_.push_back({control, design, fit});
}

double DesignLayout::fitting_scale() const {
  double scale = 1.0;
  for (const Entry& entry : entries_) {
    if (entry.fit == Fit::fixed) continue;
    const QSize need = needed_size(entry.control, entry.fit);
    scale = std::max(scale, double(need.width()) / entry.design.width());
    scale = std::max(scale, double(need.height()) / entry.design.height());
  }
  return std::ceil(scale * 16.0) / 16.0;
}

void DesignLayout::apply(double scale, int top) const {
  for (const Entry& entry : entries_) {
    entry.control->setGeometry(scaled(entry.design.translated(0, -top), scale));
  }
}

int scaled(int design, double scale) {
  return int(std::lround(design * scale));
}

QRect scaled(QRect design, double scale) {
  // Scale the edges, not the sizes, so neighbouring controls stay neighbours.
  const int left = scaled(design.left(), scale);
  const int top = scaled(design.top(), scale);
  const int right = scaled(design.left() + design.width(), scale);
  const int bottom = scaled(design.top() + design.height(), scale);
  return QRect(left, top, right - left, bottom - top);
}

Bevel::Bevel(const QString& name, QWidget* parent) : QWidget(parent) {
  setObjectName(name);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Bevel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QPalette& colours = palette();
  if (width() >= height()) {
    painter.fillRect(0, 0, width(), 1, colours.color(QPalette::Light));
    painter.fillRect(0, 1, width(), 1, colours.color(QPalette::Dark));
  } else {
    painter.fillRect(0, 0, 1, height(), colours.color(QPalette::Light));
    painter.fillRect(1, 0, 1, height(), colours.color(QPalette::Dark));
  }
}

}  // namespace pagefront
