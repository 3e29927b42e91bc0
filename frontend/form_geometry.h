// Design geometry of the forms: every control has a position and size in
// pixels of the forms' design font; a form is scaled as a whole by the one
// factor its captions need at the platform font, so nothing is clipped and
// the arrangement keeps its proportions.  Also the thin raised lines
// (bevels) of the forms.
#pragma once

#include <QRect>
#include <QWidget>

#include <vector>

namespace pagefront {

class DesignLayout {
 public:
  // caption: the control's whole size hint must fit (labels, check boxes,
  // buttons); field: its minimum size must fit (edit boxes, spin boxes,
  // lists); fixed: scaled, never measured (lines, panels).
  enum class Fit { caption, field, fixed };

  void place(QWidget* control, QRect design, Fit fit);

  // The smallest factor (at least 1, in steps of 1/16) at which every
  // measured control fits its scaled rectangle.
  double fitting_scale() const;

  // Gives every placed control its scaled rectangle, shifted up by `top`
  // design pixels.
  void apply(double scale, int top = 0) const;

 private:
  struct Entry {
    QWidget* control;
    QRect design;
    Fit fit;
  };
  std::vector<Entry> entries_;
};

// The size a control needs so that its caption or contents are not clipped.
QSize needed_size(const QWidget* control, DesignLayout::Fit fit);

int scaled(int design, double scale);
QRect scaled(QRect design, double scale);

// A thin raised line, horizontal or vertical by its shape.
class Bevel : public QWidget {
 public:
  Bevel(const QString& name, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace pagefront
