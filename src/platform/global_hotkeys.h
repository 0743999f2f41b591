#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace lumora::platform {

// One system-wide hotkey. `text` is the listener form: tokens joined by "+",
// modifiers and named keys in angle brackets ("<ctrl>+<shift>+h",
// "<cmd>+<f5>"), a single character as itself.
struct GlobalHotkey {
  QString text;
  QString id;           // a stable name, such as the catalogue action
  QString description;  // shown by desktops that list the hotkeys
  std::function<void()> callback;
};

// A running listener. Callbacks run on the listener's own thread (X11) or on
// the thread that started it (portal); never after stop() has returned.
class HotkeyListener {
 public:
  virtual ~HotkeyListener() = default;
  // False with a reason when the listener cannot run at all.
  virtual bool start(QString* error) = 0;
  // Releases every key; safe to call more than once.
  virtual void stop() = 0;
  // Called once when the listener gives up after a successful start (the
  // desktop refused the hotkeys); on the thread that started it.
  void set_unavailable_handler(std::function<void(const QString& reason)> handler) {
    unavailable_ = std::move(handler);
  }

 protected:
  void report_unavailable(const QString& reason) {
    if (unavailable_) unavailable_(reason);
  }

 private:
  std::function<void(const QString&)> unavailable_;
};

enum class HotkeyFacility {
  Portal,       // a Wayland session: the desktop's GlobalShortcuts portal
  X11,          // an X11 session: passive grabs on the root window
  Unavailable,  // neither
};

// The facility of the running session, from its environment.
HotkeyFacility hotkey_facility();
QString facility_name(HotkeyFacility facility);

// Builds the listener of a facility with the whole set of hotkeys. Fails with
// a reason when a text cannot be read; later hotkeys with the text of an
// earlier one replace it. Null for Unavailable.
std::unique_ptr<HotkeyListener> make_hotkey_listener(HotkeyFacility facility, std::vector<GlobalHotkey> hotkeys,
                                                     QString* error);

// The X11 listener on a given display (empty: $DISPLAY), for tests that need
// a second X server.
class X11HotkeyListener;
std::unique_ptr<X11HotkeyListener> make_x11_hotkey_listener(std::vector<GlobalHotkey> hotkeys,
                                                            const QByteArray& display, QString* error);

// What the X11 listener tells about itself, for the log and for tests.
class X11HotkeyListener : public HotkeyListener {
 public:
  // True while the event thread runs; false after stop or a lost server.
  virtual bool listening() const = 0;
  // How many times the keys were grabbed (once at start, again after each
  // keyboard mapping change).
  virtual int grab_rounds() const = 0;
  // The texts whose keys are held now.
  virtual std::vector<QString> grabbed() const = 0;
};

// The portal's trigger for a listener text ("CTRL+SHIFT+h"); empty when the
// text cannot be read.
QString portal_trigger(const QString& text);

// Whether macOS trusts the process for accessibility: nullopt with a reason
// when the check cannot be made (always so on this build unless a test sets
// the answer).
std::optional<bool> accessibility_trusted(QString* reason);
void set_accessibility_trusted_override(std::optional<bool> value);

}  // namespace lumora::platform
