// Writes pagefront's program icon, drawn as the running program draws it, as
// a PNG of the given size, for the desktop's icon theme.
//   pagefront_icon SIZE OUTPUT.png
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <cstdio>
#include <cstdlib>

#include "icons.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pagefront_icon SIZE OUTPUT.png\n");
    return 2;
  }
  QGuiApplication application(argc, argv);
  const int size = std::atoi(argv[1]);
  const QPixmap pixmap = pagefront::draw_icon(pagefront::Picture::program, size).pixmap(size, size);
  if (pixmap.width() != size || !pixmap.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
    std::fprintf(stderr, "pagefront_icon: can not write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
