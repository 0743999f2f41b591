#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QTimer;
class QWidget;

namespace lumora {

class LumoraClient;
class SessionSummaryDialog;
class TaskWorker;

// The colour class of the session strip's status.
enum class ConnectionStatus { Ok, Warn, Error, Muted };

// Opens and closes sessions with the service and keeps the open one warm.
// Start and end calls run on task workers; every result comes back here on the
// interface thread and leaves as a signal the window turns into what it shows.
class SessionController : public QObject {
  Q_OBJECT
 public:
  static constexpr int HEARTBEAT_INTERVAL_MS = 20000;
  static constexpr int STATUS_ERROR_CHARS = 60;

  SessionController(std::shared_ptr<LumoraClient> client, QObject* parent);

  bool is_open() const;
  bool start_in_flight() const { return start_in_flight_; }
  bool end_in_flight() const { return end_in_flight_; }
  // A summary is on screen or an end call is on its way.
  bool ending() const { return summarizing_ || end_in_flight_; }

  // Does nothing while a session is open or a start is in flight.
  void start();
  // Runs the end call; the session counts as closed once `ended` arrives.
  // Does nothing without an open session or while an end call is in flight.
  void end();
  // Ends the open session the way the user does: the summary dialog, a child of
  // `parent`, asks for the summary while the session is still open, and the end
  // call runs once the dialog has finished. False, doing nothing, without an
  // open session or while a summary or an end call is in flight.
  bool end_with_summary(QWidget* parent);
  // The dialog of the end in progress, until it has finished.
  SessionSummaryDialog* summary_dialog() const;
  // Starts the session at once when credentials exist and none is open.
  void auto_start();

  // A listen request that waits for the next successful start.
  void request_listen_after_start() { listen_after_start_ = true; }
  bool listen_after_start_requested() const { return listen_after_start_; }

  // Sends one heartbeat ping off the interface thread.
  void ping();
  QTimer* heartbeat() const { return heartbeat_; }

 Q_SIGNALS:
  void status_changed(const QString& text, lumora::ConnectionStatus status);
  // A start was sent; the window disables its Start button.
  void starting();
  void active_changed(bool active);
  // The session opened; `listen` says whether a deferred listen request is due.
  void started(bool listen);
  // A start was refused or failed; no session is open.
  void start_failed();
  // The session is closed; `saved` is false when the end call failed, and with
  // it the transcript (`error` has said why).
  void ended(bool saved);
  void error(const QString& message);
  void heartbeat_sent();

 private:
  void on_start_done(bool ok);
  void on_start_error(const QString& message);
  void on_end_done(bool saved);
  void finalize_end_session();
  void set_active(bool active);
  void keep(TaskWorker* worker);

  std::shared_ptr<LumoraClient> client_;
  QTimer* heartbeat_ = nullptr;
  QPointer<TaskWorker> task_worker_;
  bool start_in_flight_ = false;
  bool end_in_flight_ = false;
  bool summarizing_ = false;
  QPointer<SessionSummaryDialog> summary_;
  bool listen_after_start_ = false;
};

}  // namespace lumora
