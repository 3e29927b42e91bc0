// The front end's own pictures, drawn at any size: the four toolbar images,
// the folder glyph of the GEDCOM chooser button and the program icon.
#pragma once

#include <QIcon>

namespace pagefront {

enum class Picture { exit, generate, settings, help, folder, program };

QIcon draw_icon(Picture picture, int size);

}  // namespace pagefront
