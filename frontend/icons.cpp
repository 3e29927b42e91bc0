// Drawing the front end's pictures with simple shapes.  No state.
#include "icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace pagefront {

namespace {

// Every picture is drawn on a 32 x 32 grid and scaled by the painter.
void draw_exit(QPainter& p) {
  // Pen widths are in grid units and scale with the painter, so at 64 pixels this outline is 3
  // pixels wide.
  p.setPen(QPen(QColor(70, 50, 30), 1.5));
  p.setBrush(QColor(176, 120, 64));
  p.drawRect(QRectF(5, 3, 15, 26));                      // the door
  p.setBrush(QColor(230, 200, 80));
  // The handle spans x 15.5 to 18.5, just inside the door's right edge at 20.
  p.drawEllipse(QRectF(15.5, 15, 3, 3));                 // its handle
  p.setPen(QPen(QColor(200, 30, 30), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawLine(QPointF(19, 16), QPointF(29, 16));          // the way out
  // The arrowhead's tip at x 30 sits one unit past the end of the shaft at 29.
  p.drawPolyline(QPolygonF({QPointF(25, 11), QPointF(30, 16), QPointF(25, 21)}));
}

// The outline's top edge stops at x 19 and runs diagonally to (26, 10), cutting off the top-right
// corner; the polyline below draws the folded flap into that corner.
void draw_page(QPainter& p) {
  QPainterPath sheet;
  sheet.moveTo(6, 3);
  sheet.lineTo(19, 3);
  sheet.lineTo(26, 10);
  sheet.lineTo(26, 29);
  sheet.lineTo(6, 29);
  sheet.closeSubpath();
  p.setPen(QPen(QColor(60, 60, 60), 1.2));
  p.setBrush(Qt::white);
  p.drawPath(sheet);
  p.drawPolyline(QPolygonF({QPointF(19, 3), QPointF(19, 10), QPointF(26, 10)}));
}

void draw_generate(QPainter& p) {
  // The page is drawn first, and the pen and brush it leaves are replaced before the chart is
  // drawn on top.
  draw_page(p);
  // A small pedigree chart on the page.
  p.setPen(QPen(QColor(30, 80, 170), 1.6));
  // The stem at x 14 runs from y 14 to 24, with a root line at y 19 and two branches; each line
  // ends at the edge of one of the three dots below.
  p.drawLine(QPointF(10, 19), QPointF(14, 19));
  p.drawLine(QPointF(14, 14), QPointF(14, 24));
  p.drawLine(QPointF(14, 14), QPointF(18, 14));
  p.drawLine(QPointF(14, 24), QPointF(18, 24));
  p.setBrush(QColor(60, 150, 60));
  p.setPen(Qt::NoPen);
  p.drawEllipse(QRectF(18, 12, 5, 5));
  p.drawEllipse(QRectF(18, 22, 5, 5));
  p.setBrush(QColor(30, 80, 170));
  p.drawEllipse(QRectF(7, 17, 5, 5));
}

void draw_settings(QPainter& p) {
  // Three sliders.
  for (int i = 0; i < 3; ++i) {
    // The tracks lie at y 8, 16 and 24.
    const double y = 8 + i * 8;
    // The pen is set again on every pass because the knob's outline pen replaces it.
    p.setPen(QPen(QColor(90, 90, 90), 2.2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(4, y), QPointF(28, y));
    // The knobs are placed at x 20, 10 and 16 so the sliders are not aligned; each is 6 by 8
    // units, centred on its track.
    const double x = i == 0 ? 20 : i == 1 ? 10 : 16;
    p.setPen(QPen(QColor(40, 40, 40), 1.2));
    p.setBrush(QColor(70, 130, 200));
    p.drawRoundedRect(QRectF(x - 3, y - 4, 6, 8), 1.5, 1.5);
  }
}

void draw_help(QPainter& p) {
  p.setPen(QPen(QColor(20, 60, 140), 1.5));
  p.setBrush(QColor(60, 120, 210));
  p.drawEllipse(QRectF(3, 3, 26, 26));
  QFont font(QStringLiteral("DejaVu Sans"));
  // The pixel size is in grid units, so the question mark scales with the circle; if the family is
  // missing, Qt substitutes another font.
  font.setPixelSize(20);
  font.setBold(true);
  p.setFont(font);
  p.setPen(Qt::white);
  p.drawText(QRectF(3, 3, 26, 26), Qt::AlignCenter, QStringLiteral("?"));
}

void draw_folder(QPainter& p) {
  p.setPen(QPen(QColor(130, 100, 20), 1.5));
  p.setBrush(QColor(240, 200, 80));
  QPainterPath folder;
  // The back of the folder, with a tab rising from x 3 to 15 along its top.
  folder.moveTo(3, 8);
  folder.lineTo(12, 8);
  folder.lineTo(15, 11);
  folder.lineTo(29, 11);
  folder.lineTo(29, 27);
  folder.lineTo(3, 27);
  folder.closeSubpath();
  p.drawPath(folder);
  p.setBrush(QColor(250, 220, 120));
  // The front flap's top edge reaches x 31, past the back's right edge at 29, so it looks tilted
  // open.
  p.drawPolygon(QPolygonF({QPointF(3, 27), QPointF(8, 15), QPointF(31, 15), QPointF(29, 27)}));
}

// The same chart as the generate picture, larger and on a rounded card instead of a page.
void draw_program(QPainter& p) {
  p.setPen(QPen(QColor(40, 40, 40), 1.2));
  p.setBrush(QColor(250, 245, 225));
  p.drawRoundedRect(QRectF(2, 2, 28, 28), 3, 3);
  p.setPen(QPen(QColor(30, 80, 170), 1.8));
  p.drawLine(QPointF(9, 16), QPointF(15, 16));
  p.drawLine(QPointF(15, 9), QPointF(15, 23));
  p.drawLine(QPointF(15, 9), QPointF(21, 9));
  p.drawLine(QPointF(15, 23), QPointF(21, 23));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(30, 80, 170));
  p.drawEllipse(QRectF(4, 13, 6, 6));
  p.setBrush(QColor(60, 150, 60));
  p.drawEllipse(QRectF(21, 6, 6, 6));
  p.drawEllipse(QRectF(21, 20, 6, 6));
}

}  // namespace

QIcon draw_icon(Picture picture, int size) {
  QPixmap pixmap(size, size);
  // A new QPixmap's contents are uninitialised, so it is cleared to transparent before anything is
  // drawn.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // The division is done in floating point, so a size of 48 scales by 1.5 instead of being cut to
  // 1.
  painter.scale(size / 32.0, size / 32.0);
  // Every Picture value has a case; a value outside these would leave the pixmap transparent.
  switch (picture) {
    case Picture::exit: draw_exit(painter); break;
    case Picture::generate: draw_generate(painter); break;
    case Picture::settings: draw_settings(painter); break;
    case Picture::help: draw_help(painter); break;
    case Picture::folder: draw_folder(painter); break;
    case Picture::program: draw_program(painter); break;
  }
  // Painting is finished before the pixmap is used to build the icon.
  painter.end();
  return QIcon(pixmap);
}

}  // namespace pagefront
