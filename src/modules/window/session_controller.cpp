/*
 * Runs the life of a session: start and end hand the blocking service call to a TaskWorker, whose
 * report comes back to a handler that updates state and emits the outcome. Whether a session is
 * open is read from the client, while the in-flight flags stop a second request from overlapping
 * the first. Both outcomes pass through set_active, which ties the heartbeat timer to the session.
 * Ending can take a detour through a summary dialog, which delays the end call until the summary
 * request has been answered.
 */
#include "modules/window/session_controller.h"

#include "modules/core/logging.h"
#include "modules/dialogs/session_summary.h"
#include "modules/service/api_client.h"
#include "modules/service/workers.h"

#include <QTimer>
#include <QVariant>

#include <thread>

namespace lumora {

namespace {

// Logged under the window it serves.
const Log LOG{"modules.main_window"};

}  // namespace

// The timer is only prepared here; set_active starts it, so the first ping comes one full interval
// after a session opens.
SessionController::SessionController(std::shared_ptr<LumoraClient> client, QObject* parent)
    : QObject(parent), client_(std::move(client)) {
  heartbeat_ = new QTimer(this);
  heartbeat_->setInterval(HEARTBEAT_INTERVAL_MS);
  connect(heartbeat_, &QTimer::timeout, this, &SessionController::ping);
}

// Asks the client every time instead of keeping a flag, so a session ended directly on the client
// is noticed too.
bool SessionController::is_open() const { return client_->session_id().has_value(); }

// Replacing task_worker_ does not stop an earlier worker, which still removes itself through its
// own connections. deleteLater waits for the event loop, so the other handlers of the same signal
// can finish first.
void SessionController::keep(TaskWorker* worker) {
  // Each worker stays alive until it has reported, then goes.
  task_worker_ = worker;
  connect(worker, &TaskWorker::done, worker, &QObject::deleteLater);
  connect(worker, &TaskWorker::error, worker, &QObject::deleteLater);
}

// Does nothing while a session is open or a start is pending. Missing credentials are reported
// through error and start_failed before any worker exists.
void SessionController::start() {
  if (is_open() || start_in_flight_) return;
  if (!client_->has_credentials()) {
    Q_EMIT error(QStringLiteral("Add credentials in Settings first."));
    Q_EMIT start_failed();
    return;
  }
  Q_EMIT status_changed(QStringLiteral("Connecting…"), ConnectionStatus::Warn);
  Q_EMIT starting();
  start_in_flight_ = true;
  // The task captures this copy instead of the controller, so the client stays alive for as long
  // as the call runs.
  std::shared_ptr<LumoraClient> client = client_;
  auto* worker = new TaskWorker([client] { return QVariant(client->start_session()); }, this);
  connect(worker, &TaskWorker::done, this, [this](const QVariant& v) { on_start_done(v.toBool()); });
  connect(worker, &TaskWorker::error, this, &SessionController::on_start_error);
  keep(worker);
  worker->start();
}

// Checks credentials first so that an automatic start without them stays silent, where start()
// would emit an error.
void SessionController::auto_start() {
  if (client_->has_credentials() && !is_open()) start();
}

void SessionController::on_start_done(bool ok) {
  start_in_flight_ = false;
  // A true result alone is not enough: without a session id the start is treated as failed.
  if (ok && client_->session_id()) {
    const QString sid = *client_->session_id();
    Q_EMIT status_changed(QStringLiteral("Session active · ") + sid.left(8) + QStringLiteral("…"),
                          ConnectionStatus::Ok);
    set_active(true);
    // Taken and cleared before emitting, so the wish to listen applies to this session only and a
    // handler may set it again.
    const bool listen = listen_after_start_;
    listen_after_start_ = false;
    Q_EMIT started(listen);
    return;
  }
  QString message = client_->last_start_error();
  if (message.isEmpty()) message = QStringLiteral("Failed to start session.");
  // The status text is cut to STATUS_ERROR_CHARS, while the error signal carries the whole
  // message.
  Q_EMIT status_changed(message.left(STATUS_ERROR_CHARS), ConnectionStatus::Error);
  Q_EMIT error(message);
  set_active(false);
  listen_after_start_ = false;
  Q_EMIT start_failed();
}

void SessionController::on_start_error(const QString& message) {
  start_in_flight_ = false;
  Q_EMIT status_changed(QStringLiteral("Failed to start session"), ConnectionStatus::Error);
  Q_EMIT error(QStringLiteral("Start session failed: ") + message);
  set_active(false);
  Q_EMIT start_failed();
}

void SessionController::end() {
  // A session already ended (by quitting) leaves nothing for a later end.
  if (end_in_flight_ || !is_open()) return;
  end_in_flight_ = true;
  std::shared_ptr<LumoraClient> client = client_;
  auto* worker = new TaskWorker([client] { return QVariant(client->end_session()); }, this);
  connect(worker, &TaskWorker::done, this, [this](const QVariant& v) {
    const bool saved = v.toBool();
    // A failed end must not pass for a saved transcript.
    if (!saved) Q_EMIT error(QStringLiteral("End session failed: ") + client_->last_end_error());
    on_end_done(saved);
  });
  // A task that throws also reaches on_end_done, so the in-flight flag is released and a later end
  // is not blocked.
  connect(worker, &TaskWorker::error, this, [this](const QString& message) {
    Q_EMIT error(message);
    on_end_done(false);
  });
  keep(worker);
  worker->start();
}

// Returns false if there is nothing to end or an end is already under way. True means the end has
// been taken on, even when the dialog could not be opened and the session is ended directly.
bool SessionController::end_with_summary(QWidget* parent) {
  if (!is_open() || ending()) return false;
  summarizing_ = true;
  try {
    auto* dialog = new SessionSummaryDialog(*client_, parent);
    summary_ = dialog;
    // Once only, however the dialog is closed or shown again later. Closed
    // before the service has answered the summary request, the end call waits
    // for that answer: ending first would leave the request without a session.
    connect(
        dialog, &QDialog::finished, this,
        [this, dialog] {
          if (dialog->answered()) {
            finalize_end_session();
            return;
          }
          connect(dialog, &SessionSummaryDialog::first_answer, this, &SessionController::finalize_end_session,
                  Qt::SingleShotConnection);
        },
        Qt::SingleShotConnection);
    // Deletion is separate from ending the session and has the dialog itself as context, so it
    // does not depend on the controller.
    connect(
        dialog, &QDialog::finished, dialog,
        [dialog] {
          // The rest of the summary still arrives and is saved after the dialog has gone.
          if (dialog->busy()) {
            connect(dialog, &SessionSummaryDialog::stream_completed, dialog, &QObject::deleteLater);
          } else {
            dialog->deleteLater();
          }
        },
        Qt::SingleShotConnection);
    dialog->show();
  } catch (const std::exception& e) {
    LOG.exception(QStringLiteral("Could not open the session summary"), e);
    finalize_end_session();
  }
  return true;
}

SessionSummaryDialog* SessionController::summary_dialog() const { return summary_; }

// Forgets the dialog without deleting it, since it may still be receiving its summary. If the
// session has closed meanwhile, end() returns at once.
void SessionController::finalize_end_session() {
  summarizing_ = false;
  summary_.clear();
  end();
}

void SessionController::on_end_done(bool saved) {
  end_in_flight_ = false;
  set_active(false);
  Q_EMIT status_changed(QStringLiteral("No session"), ConnectionStatus::Muted);
  Q_EMIT ended(saved);
}

void SessionController::set_active(bool active) {
  // Calling start() on a running QTimer would restart its countdown, so a timer already active is
  // left alone.
  if (active) {
    if (!heartbeat_->isActive()) heartbeat_->start();
  } else {
    heartbeat_->stop();
  }
  Q_EMIT active_changed(active);
}

// Runs on a detached thread so a slow service cannot freeze the interface. The exception has to be
// caught inside the thread, as one escaping it would terminate the program. heartbeat_sent says
// that a ping was launched, not that it succeeded.
void SessionController::ping() {
  std::shared_ptr<LumoraClient> client = client_;
  std::thread([client] {
    try {
      client->ping();
    } catch (const std::exception& e) {
      LOG.exception(QStringLiteral("Heartbeat ping failed"), e);
    }
  }).detach();
  Q_EMIT heartbeat_sent();
}

}  // namespace lumora
