// Helpers shared by the tests that drive the front end's forms: finding a
// control by its form name, reading and writing fixture files, and following
// the progress dialog.
#pragma once

#include "forms.h"

#include <QFile>
#include <QLabel>
#include <QList>
#include <QObject>
#include <QPair>
#include <QProgressBar>
#include <QString>
#include <QTimer>

namespace {

template <typename Control>
Control* named(QObject* form, const char* name) {
  auto* control = form->findChild<Control*>(QLatin1String(name));
  if (!control) qFatal("no control %s in %s", name, qPrintable(form->objectName()));
  return control;
}

QByteArray read_file(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void write_file(const QString& path, const QByteArray& bytes, bool executable = false) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
    qFatal("cannot write %s", qPrintable(path));
  file.close();
  if (executable) file.setPermissions(file.permissions() | QFile::ExeOwner);
}

// Notes every distinct state of the progress dialog while it runs.
class ProgressSampler : public QObject {
 public:
  explicit ProgressSampler(TWaitDlg& wait) : wait_(wait) {
    connect(&timer_, &QTimer::timeout, this, [this] {
      const auto seen = qMakePair(named<QLabel>(&wait_, "ProgressTxt")->text(),
                                  named<QProgressBar>(&wait_, "ProgressBar1")->value());
      if (samples.isEmpty() || samples.last() != seen) samples << seen;
    });
    timer_.start(20);
  }

  QList<QPair<QString, int>> samples;

 private:
  TWaitDlg& wait_;
  QTimer timer_;
};

}  // namespace
