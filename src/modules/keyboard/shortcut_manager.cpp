/*
 * Runs actions for key combinations pressed while the application has the keyboard. Shortcut text
 * and key events are both reduced to one signature, lower-case modifiers in a fixed order followed
 * by the key name, so that matching is a plain lookup in bindings_. bind() gets its signature from
 * normalize_spec(), and eventFilter() gets one from event_signature() for each key press it sees.
 * The names from key_alias() and key_name() must therefore agree, or a bound shortcut never fires.
 */
#include "modules/keyboard/shortcut_manager.h"

#include "modules/core/logging.h"
#include "platform/os.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QStringList>

#include <exception>

namespace lumora {

namespace {

const Log LOG{"modules.shortcut_manager"};

// Canonical modifiers in signature order.
enum Mod { CTRL = 1, ALT = 2, SHIFT = 4, META = 8 };

// Returns 0 for a word that is not a modifier, which normalize_spec() takes as the sign of a key.
int modifier_bit(const QString& word) {
  if (word == u"ctrl" || word == u"control") return CTRL;
  if (word == u"alt" || word == u"option" || word == u"opt") return ALT;
  if (word == u"shift") return SHIFT;
  if (word == u"meta" || word == u"cmd" || word == u"command" || word == u"super" || word == u"win" ||
      word == u"windows") {
    return META;
  }
  return 0;
}

// Maps short forms to the spellings key_name() produces. Other words pass unchanged, so "f5" and
// "h" already match.
QString key_alias(const QString& word) {
  if (word == u"esc") return QStringLiteral("escape");
  if (word == u"return") return QStringLiteral("enter");
  if (word == u"ins") return QStringLiteral("insert");
  if (word == u"del") return QStringLiteral("delete");
  if (word == u"pgup") return QStringLiteral("pageup");
  if (word == u"pgdn") return QStringLiteral("pagedown");
  if (word == u"spc") return QStringLiteral("space");
  return word;
}

// The fixed order makes equal combinations equal as text: SHIFT and META give 4 | 8 = 12, and with
// "delete" the result is "shift+meta+delete" whichever modifier was typed first.
QString join(int mods, const QString& key) {
  QStringList parts;
  if (mods & CTRL) parts << QStringLiteral("ctrl");
  if (mods & ALT) parts << QStringLiteral("alt");
  if (mods & SHIFT) parts << QStringLiteral("shift");
  if (mods & META) parts << QStringLiteral("meta");
  parts << key;
  return parts.join(QLatin1Char('+'));
}

}  // namespace

QString normalize_spec(const QString& spec) {
  if (spec.isEmpty()) return QString();
  int mods = 0;
  QString key;
  for (const QString& raw : spec.split(QLatin1Char('+'))) {
    const QString piece = raw.trimmed().toLower();
    if (piece.isEmpty()) continue;
    if (const int bit = modifier_bit(piece)) {
      // Setting a bit twice changes nothing, so "ctrl+control+h" gives the same signature as
      // "ctrl+h".
      mods |= bit;
    } else {
      key = key_alias(piece);  // the last key wins
    }
  }
  // Modifiers alone, such as "ctrl+shift", make no shortcut; bind() logs and skips the empty
  // result.
  if (key.isEmpty()) return QString();
  return join(mods, key);
}

// A filter on the application object sees events before the widgets they are meant for, so
// shortcuts work whichever widget has focus. The application must not be null; it also becomes the
// parent and so owns this manager.
ShortcutManager::ShortcutManager(QCoreApplication* application) : QObject(application) {
  application->installEventFilter(this);
}

void ShortcutManager::bind(const QString& spec, std::function<void()> action) {
  const QString signature = normalize_spec(spec);
  if (signature.isEmpty()) {
    LOG.warning(QStringLiteral("Skipping invalid shortcut: '%1'").arg(spec));
    return;
  }
  // One action per signature: binding "Ctrl+Esc" and then "control+escape" replaces the first
  // action, as both become "ctrl+escape".
  bindings_[signature] = std::move(action);
}

void ShortcutManager::clear() { bindings_.clear(); }

bool ShortcutManager::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
  const QString signature = event_signature(*static_cast<QKeyEvent*>(event));
  // Returning false lets the event go on to its target, so keys without a binding still type as
  // usual.
  if (signature.isEmpty()) return false;
  const auto it = bindings_.find(signature);
  if (it == bindings_.end()) return false;
  // A copy: the action may rebind and so replace the function it runs in.
  const std::function<void()> action = it->second;
  // Exceptions must not escape into Qt's event dispatch, so they end here in the log. The key
  // press counts as handled even when the action failed, and the focused widget does not receive
  // it.
  try {
    action();
  } catch (const std::exception& e) {
    LOG.error(QStringLiteral("Shortcut handler failed: %1").arg(QString::fromUtf8(e.what())));
  } catch (...) {
    LOG.error(QStringLiteral("Shortcut handler failed: unknown error"));
  }
  return true;
}

QString ShortcutManager::event_signature(const QKeyEvent& event) {
  // Pressing a modifier sends a key event of its own, before the key it will modify; that event
  // has no signature.
  switch (event.key()) {
    case Qt::Key_Control:
    case Qt::Key_Shift:
    case Qt::Key_Alt:
    case Qt::Key_Meta:
    case Qt::Key_AltGr:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_ScrollLock:
      return QString();
    default:
      break;
  }
  const bool mac = platform::is_macos();
  const Qt::KeyboardModifiers m = event.modifiers();
  int mods = 0;
  // On macOS Qt by default reports the Command key as ControlModifier and the Control key as
  // MetaModifier. Swapping them back makes Command+H give "meta+h", the signature normalize_spec()
  // builds from "cmd+h".
  if (m & Qt::ControlModifier) mods |= mac ? META : CTRL;
  if (m & Qt::AltModifier) mods |= ALT;
  if (m & Qt::ShiftModifier) mods |= SHIFT;
  if (m & Qt::MetaModifier) mods |= mac ? CTRL : META;
  const QString key = key_name(event.key());
  if (key.isEmpty()) return QString();
  return join(mods, key);
}

// Returns an empty string for a key without a name here, and event_signature() then yields no
// signature.
QString ShortcutManager::key_name(int key) {
  switch (key) {
    case Qt::Key_Escape:
      return QStringLiteral("escape");
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return QStringLiteral("enter");
    // Qt reports Shift+Tab as Key_Backtab; naming both "tab" lets it match a binding for
    // "shift+tab".
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      return QStringLiteral("tab");
    case Qt::Key_Backspace:
      return QStringLiteral("backspace");
    case Qt::Key_Space:
      return QStringLiteral("space");
    case Qt::Key_Up:
      return QStringLiteral("up");
    case Qt::Key_Down:
      return QStringLiteral("down");
    case Qt::Key_Left:
      return QStringLiteral("left");
    case Qt::Key_Right:
      return QStringLiteral("right");
    case Qt::Key_Home:
      return QStringLiteral("home");
    case Qt::Key_End:
      return QStringLiteral("end");
    case Qt::Key_PageUp:
      return QStringLiteral("pageup");
    case Qt::Key_PageDown:
      return QStringLiteral("pagedown");
    case Qt::Key_Insert:
      return QStringLiteral("insert");
    case Qt::Key_Delete:
      return QStringLiteral("delete");
    default:
      break;
  }
  // Qt numbers the function keys consecutively, so Key_F5 is Key_F1 + 4 and gives "f5".
  if (key >= Qt::Key_F1 && key <= Qt::Key_F35) return QStringLiteral("f%1").arg(key - Qt::Key_F1 + 1);
  // Punctuation keys carry their ASCII code; letters come as capitals.
  if (key >= 33 && key <= 126) return QString(QChar(key)).toLower();
  return QString();
}

}  // namespace lumora
