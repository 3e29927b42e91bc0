// The progress dialog and its poll of the converter's files.
#include "PleaseWait.h"

#include "Results.h"
#include "converter_files.h"
#include "form_geometry.h"
#include "pagefront.h"

#include <QDir>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

using pagefront::DesignLayout;
using Fit = DesignLayout::Fit;

namespace {

constexpr QSize client_size(315, 151);
constexpr int poll_interval_ms = 2000;

}  // namespace

TWaitDlg::TWaitDlg(TResultsDlg& results) : results_(results) {
  setObjectName(QStringLiteral("WaitDlg"));
  setWindowTitle(QStringLiteral("Processing..."));

  auto* frame = new QFrame(this);
  frame->setObjectName(QStringLiteral("Bevel1"));
  frame->setFrameShape(QFrame::StyledPanel);
  frame->setFrameShadow(QFrame::Sunken);
  StatusTxt = new QLabel(QStringLiteral("Status:"), this);
  StatusTxt->setObjectName(QStringLiteral("StatusTxt"));
  ProgressTxt = new QLabel(QStringLiteral(" "), this);
  ProgressTxt->setObjectName(QStringLiteral("ProgressTxt"));
  ProgressTxt->setTextFormat(Qt::PlainText);
  auto* panel = new QFrame(this);
  panel->setFrameShape(QFrame::Panel);
  panel->setFrameShadow(QFrame::Sunken);
  Panel1 = panel;
  Panel1->setObjectName(QStringLiteral("Panel1"));
  ProgressBar1 = new QProgressBar(Panel1);
  ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
  CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
  CancelBtn->setAutoDefault(false);

  DesignLayout layout;
  layout.place(frame, {8, 8, 299, 97}, Fit::fixed);
  layout.place(StatusTxt, {20, 24, 44, 15}, Fit::caption);
  layout.place(ProgressTxt, {68, 24, 228, 15}, Fit::fixed);
  layout.place(Panel1, {20, 48, 276, 41}, Fit::fixed);
  layout.place(CancelBtn, {120, 116, 75, 25}, Fit::caption);
  const double scale = layout.fitting_scale();
  layout.apply(scale);
  setFixedSize(pagefront::scaled(QRect(QPoint(), client_size), scale).size());
  FormCreate();

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(poll_interval_ms);
  connect(Timer1, &QTimer::timeout, this, &TWaitDlg::Timer1Timer);
  connect(CancelBtn, &QPushButton::clicked, this, &TWaitDlg::CancelBtnClick);
  Timer1->start();
}

// Leaving the program while a converter runs tells it to stop.  With none
// running the quit file is not made: nobody would take it away, and it
// would stop the next converter at once.
TWaitDlg::~TWaitDlg() {
  if (pagefront::converter_running(converter_)) pagefront::create_quit_file(QDir::currentPath());
  results_.setReport(QLatin1String(premature_end_text));
}

void TWaitDlg::converter_started(qint64 process_id) {
  converter_ = process_id;
  quit_asked_ = false;
  bad_line_shown_.clear();
}

void TWaitDlg::FormCreate() {
  ProgressBar1->setGeometry(Panel1->contentsRect());
}

void TWaitDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
}

void TWaitDlg::Timer1Timer() {
  if (in_tick_) return;
  in_tick_ = true;
  const QString folder = QDir::currentPath();

  // A cancelled converter that has ended has seen its quit file.
  if (quit_asked_ && !pagefront::converter_running(converter_)) {
    pagefront::remove_quit_file(folder);
    quit_asked_ = false;
  }

  QString line;
  if (pagefront::read_progress_file(folder, line)) {
    const pagefront::ProgressLine progress = pagefront::parse_progress_line(line);
    ProgressTxt->setText(progress.status);
    if (progress.has_percent) ProgressBar1->setValue(progress.percent);
    // A bad line is reported once: the converter may leave it there until
    // it ends, and the results must still be looked for below.
    if (!progress.error.isEmpty() && line != bad_line_shown_) {
      bad_line_shown_ = line;
      QMessageBox::critical(this, QLatin1String(application_title), progress.error);
    }
  }

  QString report;
  if (pagefront::take_results(folder, report)) {
    results_.setReport(report);
    ProgressTxt->clear();
    ProgressBar1->setValue(0);
    if (isVisible()) done(QDialog::Accepted);
  }
  in_tick_ = false;
}

bool TWaitDlg::cancel_conversion() {
  const QString error = pagefront::create_quit_file(QDir::currentPath());
  if (!error.isEmpty()) {
    QMessageBox::critical(this, QLatin1String(application_title), error);
    return false;
  }
  quit_asked_ = true;
  results_.setReport(QLatin1String(premature_end_text));
  return true;
}

void TWaitDlg::CancelBtnClick() {
  if (cancel_conversion() && isVisible()) done(QDialog::Rejected);
}

// Escape is the Cancel button; the close box only hides the dialog.
void TWaitDlg::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    CancelBtn->click();
    return;
  }
  QDialog::keyPressEvent(event);
}
