// pagefront: the front end of the GEDCOM-to-HTML converter.
#include "forms.h"
#include "icons.h"

#include <QApplication>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("pagefront"));
  QApplication::setWindowIcon(pagefront::draw_icon(pagefront::Picture::program, 64));
  Forms forms;
  forms.PageGen.show();
  return QApplication::exec();
}
