// Opening a page in the user's web browser: the command in BROWSER when it
// is set, else xdg-open, followed by the page path.  No state.
#pragma once

#include <QString>
#include <QStringList>

namespace pagefront {

// The browser command as program and arguments; empty when neither BROWSER
// nor xdg-open is available.
QStringList browser_command();

// Starts the browser command with `page` as its last argument, detached and
// unwaited.  Without a browser nothing happens.
void open_in_browser(const QString& page);

}  // namespace pagefront
