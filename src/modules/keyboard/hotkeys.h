#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace lumora {

class SettingsStore;

namespace platform {
class HotkeyListener;
}

// Makes the catalogue rows marked global work system-wide: each row's
// combination is handed to the platform's hotkey listener, and each press
// becomes one of the signals below. The object lives on the interface thread;
// the signals may be emitted on the listener's thread, so receivers connect
// with queued connections.
class Hotkeys : public QObject {
  Q_OBJECT
 public:
  explicit Hotkeys(SettingsStore& settings, QObject* parent = nullptr);
  ~Hotkeys() override;

  // (Re)builds the registrations from the current settings and starts the
  // listener; stops the previous one first.
  void start();
  void stop();
  void reload();
  bool running() const { return listener_ != nullptr; }

  static bool macos_has_accessibility();
  // The listener form of shortcut text ("Ctrl+Shift+H" gives "<ctrl>+<shift>+h"), or
  // nullopt for empty text or text without tokens.
  static std::optional<QString> normalize(const QString& spec);

 Q_SIGNALS:
  void toggle_listen();
  void screenshot();
  void toggle_window();
  void focus_app();
  void quit();
  void move_left();
  void move_right();
  void move_up();
  void move_down();
  // The desktop offers no global hotkeys, or refused them. Emitted on the
  // interface thread.
  void unavailable();

 private:
  void on_unavailable(const QString& reason);

  SettingsStore& settings_;
  std::unique_ptr<platform::HotkeyListener> listener_;
};

}  // namespace lumora
