/*
 * Reads hotkey texts into modifier bits, an X keysym and a key name, picks the hotkey facility
 * from the session's environment and builds the matching listener. The parser is the shared step:
 * the portal route checks each text with it before a listener is made, and the portal trigger is
 * written from its result. Failures travel as null or empty results, with a reason where the
 * caller passed a place for one. The accessibility answer stands apart and rests on one
 * process-wide atomic value.
 */
#include "platform/global_hotkeys.h"

#include "platform/display_session.h"
#include "platform/hotkey_text.h"

#include <QStringList>

#include <atomic>
#include <map>

namespace lumora::platform {

// The parameters must stay the same as in the definition, or the program no longer links.
std::unique_ptr<HotkeyListener> make_portal_hotkey_listener(std::vector<GlobalHotkey> hotkeys);

namespace {

struct NamedKey {
  const char* token;
  std::uint32_t keysym;
  const char* name;
};

// Tokens are matched exactly against a name already in lower case, so an entry with a capital
// would never be found. Several spellings may share one key: pgup, page_up and pageup give 0xff55
// and Page_Up.
constexpr NamedKey NAMED_KEYS[] = {
    {"enter", 0xff0d, "Return"},
    {"esc", 0xff1b, "Escape"},
    {"tab", 0xff09, "Tab"},
    {"space", 0x0020, "space"},
    {"backspace", 0xff08, "BackSpace"},
    {"delete", 0xffff, "Delete"},
    {"up", 0xff52, "Up"},
    {"down", 0xff54, "Down"},
    {"left", 0xff51, "Left"},
    {"right", 0xff53, "Right"},
    {"home", 0xff50, "Home"},
    {"end", 0xff57, "End"},
    {"pageup", 0xff55, "Page_Up"},
    {"page_up", 0xff55, "Page_Up"},
    {"pgup", 0xff55, "Page_Up"},
    {"pagedown", 0xff56, "Page_Down"},
    {"page_down", 0xff56, "Page_Down"},
    {"pgdn", 0xff56, "Page_Down"},
    {"insert", 0xff63, "Insert"},
    {"ins", 0xff63, "Insert"},
    {"print", 0xff61, "Print"},
    {"pause", 0xff13, "Pause"},
    {"menu", 0xff67, "Menu"},
};

// xkb names of the ASCII punctuation keys, from '!' on.
const char* punctuation_name(char32_t c) {
  // Built on the first call and kept. Letters and digits have no entry, so they give null and the
  // caller takes the character itself as the name.
  static const std::map<char32_t, const char*> names = {
      {U'!', "exclam"},      {U'"', "quotedbl"},    {U'#', "numbersign"},  {U'$', "dollar"},     {U'%', "percent"},
      {U'&', "ampersand"},   {U'\'', "apostrophe"}, {U'(', "parenleft"},   {U')', "parenright"}, {U'*', "asterisk"},
      {U'+', "plus"},        {U',', "comma"},       {U'-', "minus"},       {U'.', "period"},     {U'/', "slash"},
      {U':', "colon"},       {U';', "semicolon"},   {U'<', "less"},        {U'=', "equal"},      {U'>', "greater"},
      {U'?', "question"},    {U'@', "at"},          {U'[', "bracketleft"}, {U'\\', "backslash"}, {U']', "bracketright"},
      {U'^', "asciicircum"}, {U'_', "underscore"},  {U'`', "grave"},       {U'{', "braceleft"},  {U'|', "bar"},
      {U'}', "braceright"},  {U'~', "asciitilde"},
  };
  const auto it = names.find(c);
  return it == names.end() ? nullptr : it->second;
}

// Counts code points, not UTF-16 units, so a character stored as a surrogate pair still passes as
// one key. On false, out is left as it was.
bool single_key(const QString& token, HotkeyKeys* out) {
  const QList<uint> cps = token.toUcs4();
  if (cps.size() != 1) return false;
  char32_t c = cps.front();
  // Refuses control characters and the space, which has to be written as <space>.
  if (c < 0x21 || (c >= 0x7f && c < 0xa0)) return false;
  if (c < 0x7f) {
    // Capitals fold to small letters without adding SHIFT: "H" and "h" both give keysym 0x68.
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    out->keysym = c;
    const char* name = punctuation_name(c);
    out->key_name = name ? QString::fromLatin1(name) : QString(QChar(c));
    return true;
  }
  // Latin-1 keysyms equal their code points; the rest of Unicode is offset.
  out->keysym = c <= 0xff ? c : (0x01000000u | c);
  // At least four hex digits, in capitals: 0xe9 gives "U00E9". The euro sign, 0x20ac, gives
  // "U20AC" with keysym 0x010020ac.
  out->key_name = QStringLiteral("U%1").arg(uint(c), 4, 16, QLatin1Char('0')).toUpper();
  return true;
}

// Expects the name without its brackets and in lower case. The table goes first, then the function
// keys, whose keysyms are computed.
bool named_key(const QString& name, HotkeyKeys* out) {
  for (const NamedKey& k : NAMED_KEYS) {
    if (name == QLatin1String(k.token)) {
      out->keysym = k.keysym;
      out->key_name = QString::fromLatin1(k.name);
      return true;
    }
  }
  if (name.size() >= 2 && name.front() == u'f') {
    bool ok = false;
    const int n = name.mid(1).toInt(&ok);
    // Comparing with the number written back refuses other spellings, such as "f05", which toInt
    // alone would read as 5.
    if (ok && n >= 1 && n <= 35 && name.mid(1) == QString::number(n)) {
      // The function keysyms follow one another, so f5 gives 0xffbe + 4 = 0xffc2 and f35 gives
      // 0xffe0.
      out->keysym = 0xffbe + std::uint32_t(n - 1);
      out->key_name = QStringLiteral("F%1").arg(n);
      return true;
    }
  }
  return false;
}

// -1 means no answer was set, 0 not trusted, 1 trusted.
std::atomic<int> g_trust_override{-1};

}  // namespace

// Goes through the tokens from left to right and stops at the first bad one. Modifiers are
// collected as bits, so their order and repeats do not matter. "<ctrl>+<shift>+h" gives mods 1 | 4
// = 5, keysym 0x68 and the name "h".
std::optional<HotkeyKeys> parse_hotkey_text(const QString& text, QString* error) {
  auto fail = [&](const QString& why) {
    if (error) *error = QStringLiteral("cannot read the hotkey '%1': %2").arg(text, why);
    return std::nullopt;
  };
  HotkeyKeys keys;
  bool have_key = false;
  for (const QString& token : text.split(QLatin1Char('+'))) {
    // An empty text splits into one empty token, and "<ctrl>++" into one token and two empty ones,
    // so both end here.
    if (token.isEmpty()) return fail(QStringLiteral("an empty token"));
    // The length test lets a lone "<" or ">" through as an ordinary character key.
    if (token.size() > 2 && token.front() == u'<' && token.back() == u'>') {
      const QString name = token.mid(1, token.size() - 2).toLower();
      if (name == u"ctrl") {
        keys.mods |= HotkeyKeys::CTRL;
        continue;
      }
      if (name == u"alt") {
        keys.mods |= HotkeyKeys::ALT;
        continue;
      }
      if (name == u"shift") {
        keys.mods |= HotkeyKeys::SHIFT;
        continue;
      }
      if (name == u"cmd") {
        keys.mods |= HotkeyKeys::LOGO;
        continue;
      }
      if (have_key) return fail(QStringLiteral("more than one key"));
      // A bracketed single character such as "<h>" is in neither the table nor the function keys,
      // so it is refused here.
      if (!named_key(name, &keys)) return fail(QStringLiteral("unknown key %1").arg(token));
      have_key = true;
      continue;
    }
    if (have_key) return fail(QStringLiteral("more than one key"));
    if (!single_key(token, &keys)) return fail(QStringLiteral("unknown key %1").arg(token));
    have_key = true;
  }
  if (!have_key) return fail(QStringLiteral("no key"));
  return keys;
}

HotkeyFacility hotkey_facility() {
#if defined(__linux__)
  // X11 grabs under XWayland only see keys while an X client has the focus,
  // so a Wayland session gets the portal or nothing.
  if (choose_display().wayland_session) return HotkeyFacility::Portal;
  // An empty DISPLAY counts the same as one that is not set.
  if (!qEnvironmentVariableIsEmpty("DISPLAY")) return HotkeyFacility::X11;
#endif
  return HotkeyFacility::Unavailable;
}

QString facility_name(HotkeyFacility facility) {
  switch (facility) {
    case HotkeyFacility::Portal:
      return QStringLiteral("the desktop's GlobalShortcuts portal");
    case HotkeyFacility::X11:
      return QStringLiteral("X11 key grabs");
    case HotkeyFacility::Unavailable:
      break;
  }
  return QStringLiteral("none");
}

// The hotkeys are moved into the listener that is built. The X11 factory takes the error pointer
// and reports for itself; the portal factory has none, so the texts are checked here first, and
// the first unreadable one gives null with the parser's reason.
std::unique_ptr<HotkeyListener> make_hotkey_listener(HotkeyFacility facility, std::vector<GlobalHotkey> hotkeys,
                                                     QString* error) {
  switch (facility) {
    case HotkeyFacility::X11:
      return make_x11_hotkey_listener(std::move(hotkeys), QByteArray(), error);
    case HotkeyFacility::Portal:
      for (const GlobalHotkey& h : hotkeys) {
        if (!parse_hotkey_text(h.text, error)) return nullptr;
      }
      return make_portal_hotkey_listener(std::move(hotkeys));
    case HotkeyFacility::Unavailable:
      break;
  }
  if (error) *error = QStringLiteral("no global hotkey facility on this desktop");
  return nullptr;
}

// Modifiers come out in a fixed order whatever order the text had: "<shift>+<ctrl>+h" becomes
// "CTRL+SHIFT+h".
QString portal_trigger(const QString& text) {
  const std::optional<HotkeyKeys> keys = parse_hotkey_text(text, nullptr);
  if (!keys) return QString();
  QStringList parts;
  if (keys->mods & HotkeyKeys::CTRL) parts << QStringLiteral("CTRL");
  if (keys->mods & HotkeyKeys::ALT) parts << QStringLiteral("ALT");
  if (keys->mods & HotkeyKeys::SHIFT) parts << QStringLiteral("SHIFT");
  if (keys->mods & HotkeyKeys::LOGO) parts << QStringLiteral("LOGO");
  parts << keys->key_name;
  return parts.join(QLatin1Char('+'));
}

// An answer that was set wins, and the reason is then left untouched.
std::optional<bool> accessibility_trusted(QString* reason) {
  const int v = g_trust_override.load();
  if (v >= 0) return v == 1;
  // No macOS system code in this build: the check cannot be made.
  if (reason) *reason = QStringLiteral("ApplicationServices is not available in this build");
  return std::nullopt;
}

// Passing nullopt stores -1, which takes a set answer back.
void set_accessibility_trusted_override(std::optional<bool> value) {
  g_trust_override.store(value ? (*value ? 1 : 0) : -1);
}

}  // namespace lumora::platform
