/*
 * Checks the shortcut catalogue, its default keys per platform and the texts shown to the user.
 * The platform is process-wide state: a test sets it with set_os_override() first and calls the
 * function under test afterwards, and cleanup() lifts it again. Stored user values come in through
 * FakeSettings, which the library's get() reads by settings key.
 */
#include "modules/core/shortcut_defs.h"
#include "platform/os.h"

#include <QtTest>

#include <map>

using namespace lumora;
using platform::Os;

namespace {

// A settings store in memory. A missing key comes back as JSON null, so a reader cannot tell it
// from a key stored as null.
struct FakeSettings {
  std::map<QString, nlohmann::ordered_json> values;
  nlohmann::ordered_json get(const QString& key) const {
    auto it = values.find(key);
    return it == values.end() ? nlohmann::ordered_json() : it->second;
  }
};

}  // namespace

class ShortcutDefsTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // QtTest calls this after each test function and each data row, also when a failed check left
  // the function early, so one case's platform does not leak into the next.
  void cleanup() { platform::set_os_override(std::nullopt); }

  void catalogue_shape() {
    for (Os os : {Os::Linux, Os::MacOS, Os::Windows}) {
      platform::set_os_override(os);
      // Fetched again after the override in each pass, so the checks below apply to that
      // platform's catalogue.
      const auto& rows = SHORTCUTS();
      QCOMPARE(int(rows.size()), 23);
      QCOMPARE(rows.front().action, QString("toggle_listen"));
      QCOMPARE(rows.back().key, QString("hotkey_opacity_down"));
      int globals = 0;
      for (const auto& r : rows) globals += r.global_ ? 1 : 0;
      QCOMPARE(globals, 8);
      const auto d = defaults();
      QCOMPARE(int(d.size()), 23);
      // Checking the first key pins where the order of defaults() starts, not just its size.
      QCOMPARE(d.begin().key(), std::string("hotkey_record"));
    }
  }

  void defaults_per_platform_data() {
    QTest::addColumn<int>("os");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("expected");
    QTest::newRow("linux record") << int(Os::Linux) << "toggle_listen" << "Ctrl+L";
    QTest::newRow("windows toggle") << int(Os::Windows) << "toggle_window" << "Ctrl+Shift+H";
    QTest::newRow("linux cancel") << int(Os::Linux) << "cancel" << "Esc";
    // Not a plain swap of Ctrl for Cmd: Linux has Ctrl+L here, which would give Cmd+L.
    QTest::newRow("mac override record") << int(Os::MacOS) << "toggle_listen" << "Cmd+Shift+L";
    QTest::newRow("mac override quit") << int(Os::MacOS) << "quit" << "Cmd+Q";
    QTest::newRow("mac override move") << int(Os::MacOS) << "move_down" << "Cmd+Ctrl+Down";
    // Here the swap is enough: Ctrl+Return on Linux becomes Cmd+Return.
    QTest::newRow("mac substitution send") << int(Os::MacOS) << "send" << "Cmd+Return";
    QTest::newRow("mac substitution settings") << int(Os::MacOS) << "settings" << "Cmd+,";
    QTest::newRow("mac cancel") << int(Os::MacOS) << "cancel" << "Esc";
  }

  void defaults_per_platform() {
    QFETCH(int, os);
    QFETCH(QString, action);
    QFETCH(QString, expected);
    // Must come before by_action(), whose default depends on the platform in force.
    platform::set_os_override(static_cast<Os>(os));
    QCOMPARE(by_action(action).default_, expected);
  }

  void get_falls_back_on_absent_null_or_empty() {
    platform::set_os_override(Os::Linux);
    FakeSettings s;
    QCOMPARE(get(s, "send"), QString("Ctrl+Return"));
    // Stores JSON null under a key that exists, unlike the absent key checked above.
    s.values["hotkey_send"] = nullptr;
    QCOMPARE(get(s, "send"), QString("Ctrl+Return"));
    s.values["hotkey_send"] = "";
    QCOMPARE(get(s, "send"), QString("Ctrl+Return"));
    // A stored text is returned as written: Enter is not turned into the catalogue's Return.
    s.values["hotkey_send"] = "Ctrl+Enter";
    QCOMPARE(get(s, "send"), QString("Ctrl+Enter"));
  }

  void by_action_unknown_fails() {
    try {
      by_action("no_such_action");
      // Reached only if nothing was thrown. An exception of another type would escape the handler
      // below.
      QFAIL("expected a failure");
    } catch (const std::out_of_range& e) {
      QVERIFY(QString::fromUtf8(e.what()).contains("no_such_action"));
    }
  }

  void display_forms_data() {
    QTest::addColumn<int>("os");
    QTest::addColumn<QString>("spec");
    QTest::addColumn<QString>("pretty");
    QTest::addColumn<QString>("humanized");
    QTest::newRow("linux unchanged") << int(Os::Linux) << "Ctrl+Shift+H" << "Ctrl+Shift+H" << "Ctrl+Shift+H";
    QTest::newRow("windows meta unchanged") << int(Os::Windows) << "Meta+Shift+L" << "Meta+Shift+L" << "Meta+Shift+L";
    QTest::newRow("empty") << int(Os::MacOS) << "" << "" << "";
    // pretty() puts modifiers in a fixed order and capitalises a single letter; humanize() keeps
    // the written order and the key's case, and only tidies the modifier names.
    QTest::newRow("mac reorder and upper") << int(Os::MacOS) << "shift+cmd+l" << "⇧⌘L" << "Shift+Cmd+l";
    // The fixed order is Control, Option, Shift, Command, whatever order the text has.
    QTest::newRow("mac all modifiers") << int(Os::MacOS) << "Cmd+Ctrl+Shift+Alt+X" << "⌃⌥⇧⌘X"
                                       << "Cmd+Ctrl+Shift+Option+X";
    QTest::newRow("mac function key") << int(Os::MacOS) << "Cmd+F12" << "⌘F12" << "Cmd+F12";
    QTest::newRow("mac space") << int(Os::MacOS) << "Cmd+Space" << "⌘Space" << "Cmd+Space";
    QTest::newRow("mac esc") << int(Os::MacOS) << "Esc" << "⎋" << "Esc";
    QTest::newRow("mac return") << int(Os::MacOS) << "Cmd+Return" << "⌘↩" << "Cmd+Return";
    QTest::newRow("mac arrows") << int(Os::MacOS) << "Cmd+Ctrl+Left" << "⌃⌘←" << "Cmd+Ctrl+Left";
    QTest::newRow("mac title case") << int(Os::MacOS) << "Cmd+pagedown" << "⌘Pagedown" << "Cmd+pagedown";
    // Meta counts as Command and Alt as Option, in both forms.
    QTest::newRow("mac meta alt") << int(Os::MacOS) << "Meta+Alt+Left" << "⌥⌘←" << "Cmd+Option+Left";
    QTest::newRow("mac unchanged humanize") << int(Os::MacOS) << "Cmd+Ctrl+H" << "⌃⌘H" << "Cmd+Ctrl+H";
    QTest::newRow("mac blanks and aliases") << int(Os::MacOS) << " control + opt + j " << "⌃⌥J" << "Ctrl+Option+j";
    // Several keys without a modifier are all kept, in written order.
    QTest::newRow("mac tab backspace delete") << int(Os::MacOS) << "Tab+Backspace+Delete" << "⇥⌫⌦"
                                              << "Tab+Backspace+Delete";
  }

  void display_forms() {
    QFETCH(int, os);
    QFETCH(QString, spec);
    QFETCH(QString, pretty);
    QFETCH(QString, humanized);
    platform::set_os_override(static_cast<Os>(os));
    // Qualified because the fetched local variable of the same name hides the function.
    QCOMPARE(lumora::pretty(spec), pretty);
    QCOMPARE(humanize(spec), humanized);
  }

  void tooltips() {
    platform::set_os_override(Os::MacOS);
    QCOMPARE(tooltip("Cancel / blur", "Esc"), QString("Cancel / blur   ·   ⎋"));
    QCOMPARE(tooltip("Start session", "Cmd+N"), QString("Start session   ·   ⌘N"));
    // With no shortcut the separator goes too, leaving the bare label.
    QCOMPARE(tooltip("Start session", ""), QString("Start session"));
    platform::set_os_override(Os::Linux);
    QCOMPARE(tooltip("Start session", "Ctrl+N"), QString("Start session   ·   Ctrl+N"));
  }
};

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(ShortcutDefsTest)
#include "test_shortcut_defs.moc"
