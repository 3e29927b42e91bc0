// The files through which the front end follows the converter, all in the
// start directory: the progress file "_prog_.~" (status text, a percent
// sign, a two-character percentage), the report "results.txt" (its existence
// means the conversion has ended) and the quit file "_quit_.~" (created to
// ask the converter to stop).  Also starting the converter itself.  No state,
// no widgets.
#pragma once

#include <QString>

namespace pagefront {

inline constexpr char progress_file_name[] = "_prog_.~";
inline constexpr char results_file_name[] = "results.txt";
inline constexpr char quit_file_name[] = "_quit_.~";
inline constexpr char converter_name[] = "qelconv";
inline constexpr char converter_argument[] = "@options.cfg";

struct ProgressLine {
  QString status;        // the text before the percent sign
  bool has_percent = false;
  int percent = 0;       // valid when has_percent
  QString error;         // set when the characters after '%' are no number
};

// The converter's text as it came: UTF-8 when the bytes are valid UTF-8,
// else Latin-1 (byte for byte, so that a report in an 8-bit code page loses
// nothing).
QString decode_converter_text(const QByteArray& bytes);

// One line of the progress file.  A line without a percent sign is all
// status text and leaves the percentage alone.
ProgressLine parse_progress_line(const QString& line);

// The first line of the progress file in `folder`; false when the file is
// missing or cannot be read.
bool read_progress_file(const QString& folder, QString& line);

// When "results.txt" exists in `folder`: reads it whole (each line followed
// by a line break), deletes it and the progress file, and returns true.
bool take_results(const QString& folder, QString& report);

// Creates the quit file empty; returns an empty text or the error.
QString create_quit_file(const QString& folder);

// Deletes the quit file, so that it cannot stop a converter started later.
void remove_quit_file(const QString& folder);

// The converter's program file: beside the front end, then in `folder`,
// then on PATH.  Empty when there is none.
QString find_converter(const QString& folder);

// Starts "qelconv @options.cfg" in `folder`, detached, in its own session,
// with no terminal and its output discarded.  Not waited for.  A quit file
// left in `folder` is deleted first.  `process` receives the converter's
// process id (0 when it could not be started).
bool start_converter(const QString& folder, qint64& process);

// Whether the process with that id still runs (false for 0).
bool converter_running(qint64 process);

}  // namespace pagefront
