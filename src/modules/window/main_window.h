/*
 * Acts as the hub of the interface: buttons, shortcuts and hotkeys enter through the public
 * operations, and results come back through private handlers such as on_session_started and
 * on_end_done. Session state is held by SessionController and the lists of pending questions by
 * Conversation, so the accessors here forward to those objects. The service client is shared with
 * them, because network work runs on other threads and may still be using it when the window goes
 * away.
 */
#pragma once

#include <QMainWindow>
#include <QPoint>
#include <QPointer>
#include <QStringList>

#include "modules/look/resizing.h"
#include "modules/look/stay_on_top.h"
#include "modules/window/conversation.h"
#include "modules/window/session_controller.h"

#include <map>
#include <memory>
#include <optional>
#include <vector>

class QComboBox;
class QDialog;
class QFrame;
class QLabel;
class QPushButton;
class QTimer;
class QToolButton;

namespace lumora {

// Forward declarations suffice because the members hold pointers. A unique_ptr to an incomplete
// type cannot be destroyed, though, so the constructor and destructor must be defined in a source
// file that includes the full SettingsStore, Transcriber and Hotkeys.
class ChatView;
class Composer;
class ControlBar;
class Hotkeys;
class LumoraClient;
class SessionStrip;
class TitleBar;
class SettingsStore;
class SettingsWindow;
class ShortcutManager;
class ToastManager;
class Transcriber;
class TypeRedirectFilter;
class ResizeFilter;
class ResizeHighlight;
// An opaque declaration is enough to pass the status by value. Its underlying type is int by
// default, and the full definition has to agree with that.
enum class ConnectionStatus;

// The overlay window the user talks to. It owns every long-lived object and
// ties sessions, listening, questions and answers together.
class MainWindow : public QMainWindow, public StayOnTopHost, public ResizeHoverHost {
  Q_OBJECT
 public:
  explicit MainWindow(QWidget* parent = nullptr);
  // Members are destroyed in reverse order before the QWidget base deletes any child widgets:
  // hotkeys_ first, then transcriber_, this window's share of client_, and settings_. A child's
  // destructor must therefore not reach for them through this window.
  ~MainWindow() override;

  void show_error(const QString& msg);
  void set_resize_hover(int edges) override;
  void suspend_always_on_top() override;
  void restore_always_on_top() override;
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
  // The raw pointer does not extend the client's life. Work that can outlast the window needs its
  // own shared_ptr copy, as the tasks in SessionController take.
  LumoraClient* client() const { return client_.get(); }
  Transcriber* transcriber() const { return transcriber_.get(); }
  ChatView* chat() const { return chat_; }
  Composer* composer() const { return composer_; }
  ControlBar* control_bar() const { return control_bar_; }
  ToastManager* toasts() const { return toasts_; }
  // The open settings window, if any.
  SettingsWindow* settings_window() const;
  Hotkeys* hotkeys() const { return hotkeys_.get(); }
  QLabel* connection_label() const;
  QLabel* connection_dot() const;
  QPushButton* start_button() const;
  QPushButton* end_button() const;
  QToolButton* short_answers_button() const;
  QComboBox* mode_combo() const;
  // Dereferences session_ without a check, so it may be called only once the controller has been
  // created.
  QTimer* heartbeat() const { return session_->heartbeat(); }
  SessionController* session() const { return session_; }
  Conversation* conversation() const { return conversation_; }
  // Needs conversation_ to be set. Entries are shared, so whoever copies one keeps that question
  // alive after it has left the list.
  const std::vector<std::shared_ptr<Pending>>& pending_text() const { return conversation_->pending_text(); }
  const std::vector<std::pair<int, std::shared_ptr<Pending>>>& pending_voice() const {
    return conversation_->pending_voice();
  }
  // An empty result means there is no string to use, so callers must test it before reading.
  std::optional<QString> capture_screenshot();
  static constexpr int MOVE_STEP = 80;
  // How long after clearing the chat its freed memory is handed back.
  static constexpr int RELEASE_MEMORY_DELAY_MS = 300;

 Q_SIGNALS:
  // Emitted whenever the heartbeat sends a ping, from the interface thread.
  void heartbeat_sent();

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void init_window();
  void build();
  void wire_signals();
  void wire_shortcuts();
  void on_hotkeys_unavailable();
  void refresh_tooltips();
  void load_credentials_into_client();
  void launch_onboarding();
  void on_onboarding_done();
  void launch_login();
  void schedule_login();
  void install_resize_overlay();
  void maybe_prompt_permissions();
  void on_signed_in(const QVariantMap& payload);
  void on_session_started(bool listen);
  // In SessionController's ended signal, false means the end call failed or threw; the interface
  // still goes back to having no session.
  void on_end_done(bool saved);
  void set_session_active(bool active);
  void set_connection(const QString& text, ConnectionStatus status);
  void on_record_toggled(bool on);
  void maybe_start_recording_after_session();
  void on_mode_changed(const QString& mode);
  void on_short_answers_toggled(bool on);

  // Static, so it can use nothing of a particular window and everything it needs comes in through
  // the sheet.
  static void set_app_style_sheet(const QString& sheet);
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
  // Shared rather than unique, because a start, end or ping in progress holds a copy on its own
  // thread.
  std::shared_ptr<LumoraClient> client_;
  std::unique_ptr<Transcriber> transcriber_;
  std::unique_ptr<Hotkeys> hotkeys_;
  // A child of the application object, which outlives this window.
  QPointer<ShortcutManager> shortcut_mgr_;
  // This pointer and the raw ones after it are null until assigned, and they carry no ownership by
  // themselves.
  SessionController* session_ = nullptr;
  Conversation* conversation_ = nullptr;
  ChatView* chat_ = nullptr;
  Composer* composer_ = nullptr;
  ControlBar* control_bar_ = nullptr;
  ToastManager* toasts_ = nullptr;
  TitleBar* title_bar_ = nullptr;
  SessionStrip* strip_ = nullptr;
  TypeRedirectFilter* type_redirect_ = nullptr;
  ResizeHighlight* resize_overlay_ = nullptr;
  ResizeFilter* resize_filter_ = nullptr;
  // QPointer turns null by itself when the dialog is destroyed, so a test for null is enough to
  // tell whether it still exists.
  QPointer<QDialog> onboarding_;
  // The theme and opacity the chat, composer and bar were last styled with.
  std::pair<QString, double> styled_with_;
  bool login_open_ = false;
  bool login_scheduled_ = false;
  QPointer<QDialog> perm_dlg_;
  bool hotkeys_notice_shown_ = false;

  // Each entry may turn null while it waits here, since a listed widget can be destroyed in the
  // meantime; check before use.
  std::vector<QPointer<QWidget>> was_visible_extras_;
  bool aot_suspended_ = false;
  std::map<QString, QString> hotkey_snapshot_;
  QPointer<SettingsWindow> settings_dlg_;
  bool really_quitting_ = false;
  bool credentials_requested_ = false;
};

}  // namespace lumora
