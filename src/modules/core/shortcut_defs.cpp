/*
 * Turns one compiled-in table of actions into shortcut definitions for the current OS, then looks
 * them up, resolves them against the settings and formats them for display. A definition list is
 * built the first time an OS is asked for and kept from then on, so the lookup by action, the
 * defaults object and the settings fallback all read the same data. The display helpers work on
 * the shortcut text alone and rewrite it only on macOS.
 */
#include "modules/core/shortcut_defs.h"

#include "platform/os.h"

#include <QStringList>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace lumora {

namespace {

// Raw source of one ShortcutDef. by_action() matches on action, while key is the name asked of the
// settings and used in defaults().
struct Row {
  const char* action;
  const char* key;
  const char* label;
  const char* spec;       // Windows-style shortcut text
  const char* mac;        // macOS override, or nullptr
  bool global;
};

// Row order is the order of SHORTCUTS() and of defaults(). Both action and key must stay unique:
// by_action() stops at the first match, and a repeated key would overwrite the earlier default in
// the JSON object.
constexpr Row ROWS[] = {
    {"toggle_listen", "hotkey_record", "Toggle listening", "Ctrl+L", "Cmd+Shift+L", true},
    {"screenshot", "hotkey_screenshot", "Attach screenshot", "Ctrl+I", "Cmd+Shift+S", true},
    {"attach_images", "hotkey_attach_images", "Attach images", "Ctrl+Shift+I", "Cmd+I", false},
    {"send", "hotkey_send", "Send message", "Ctrl+Return", nullptr, false},
    {"start_session", "hotkey_start_session", "Start session", "Ctrl+N", nullptr, false},
    {"end_session", "hotkey_end_session", "End session", "Ctrl+E", nullptr, false},
    {"toggle_window", "hotkey_toggle", "Show / hide window", "Ctrl+Shift+H", "Cmd+Ctrl+H", true},
    {"focus_app", "hotkey_focus_app", "Focus chat from anywhere", "Ctrl+Alt+J", "Cmd+Ctrl+J", true},
    {"minimize", "hotkey_minimize", "Minimize window", "Ctrl+M", nullptr, false},
    {"close", "hotkey_close", "Close window", "Ctrl+W", nullptr, false},
    {"quit", "hotkey_quit", "Quit app", "Ctrl+Q", "Cmd+Q", false},
    {"move_left", "hotkey_move_left", "Move window left", "Ctrl+Shift+Left", "Cmd+Ctrl+Left", true},
    {"move_right", "hotkey_move_right", "Move window right", "Ctrl+Shift+Right", "Cmd+Ctrl+Right", true},
    {"move_up", "hotkey_move_up", "Move window up", "Ctrl+Shift+Up", "Cmd+Ctrl+Up", true},
    {"move_down", "hotkey_move_down", "Move window down", "Ctrl+Shift+Down", "Cmd+Ctrl+Down", true},
    {"settings", "hotkey_settings", "Open settings", "Ctrl+,", nullptr, false},
    {"notes", "hotkey_notes", "Notes", "Ctrl+B", nullptr, false},
    {"past_sessions", "hotkey_past_sessions", "Past sessions", "Ctrl+P", nullptr, false},
    {"focus_input", "hotkey_focus_input", "Focus message box", "Ctrl+/", nullptr, false},
    {"clear_chat", "hotkey_clear_chat", "Clear chat", "Ctrl+K", nullptr, false},
    {"cancel", "hotkey_cancel", "Cancel / blur", "Esc", nullptr, false},
    {"opacity_up", "hotkey_opacity_up", "Increase opacity", "Ctrl+=", nullptr, false},
    {"opacity_down", "hotkey_opacity_down", "Decrease opacity", "Ctrl+-", nullptr, false},
};

std::vector<ShortcutDef> build(platform::Os os) {
  std::vector<ShortcutDef> out;
  out.reserve(std::size(ROWS));
  const QString primary = os == platform::Os::MacOS ? QStringLiteral("Cmd") : QStringLiteral("Ctrl");
  for (const Row& r : ROWS) {
    QString def;
    if (os == platform::Os::MacOS && r.mac) {
      def = QString::fromUtf8(r.mac);
    } else {
      def = QString::fromUtf8(r.spec);
      // On macOS only rows without an override get here: "Ctrl+Return" becomes "Cmd+Return", and
      // "Esc" has nothing to replace. On other systems primary is "Ctrl", so the text stays the
      // same.
      def.replace(QStringLiteral("Ctrl"), primary);
    }
    out.push_back(ShortcutDef{QString::fromUtf8(r.action), QString::fromUtf8(r.key), QString::fromUtf8(r.label),
                              def, r.global});
  }
  return out;
}

// rank sets the display order in pretty(), which prints symbol; humanize() prints plain instead.
struct Modifier {
  int rank;
  QString symbol;
  QString plain;
};

// Matches without regard to case and folds aliases together, so "opt" and "Alt" give the same
// entry. It returns false for an ordinary key and then leaves *out untouched.
bool modifier_of(const QString& piece, Modifier* out) {
  const QString p = piece.toLower();
  if (p == u"ctrl" || p == u"control") {
    *out = {0, QStringLiteral("⌃"), QStringLiteral("Ctrl")};
  } else if (p == u"alt" || p == u"option" || p == u"opt") {
    *out = {1, QStringLiteral("⌥"), QStringLiteral("Option")};
  } else if (p == u"shift") {
    *out = {2, QStringLiteral("⇧"), QStringLiteral("Shift")};
  } else if (p == u"meta" || p == u"cmd" || p == u"command" || p == u"super" || p == u"win") {
    *out = {3, QStringLiteral("⌘"), QStringLiteral("Cmd")};
  } else {
    return false;
  }
  return true;
}

// Named keys become symbols and single characters go upper-case. Any other name falls through to
// title case, so "f5" gives "F5" and "PAGEUP" gives "Pageup".
QString key_display(const QString& key) {
  const QString k = key.toLower();
  if (k == u"return" || k == u"enter") return QStringLiteral("↩");
  if (k == u"esc" || k == u"escape") return QStringLiteral("⎋");
  if (k == u"tab") return QStringLiteral("⇥");
  if (k == u"backspace") return QStringLiteral("⌫");
  if (k == u"delete") return QStringLiteral("⌦");
  if (k == u"space") return QStringLiteral("Space");
  if (k == u"left") return QStringLiteral("←");
  if (k == u"right") return QStringLiteral("→");
  if (k == u"up") return QStringLiteral("↑");
  if (k == u"down") return QStringLiteral("↓");
  if (key.size() == 1) return key.toUpper();
  // Title case: every run of letters starts upper-case and goes on lower-case.
  QString out;
  bool in_letters = false;
  for (const QChar c : key) {
    if (c.isLetter()) {
      out += in_letters ? c.toLower() : c.toUpper();
      in_letters = true;
    } else {
      out += c;
      in_letters = false;
    }
  }
  return out;
}

}  // namespace

// Keeps one table per OS, so the Os value must convert to 0, 1 or 2. The lock covers the check and
// the build, which stops two threads from filling the same slot. The returned reference stays good
// after the lock is released because a built slot is not assigned again.
const std::vector<ShortcutDef>& SHORTCUTS() {
  static std::mutex m;
  static std::vector<ShortcutDef> tables[3];
  static bool built[3] = {false, false, false};
  const platform::Os os = platform::os();
  const int i = static_cast<int>(os);
  std::lock_guard lock(m);
  if (!built[i]) {
    tables[i] = build(os);
    built[i] = true;
  }
  return tables[i];
}

// The reference points into the static table, so a caller may hold on to it.
const ShortcutDef& by_action(const QString& action) {
  for (const ShortcutDef& d : SHORTCUTS()) {
    if (d.action == action) return d;
  }
  throw std::out_of_range("unknown shortcut action: " + action.toStdString());
}

nlohmann::ordered_json defaults() {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const ShortcutDef& d : SHORTCUTS()) out[d.key.toStdString()] = d.default_.toStdString();
  return out;
}

// An unknown action throws before the settings are asked. A missing, non-string or empty value
// falls back to the default; any other string is returned as stored.
QString get(const SettingsGetter& settings, const QString& action) {
  const ShortcutDef& def = by_action(action);
  const nlohmann::ordered_json v = settings(def.key);
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (!s.empty()) return QString::fromStdString(s);
  }
  return def.default_;
}

// Splits the text at "+", sorts the modifiers by rank and puts the keys last, with no separators.
// On macOS "Cmd+Ctrl+Left" has ranks 3 and 0, so it prints as "⌃⌘←".
QString pretty(const QString& spec) {
  if (spec.isEmpty()) return QString();
  if (!platform::is_macos()) return spec;
  std::vector<std::pair<Modifier, int>> mods;
  QStringList keys;
  int order = 0;
  for (const QString& raw : spec.split(QLatin1Char('+'))) {
    const QString piece = raw.trimmed();
    if (piece.isEmpty()) continue;
    Modifier m;
    if (modifier_of(piece, &m)) {
      mods.emplace_back(m, order++);
    } else {
      keys << piece;
    }
  }
  std::stable_sort(mods.begin(), mods.end(),
                   [](const auto& a, const auto& b) { return a.first.rank < b.first.rank; });
  QString out;
  for (const auto& m : mods) out += m.first.symbol;
  for (const QString& k : keys) out += key_display(k);
  return out;
}

// Unlike pretty(), this keeps the written order and the "+" signs and only normalises modifier
// names: on macOS "command+opt+j" becomes "Cmd+Option+j".
QString humanize(const QString& spec) {
  if (spec.isEmpty() || !platform::is_macos()) return spec;
  QStringList pieces;
  for (const QString& raw : spec.split(QLatin1Char('+'))) {
    const QString piece = raw.trimmed();
    Modifier m;
    pieces << (modifier_of(piece, &m) ? m.plain : piece);
  }
  return pieces.join(QLatin1Char('+'));
}

QString tooltip(const QString& label, const QString& spec) {
  const QString shown = pretty(spec);
  // With nothing to show, the label stands alone instead of ending in a bare separator.
  if (shown.isEmpty()) return label;
  return label + QStringLiteral("   ·   ") + shown;
}

}  // namespace lumora
