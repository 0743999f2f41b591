#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>

class QLabel;
class QPushButton;
class QTextBrowser;
class QTimer;
class QToolButton;

namespace lumora {

class LumoraClient;
class StreamWorker;

// "Session insights": streams the summary of the session being ended, shows it
// as Markdown, lets the user copy or save it, and keeps a copy in the
// past-sessions folder when the stream ends. Shown without modality; "Close"
// and Escape leave the stream running, any other close stops it.
class SessionSummaryDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr int COPY_FEEDBACK_MS = 900;

  // The client must outlive the dialog's stream start (the next event-loop turn).
  explicit SessionSummaryDialog(LumoraClient& client, QWidget* parent = nullptr);

  const QString& body() const { return body_; }
  bool busy() const { return busy_; }
  // The service has answered the summary request (a first piece, an error or the end).
  bool answered() const { return answered_; }
  // Where the automatic save wrote the summary; empty until it did.
  const QString& saved_path() const { return saved_path_; }
  QLabel* status_label() const { return status_; }
  QTextBrowser* viewer() const { return viewer_; }
  QPushButton* copy_button() const { return btn_copy_; }
  QPushButton* save_button() const { return btn_save_; }
  QPushButton* close_button() const { return btn_close_; }
  QToolButton* header_close_button() const { return btn_header_close_; }
  QTimer* copy_feedback_timer() const { return copy_feedback_; }

 Q_SIGNALS:
  // The stream has ended and the automatic save, if any, has run.
  void stream_completed();
  // The service's first answer to the summary request has arrived.
  void first_answer();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void build();
  void set_busy(bool busy);
  void begin_stream();
  void mark_answered();
  void on_chunk(const QString& text);
  void on_error(const QString& text);
  void on_finished();
  void render();
  void copy_to_clipboard();
  void save_to_file();
  void auto_save_alongside_transcript();

  LumoraClient& client_;
  QString body_;
  bool busy_ = true;
  bool answered_ = false;
  QString saved_path_;
  QPointer<StreamWorker> worker_;
  QLabel* status_ = nullptr;
  QTextBrowser* viewer_ = nullptr;
  QPushButton* btn_copy_ = nullptr;
  QPushButton* btn_save_ = nullptr;
  QPushButton* btn_close_ = nullptr;
  QToolButton* btn_header_close_ = nullptr;
  QTimer* copy_feedback_ = nullptr;
};

}  // namespace lumora
