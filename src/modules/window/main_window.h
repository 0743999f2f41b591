#pragma once

#include <QMainWindow>
#include <QPoint>
#include <QPointer>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <vector>

class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
class QShortcut;
class QTimer;
class QToolButton;

namespace lumora {

class ChatView;
class Composer;
class ControlBar;
class LumoraClient;
class SettingsStore;
class StreamWorker;
class TaskWorker;
class ToastManager;
class Transcriber;
struct Bubble;

// One question in flight and the bubbles that belong to it.
struct Pending {
  QString kind;  // "text" or "voice"
  std::optional<QString> user_text;
  std::shared_ptr<Bubble> user_bubble;
  std::shared_ptr<Bubble> ai_bubble;
  QPointer<StreamWorker> worker;
  std::optional<int> sid;
  bool completed = false;
};

// The overlay window the user talks to. It owns every long-lived object and
// ties sessions, listening, questions and answers together.
class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  void show_error(const QString& msg);
  void set_resize_hover(int edges);
  void suspend_always_on_top();
  void restore_always_on_top();
  // Re-applies everything a saved settings window may have changed.
  void on_settings_saved();

  // Operations reached from buttons, shortcuts and hotkeys.
  void toggle_recording();
  void toggle_visibility();
  void focus_app_from_anywhere();
  void attach_screenshot();
  void attach_images();
  void cancel_or_blur();
  void clear_chat();
  void composer_send();
  void move_left();
  void move_right();
  void move_up();
  void move_down();
  void opacity_up();
  void opacity_down();
  void on_quit();
  void on_start_session();
  void on_end_session();

  // Reached by tests and by the windows of later features.
  SettingsStore* settings() const { return settings_.get(); }
  LumoraClient* client() const { return client_.get(); }
  Transcriber* transcriber() const { return transcriber_.get(); }
  ChatView* chat() const { return chat_; }
  Composer* composer() const { return composer_; }
  ControlBar* control_bar() const { return control_bar_; }
  ToastManager* toasts() const { return toasts_; }
  QLabel* connection_label() const { return connection_label_; }
  QLabel* connection_dot() const { return connection_dot_; }
  QPushButton* start_button() const { return btn_start_; }
  QPushButton* end_button() const { return btn_end_; }
  QToolButton* short_answers_button() const { return btn_short_; }
  QComboBox* mode_combo() const { return mode_combo_; }
  QTimer* heartbeat() const { return heartbeat_; }
  const std::vector<std::shared_ptr<Pending>>& pending_text() const { return pending_text_; }
  const std::vector<std::pair<int, std::shared_ptr<Pending>>>& pending_voice() const { return pending_voice_; }
  std::optional<QString> capture_screenshot();
  static constexpr int MOVE_STEP = 80;

 Q_SIGNALS:
  // Emitted whenever the heartbeat sends a ping, from the interface thread.
  void heartbeat_sent();

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void init_window();
  void build();
  QFrame* build_title_bar();
  QFrame* build_session_strip();
  void wire_signals();
  void wire_shortcuts();
  void refresh_tooltips();
  void load_credentials_into_client();
  void auto_start_session();
  void launch_login();
  void on_signed_in(const QVariantMap& payload);
  void on_start_done(bool ok);
  void on_start_error(const QString& msg);
  void finalize_end_session();
  void on_end_done();
  void set_session_active(bool active);
  void on_heartbeat_tick();
  void set_connection(const QString& text, const QString& status);
  void on_record_toggled(bool on);
  void maybe_start_recording_after_session();
  void on_mode_changed(int index);
  void keep_task_worker(TaskWorker* worker);

  void on_send(const QString& text, const QStringList& attachments);
  QStringList collect_in_flight_user_texts() const;
  void finalize_text(const std::shared_ptr<Pending>& record);
  void on_voice_started(int sid, const QString& source);
  void cancel_voice(int sid);
  void on_voice_transcription(int sid, const QString& text, const QString& source);
  void on_voice_tip(int sid, const QString& chunk);
  void on_voice_complete(int sid);
  void on_short_answers_toggled(bool on);
  std::shared_ptr<Pending> voice_record(int sid) const;

  void apply_theme();
  void apply_alpha(double alpha);
  void focus_composer();
  void position_control_bar();
  void position_main_under_bar();
  void move_window(int dx, int dy);
  void bump_opacity(double delta);
  void open_settings();
  void open_notes();
  void open_past_sessions();
  QString theme_name() const;
  double ui_alpha() const;

  std::unique_ptr<SettingsStore> settings_;
  std::shared_ptr<LumoraClient> client_;
  std::unique_ptr<Transcriber> transcriber_;
  std::vector<std::shared_ptr<Pending>> pending_text_;
  std::vector<std::pair<int, std::shared_ptr<Pending>>> pending_voice_;
  QTimer* heartbeat_ = nullptr;
  ChatView* chat_ = nullptr;
  Composer* composer_ = nullptr;
  ControlBar* control_bar_ = nullptr;
  ToastManager* toasts_ = nullptr;
  QToolButton* btn_short_ = nullptr;
  QToolButton* btn_min_ = nullptr;
  QLabel* connection_dot_ = nullptr;
  QLabel* connection_label_ = nullptr;
  QComboBox* mode_combo_ = nullptr;
  QPushButton* btn_start_ = nullptr;
  QPushButton* btn_end_ = nullptr;
  QFrame* title_bar_ = nullptr;
  QPointer<TaskWorker> task_worker_;
  bool start_in_flight_ = false;
  bool pending_record_after_start_ = false;
  std::optional<QPoint> drag_offset_;
  std::vector<QShortcut*> shortcuts_;

  std::vector<QPointer<QWidget>> was_visible_extras_;
  bool aot_suspended_ = false;
  std::map<QString, QString> hotkey_snapshot_;
  bool really_quitting_ = false;
};

}  // namespace lumora
