/*
 * Registers the catalogue's global shortcuts with the platform listener and turns presses into Qt
 * signals. start() picks a facility, drops the running listener, then for each usable catalogue
 * row finds the signal for its action, reads its text from the settings, normalizes it and pairs
 * it with a callback that emits the signal. The new listener moves into listener_ only after it
 * has started, so running() is false after a failed start. When a listener reports itself
 * unavailable, on_unavailable() tells receivers and queues its removal.
 */
#include "modules/keyboard/hotkeys.h"

#include "modules/core/logging.h"
#include "modules/core/settings_store.h"
#include "modules/core/shortcut_defs.h"
#include "platform/global_hotkeys.h"
#include "platform/os.h"

#include <QStringList>

#include <exception>

namespace lumora {

namespace {

const Log LOG{"modules.hotkeys"};

using Signal = void (Hotkeys::*)();

// Returns a pointer to a member signal, which start() can store and emit later on its own object.
// An action absent from the table gives nullptr and start() skips that row, so a new global action
// needs an entry here as well as in the catalogue.
Signal signal_of(const QString& action) {
  static const std::pair<const char*, Signal> table[] = {
      {"toggle_listen", &Hotkeys::toggle_listen},
      {"screenshot", &Hotkeys::screenshot},
      {"toggle_window", &Hotkeys::toggle_window},
      {"focus_app", &Hotkeys::focus_app},
      {"quit", &Hotkeys::quit},
      {"move_left", &Hotkeys::move_left},
      {"move_right", &Hotkeys::move_right},
      {"move_up", &Hotkeys::move_up},
      {"move_down", &Hotkeys::move_down},
  };
  for (const auto& [name, signal] : table) {
    if (action == QLatin1String(name)) return signal;
  }
  return nullptr;
}

// Expects a trimmed, lower-case piece, since the comparisons are case-sensitive.
QString token(const QString& piece) {
  if (piece == u"ctrl" || piece == u"control") return QStringLiteral("<ctrl>");
  if (piece == u"alt" || piece == u"option" || piece == u"opt") return QStringLiteral("<alt>");
  if (piece == u"shift") return QStringLiteral("<shift>");
  if (piece == u"cmd" || piece == u"meta" || piece == u"super" || piece == u"win" || piece == u"command" ||
      piece == u"windows") {
    return QStringLiteral("<cmd>");
  }
  if (piece == u"return" || piece == u"enter") return QStringLiteral("<enter>");
  if (piece == u"esc" || piece == u"escape") return QStringLiteral("<esc>");
  if (piece == u"del" || piece == u"delete") return QStringLiteral("<delete>");
  // Counts code points rather than QChars, so a character stored as a surrogate pair still counts
  // as one and stays without brackets: "h" stays "h", while "tab" becomes "<tab>".
  if (piece.toUcs4().size() == 1) return piece;
  // tab, space, backspace, the arrows and every other named key.
  return QLatin1Char('<') + piece + QLatin1Char('>');
}

}  // namespace

Hotkeys::Hotkeys(SettingsStore& settings, QObject* parent) : QObject(parent), settings_(settings) {}

Hotkeys::~Hotkeys() { stop(); }

// Keeps the tokens in the order typed and drops empty pieces: "Ctrl + + H" splits into "ctrl", ""
// and "h" and gives "<ctrl>+h".
std::optional<QString> Hotkeys::normalize(const QString& spec) {
  if (spec.isEmpty()) return std::nullopt;
  QStringList tokens;
  for (const QString& raw : spec.split(QLatin1Char('+'))) {
    const QString piece = raw.trimmed().toLower();
    if (!piece.isEmpty()) tokens << token(piece);
  }
  if (tokens.isEmpty()) return std::nullopt;
  return tokens.join(QLatin1Char('+'));
}

bool Hotkeys::macos_has_accessibility() {
  if (!platform::is_macos()) return true;
  QString reason;
  const std::optional<bool> trusted = platform::accessibility_trusted(&reason);
  // An empty optional means the lookup itself failed; that counts as permission not granted.
  if (!trusted) {
    LOG.debug(QStringLiteral("AXIsProcessTrusted lookup failed: %1").arg(reason));
    return false;
  }
  return *trusted;
}

void Hotkeys::start() {
  const platform::HotkeyFacility facility = platform::hotkey_facility();
  if (facility == platform::HotkeyFacility::Unavailable) {
    stop();
    LOG.warning(QStringLiteral("Global hotkeys disabled: no hotkey listener is available on this desktop"));
    Q_EMIT unavailable();
    return;
  }
  if (platform::is_macos() && !macos_has_accessibility()) {
    LOG.warning(QStringLiteral(
        "Global hotkeys disabled: Lumora needs macOS Accessibility permission. Grant it in System Settings → "
        "Privacy & Security → Accessibility, then restart."));
  }
  // The old listener goes before the new one is made, so the two never hold the same combinations
  // at once. From here on, an early return leaves no listener running.
  stop();

  std::vector<platform::GlobalHotkey> hotkeys;
  for (const ShortcutDef& def : SHORTCUTS()) {
    const Signal signal = signal_of(def.action);
    if (!def.global_ || !signal) continue;
    // The action name doubles as the settings key. A row without usable text is left unregistered
    // and the others carry on.
    const std::optional<QString> text = normalize(get(settings_, def.action));
    if (!text) continue;
    // Captures the member pointer by value, because a press arrives long after this loop's local
    // has gone.
    auto emit_signal = [this, signal] { Q_EMIT(this->*signal)(); };
    hotkeys.push_back(platform::GlobalHotkey{*text, def.action, def.label, emit_signal});
  }
  if (hotkeys.empty()) return;

  try {
    QString error;
    std::unique_ptr<platform::HotkeyListener> listener =
        platform::make_hotkey_listener(facility, std::move(hotkeys), &error);
    if (!listener) {
      LOG.warning(QStringLiteral("Hotkeys.start failed: %1").arg(error));
      return;
    }
    listener->set_unavailable_handler([this](const QString& reason) { on_unavailable(reason); });
    // On failure the local unique_ptr destroys the listener, and listener_ stays empty from the
    // stop() above.
    if (!listener->start(&error)) {
      LOG.warning(QStringLiteral("Hotkeys.start failed: %1").arg(error));
      return;
    }
    listener_ = std::move(listener);
    LOG.info(QStringLiteral("Global hotkeys started with %1").arg(platform::facility_name(facility)));
  } catch (const std::exception& e) {
    LOG.warning(QStringLiteral("Hotkeys.start failed: %1").arg(QString::fromUtf8(e.what())));
  }
}

void Hotkeys::on_unavailable(const QString& reason) {
  LOG.warning(QStringLiteral("Global hotkeys disabled: %1").arg(reason));
  // The listener is still on the stack that reports this; drop it afterwards.
  platform::HotkeyListener* gone = listener_.get();
  // The pointer is only compared, never dereferenced, since start() or stop() may have destroyed
  // that listener before this runs. With this as the context object, Qt discards the queued call
  // if the Hotkeys object goes first.
  QMetaObject::invokeMethod(
      this,
      [this, gone] {
        if (listener_.get() == gone) stop();
      },
      Qt::QueuedConnection);
  Q_EMIT unavailable();
}

// Does nothing without a listener, so repeated calls are harmless. The reset is reached even when
// the listener's own stop() throws.
void Hotkeys::stop() {
  if (!listener_) return;
  try {
    listener_->stop();
  } catch (...) {
    // Stopping never fails the caller.
  }
  listener_.reset();
}

void Hotkeys::reload() { start(); }

}  // namespace lumora
