// The progress, results and quit files, and the converter's start.  No state.
#include "converter_files.h"

#include "options_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringDecoder>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#endif

namespace pagefront {

namespace {

// Joins a fixed file name onto the start folder; every file this code reads, writes or deletes is
// found through here.
QString path_in(const QString& folder, const char* name) {
  return QDir(folder).filePath(QLatin1String(name));
}

// Drops one "\n" and then one "\r", so "Reading\r\n" and "Reading\n" both give "Reading"; a line
// without a line end comes back unchanged.
QString strip_line_end(QString line) {
  if (line.endsWith(QLatin1Char('\n'))) line.chop(1);
  if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
  return line;
}

// A directory with its execute bit set does not count, because it must also be a regular file.
bool is_program(const QString& path) {
  const QFileInfo info(path);
  return info.isFile() && info.isExecutable();
}

}  // namespace

// The decoder is stateless and decodes the whole buffer at once, so any invalid sequence anywhere
// sends every byte through Latin-1, one character per byte.
QString decode_converter_text(const QByteArray& bytes) {
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8.decode(bytes);
  if (utf8.hasError()) text = QString::fromLatin1(bytes);
  return text;
}

ProgressLine parse_progress_line(const QString& line) {
  ProgressLine progress;
  // For "Reading%45" the status is "Reading" and the percent 45; for "Done%7" only "7" is read;
  // "Done%" or "Done%4x" leaves has_percent false and fills error instead.
  const qsizetype percent_sign = line.indexOf(QLatin1Char('%'));
  if (percent_sign < 0) {
    progress.status = line;
    return progress;
  }
  progress.status = line.left(percent_sign);
  // Two characters only: the converter reports 0 to 99.
  const QStringView digits = QStringView(line).mid(percent_sign + 1, 2);
  if (!parse_integer(digits, progress.percent)) {
    progress.error = not_an_integer_message(digits);
    return progress;
  }
  progress.has_percent = true;
  return progress;
}

// Only the first line is read. An empty file still succeeds and gives an empty line; only a failed
// open or read returns false.
bool read_progress_file(const QString& folder, QString& line) {
  QFile file(path_in(folder, progress_file_name));
  if (!file.open(QIODevice::ReadOnly)) return false;
  const QByteArray first = file.readLine();
  if (file.error() != QFileDevice::NoError) return false;
  line = strip_line_end(decode_converter_text(first));
  return true;
}

bool take_results(const QString& folder, QString& report) {
  QFile file(path_in(folder, results_file_name));
  // A missing results file means the converter has not finished yet, so false here is the ordinary
  // answer while waiting.
  if (!file.exists() || !file.open(QIODevice::ReadOnly)) return false;
  const QByteArray text = file.readAll();
  if (file.error() != QFileDevice::NoError) return false;
  file.close();

  report.clear();
  // Decoded as a whole: one byte that is not UTF-8 makes all of it Latin-1.
  const QStringList lines = decode_converter_text(text).split(QLatin1Char('\n'));
  for (qsizetype i = 0; i < lines.size(); ++i) {
    // Splitting "a\nb\n" yields "a", "b" and an empty last piece, which is skipped, so the report
    // is "a\nb\n"; "a\nb" gives the same report.
    if (i == lines.size() - 1 && lines.at(i).isEmpty()) break;  // after the last line end
    report += strip_line_end(lines.at(i));
    report += QLatin1Char('\n');
  }
  // Both files go once read, so a later poll in the same folder cannot find this run's report or
  // progress again.
  file.remove();
  QFile::remove(path_in(folder, progress_file_name));
  return true;
}

QString create_quit_file(const QString& folder) {
  QFile file(path_in(folder, quit_file_name));
  // Truncate makes the file empty even if one was left behind; the file closes when it goes out of
  // scope, and its existence is the whole message.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    return QStringLiteral("Cannot create %1: %2").arg(file.fileName(), file.errorString());
  }
  return {};
}

// Removing a file that is not there is harmless, so this is called without checking first.
void remove_quit_file(const QString& folder) { QFile::remove(path_in(folder, quit_file_name)); }

QString find_converter(const QString& folder) {
  const QString name = QLatin1String(converter_name);
  // The front end's own folder wins over the start folder, which wins over PATH; the absolute path
  // keeps the result usable if `folder` was relative.
  for (const QString& dir : {QCoreApplication::applicationDirPath(), folder}) {
    const QString candidate = QDir(dir).filePath(name);
    if (is_program(candidate)) return QFileInfo(candidate).absoluteFilePath();
  }
  const QString found = QStandardPaths::findExecutable(name);
  if (!found.isEmpty()) return found;
  // The installed converter, for a pagefront started from another folder.
  const QString installed = QStringLiteral(VEX_INSTALLED_CONVERTER);
  return is_program(installed) ? installed : QString();
}

bool start_converter(const QString& folder, qint64& process_id) {
  // Zeroed first, so every failing path below leaves 0, which converter_running treats as not
  // running.
  process_id = 0;
  // A converter may stop at once on a request left from an earlier run.
  remove_quit_file(folder);
  const QString program = find_converter(folder);
  if (program.isEmpty()) return false;
  QProcess process;
  process.setProgram(program);
  process.setArguments({QLatin1String(converter_argument)});
  process.setWorkingDirectory(folder);
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  // The local QProcess only configures the start; the detached converter outlives it.
  return process.startDetached(&process_id);
}

bool converter_running(qint64 process_id) {
  if (process_id <= 0) return false;
#ifdef Q_OS_WIN
  // A process that cannot be opened, whether gone or inaccessible, is reported as not running.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(process_id));
  if (!process) return false;
  DWORD code = 0;
  const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
#else
  // Signal 0 only tests whether the process exists; EPERM means it exists but belongs to someone
  // else, so it still counts as running.
  if (kill(pid_t(process_id), 0) != 0 && errno != EPERM) return false;
  // A detached converter that has ended may linger unreaped where the first
  // process of the system does not collect its orphans.
  QFile status(QStringLiteral("/proc/%1/stat").arg(process_id));
  // Without a readable stat file there is no way to spot a zombie, so the earlier answer stands.
  if (!status.open(QIODevice::ReadOnly)) return true;
  const QByteArray fields = status.readAll();
  // The stat line looks like "1234 (qelconv) Z ...". The last ')' is used because the name itself
  // may hold parentheses, and the state letter sits two characters after it; 'Z' means ended.
  const qsizetype name_end = fields.lastIndexOf(')');
  return name_end < 0 || fields.mid(name_end + 2, 1) != "Z";
#endif
}

}  // namespace pagefront
