/*
 * Shows a summary while it is being streamed and files a copy of it at the end. The constructor
 * builds the widgets and queues begin_stream(), whose worker feeds on_chunk(), on_error() and
 * on_finished(). The text gathers in `body_`, the single source for the view, the clipboard and
 * both kinds of save. set_busy() keeps Copy and Save disabled until the stream has ended or
 * failed.
 */
#include "modules/dialogs/session_summary.h"

#include "modules/core/directory_setup.h"
#include "modules/core/logging.h"
#include "modules/core/settings_store.h"
#include "modules/dialogs/record_panes.h"
#include "modules/look/dialogs.h"
#include "modules/look/window_chrome.h"
#include "modules/service/api_client.h"
#include "modules/service/transcript_store.h"
#include "modules/service/workers.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

namespace lumora {

namespace {

const Log LOG{"modules.session_summary"};

}  // namespace

SessionSummaryDialog::SessionSummaryDialog(LumoraClient& client, QWidget* parent) : QDialog(parent), client_(client) {
  build();
  // It draws its own header and close button; a system title bar would be cut by the rounded mask.
  setWindowFlag(Qt::FramelessWindowHint);
  hide_from_taskbar(this);
  install_rounded_corners(this, 12);
  install_window_drag(this);
  set_busy(true);
  // Deferring the start to the event loop lets the creator connect to the signals and show the
  // dialog first. With `this` as context, the call is dropped if the dialog is destroyed before
  // then.
  QTimer::singleShot(0, this, &SessionSummaryDialog::begin_stream);
}

void SessionSummaryDialog::build() {
  setWindowTitle(QStringLiteral("Session insights"));
  setMinimumSize(720, 560);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(20, 18, 20, 14);
  root->setSpacing(12);

  auto* header = new QHBoxLayout();
  auto* title = new QLabel(QStringLiteral("Session insights"), this);
  title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 600;"));
  header->addWidget(title);
  header->addStretch(1);
  status_ = new QLabel(QStringLiteral("Generating…"), this);
  status_->setStyleSheet(QStringLiteral("color: #9aa3b8;"));
  header->addWidget(status_);
  header->addSpacing(6);
  btn_header_close_ = make_close_button(this);
  header->addWidget(btn_header_close_);
  root->addLayout(header);

  viewer_ = panes::make_document_viewer(this);
  root->addWidget(viewer_, 1);

  auto* buttons = new QHBoxLayout();
  btn_copy_ = new QPushButton(QStringLiteral("Copy"), this);
  btn_save_ = new QPushButton(QStringLiteral("Save to file…"), this);
  btn_close_ = new QPushButton(QStringLiteral("Close"), this);
  btn_close_->setObjectName(QStringLiteral("primary"));
  // Enter closes; it never copies or opens the save dialog by surprise.
  btn_copy_->setAutoDefault(false);
  btn_save_->setAutoDefault(false);
  btn_close_->setDefault(true);
  buttons->addWidget(btn_copy_);
  buttons->addWidget(btn_save_);
  buttons->addStretch(1);
  buttons->addWidget(btn_close_);
  root->addLayout(buttons);

  copy_feedback_ = new QTimer(this);
  copy_feedback_->setSingleShot(true);
  copy_feedback_->setInterval(COPY_FEEDBACK_MS);
  connect(copy_feedback_, &QTimer::timeout, this, [this] { btn_copy_->setText(QStringLiteral("Copy")); });
  connect(btn_copy_, &QPushButton::clicked, this, &SessionSummaryDialog::copy_to_clipboard);
  connect(btn_save_, &QPushButton::clicked, this, &SessionSummaryDialog::save_to_file);
  connect(btn_close_, &QPushButton::clicked, this, &QDialog::accept);
  // `body_` is still empty here, so this puts the placeholder in the view.
  render();
}

void SessionSummaryDialog::set_busy(bool busy) {
  busy_ = busy;
  btn_copy_->setEnabled(!busy);
  btn_save_->setEnabled(!busy);
  status_->setText(busy ? QStringLiteral("Generating…") : QStringLiteral("Done"));
}

void SessionSummaryDialog::begin_stream() {
  // The stream sends nothing until the worker thread reads it; the worker
  // joins characters split between pieces before they reach the body.
  auto stream = std::make_shared<ReplyStream>(client_.stream_session_summary());
  // The shared pointer keeps the callable copyable while the stream itself is moved out. It can
  // therefore hand over the stream only once; a second call would return a moved-from one.
  auto* worker = new StreamWorker([stream] { return std::move(*stream); }, this);
  worker_ = worker;
  connect(worker, &StreamWorker::chunk, this, &SessionSummaryDialog::on_chunk);
  connect(worker, &StreamWorker::error, this, &SessionSummaryDialog::on_error);
  connect(worker, &StreamWorker::finished, this, &SessionSummaryDialog::on_finished);
  worker->start();
}

void SessionSummaryDialog::mark_answered() {
  // Reached from the first piece, an error and the end alike; the flag makes `first_answer` fire
  // once, whichever comes first.
  if (answered_) return;
  answered_ = true;
  Q_EMIT first_answer();
}

void SessionSummaryDialog::on_chunk(const QString& text) {
  body_ += text;
  render();
  mark_answered();
}

void SessionSummaryDialog::on_error(const QString& text) {
  // The error is added after the text received so far, so a stream that breaks halfway keeps its
  // partial summary on screen.
  body_ += QStringLiteral("\n\n_(Error: ") + text + QStringLiteral(")_");
  render();
  set_busy(false);
  mark_answered();
}

// The order matters: set_busy() writes "Done" first, so that a failed automatic save can replace
// it with its message, and `stream_completed` comes last, when `saved_path_` is settled. Once the
// worker is deleted, the QPointer turns null and later closes have nothing to cancel.
void SessionSummaryDialog::on_finished() {
  if (worker_) worker_->deleteLater();
  mark_answered();
  set_busy(false);
  if (!body_.trimmed().isEmpty()) auto_save_alongside_transcript();
  Q_EMIT stream_completed();
}

void SessionSummaryDialog::render() {
  // The whole text is parsed again for each piece, because Markdown may be split between pieces:
  // "**bo" followed by "ld**" is bold only when read together. Replacing the document loses the
  // scroll position, so the view is moved to the newest text.
  viewer_->document()->setMarkdown(body_.isEmpty() ? QStringLiteral("_Generating…_") : body_,
                                   QTextDocument::MarkdownDialectGitHub);
  viewer_->verticalScrollBar()->setValue(viewer_->verticalScrollBar()->maximum());
}

void SessionSummaryDialog::copy_to_clipboard() {
  QApplication::clipboard()->setText(body_);
  btn_copy_->setText(QStringLiteral("Copied"));
  // Starting a running timer restarts it, so a second click keeps "Copied" up for a full 900 ms
  // more.
  copy_feedback_->start();
}

void SessionSummaryDialog::save_to_file() {
  const QString path = dialogs::get_save_file_name(this, QStringLiteral("Save summary"), get_summary_path(),
                                                   QStringLiteral("Markdown (*.md)"));
  if (path.isEmpty()) return;
  QString error;
  if (!write_file_atomically(path, body_.toUtf8(), &error)) {
    LOG.warning(QStringLiteral("Could not save the summary to ") + path + QStringLiteral(": ") + error);
    status_->setText(QStringLiteral("Save failed: ") + error);
  }
}

void SessionSummaryDialog::auto_save_alongside_transcript() {
  QString error;
  QString written;
  if (!QDir().mkpath(PAST_INTERVIEWS_PATH())) {
    error = QStringLiteral("cannot create the folder %1").arg(PAST_INTERVIEWS_PATH());
  } else {
    // Never over an earlier summary of the same second.
    written = write_under_free_name(get_summary_path(), body_.toUtf8(), &error);
  }
  // An empty path is the sign of failure for both branches above; `saved_path_` then stays empty
  // and the status line carries the reason.
  if (written.isEmpty()) {
    LOG.warning(QStringLiteral("Could not save the summary: ") + error);
    status_->setText(QStringLiteral("Could not save the summary: ") + error);
    return;
  }
  saved_path_ = written;
}

void SessionSummaryDialog::closeEvent(QCloseEvent* event) {
  // The header's close button and the window system stop the stream; what
  // arrived so far is still saved when the worker finishes.
  if (isVisible() && worker_) worker_->cancel();
  QDialog::closeEvent(event);
}

}  // namespace lumora
