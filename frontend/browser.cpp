// The browser command.  No state.
#include "browser.h"

#include <QProcess>
#include <QStandardPaths>

namespace pagefront {

QStringList browser_command() {
  const QString chosen = qEnvironmentVariable("BROWSER").trimmed();
  if (!chosen.isEmpty()) return QProcess::splitCommand(chosen);
  const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (opener.isEmpty()) return {};
  return {opener};
}

void open_in_browser(const QString& page) {
  QStringList command = browser_command();
  if (command.isEmpty()) return;
  // The page is its own argument, the same as the command line
  // `browser "page"`, without letting a quote in the path split it.
  const QString program = command.takeFirst();
  command << page;
  QProcess process;
  process.setProgram(program);
  process.setArguments(command);
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  process.startDetached();
}

}  // namespace pagefront
