/*
 * Checks a settings store that keeps its values in a JSON file: defaults, the exact bytes written,
 * damaged files, start-up changes to old values, failed saves and reads from a second thread. A
 * test creates a TempHome first, then writes a settings file or sets the operating system where it
 * needs to, and builds the SettingsStore after that, because the store reads the file and applies
 * its changes while it is built. Results are checked through get() and, where the file matters, in
 * the bytes on disk.
 */
#include "modules/core/directory_setup.h"
#include "modules/core/settings_store.h"
#include "platform/os.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace lumora;
using platform::Os;

namespace {

// The whole file after loading {"theme": "light", "zz_unknown": "café"} on Linux and
// setting "language" to "fr".
const char* const EXPECTED_LINUX_FILE = R"({
  "theme": "light",
  "always_on_top": true,
  "invisible_mode": true,
  "opacity": 1.0,
  "ui_opacity": 0.92,
  "vad_threshold": 0.012,
  "silence_seconds": 0.55,
  "min_segment_seconds": 0.4,
  "mic_enabled": true,
  "mic_device": null,
  "speaker_enabled": false,
  "speaker_device": null,
  "language": "fr",
  "age": "",
  "gender": "",
  "mode": "interview",
  "short_answers": false,
  "custom_prompt": "",
  "onboarding_complete": false,
  "dont_ask_permissions": false,
  "hotkey_record": "Ctrl+L",
  "hotkey_screenshot": "Ctrl+I",
  "hotkey_attach_images": "Ctrl+Shift+I",
  "hotkey_send": "Ctrl+Return",
  "hotkey_start_session": "Ctrl+N",
  "hotkey_end_session": "Ctrl+E",
  "hotkey_toggle": "Ctrl+Shift+H",
  "hotkey_focus_app": "Ctrl+Alt+J",
  "hotkey_minimize": "Ctrl+M",
  "hotkey_close": "Ctrl+W",
  "hotkey_quit": "Ctrl+Q",
  "hotkey_move_left": "Ctrl+Shift+Left",
  "hotkey_move_right": "Ctrl+Shift+Right",
  "hotkey_move_up": "Ctrl+Shift+Up",
  "hotkey_move_down": "Ctrl+Shift+Down",
  "hotkey_settings": "Ctrl+,",
  "hotkey_notes": "Ctrl+B",
  "hotkey_past_sessions": "Ctrl+P",
  "hotkey_focus_input": "Ctrl+/",
  "hotkey_clear_chat": "Ctrl+K",
  "hotkey_cancel": "Esc",
  "hotkey_opacity_up": "Ctrl+=",
  "hotkey_opacity_down": "Ctrl+-",
  "zz_unknown": "caf\u00e9"
})";

QByteArray settings_bytes() { return test::read_file(SETTINGS_FILE()); }

}  // namespace

class SettingsStoreTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The override is process-wide and would carry over into the next test. cleanup() also runs
  // after a failed check has returned early.
  void cleanup() { platform::set_os_override(std::nullopt); }

  void no_file_reads_defaults_and_writes_nothing() {
    test::TempHome home;
    SettingsStore s;
    QVERIFY(QDir(SETTINGS_PATH()).exists());
    QCOMPARE(s.get("theme"), Json("dark"));
    QCOMPARE(s.get("ui_opacity"), Json(0.92));
    QCOMPARE(s.get("hotkey_cancel"), Json("Esc"));
    // Building the store makes the folder but not the file; the tests below get a file from the
    // first set().
    QVERIFY(!QFile::exists(SETTINGS_FILE()));
  }

  void exact_file_format() {
    test::TempHome home;
    platform::set_os_override(Os::Linux);
    QVERIFY(test::write_file(SETTINGS_FILE(), R"({"theme": "light", "zz_unknown": "café"})"));
    SettingsStore s;
    QCOMPARE(s.get("theme"), Json("light"));
    QCOMPARE(s.get("zz_unknown"), Json("café"));
    s.set("language", "fr");
    QCOMPARE(settings_bytes(), QByteArray(EXPECTED_LINUX_FILE));
  }

  void get_fallbacks() {
    test::TempHome home;
    QVERIFY(test::write_file(SETTINGS_FILE(), R"({"age": null})"));
    SettingsStore s;
    QCOMPARE(s.get("mic_device", 3), Json(nullptr));  // a default key wins over the fallback
    QCOMPARE(s.get("not_a_key", 7), Json(7));
    QCOMPARE(s.get("age", "x"), Json(nullptr));  // a stored null is kept
  }

  void unusable_files_start_from_defaults_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("set_aside");
    QTest::newRow("array") << QByteArray("[1, 2]") << true;
    QTest::newRow("null") << QByteArray("null") << true;
    QTest::newRow("broken") << QByteArray("{\"theme\": \"li") << true;
    QTest::newRow("zero") << QByteArray("0") << true;
    // An empty object or file holds nothing to lose, so no .corrupt copy is made. Valid JSON that
    // is not an object, such as 0 or null, is treated like broken text.
    QTest::newRow("empty object") << QByteArray("{}") << false;
    QTest::newRow("empty file") << QByteArray("") << false;
  }

  void unusable_files_start_from_defaults() {
    QFETCH(QByteArray, content);
    QFETCH(bool, set_aside);
    test::TempHome home;
    QVERIFY(test::write_file(SETTINGS_FILE(), content));
    SettingsStore s;
    QCOMPARE(s.get("theme"), Json("dark"));
    QCOMPARE(settings_bytes(), content);  // nothing rewritten at start
    // This save replaces the content, so a damaged file must have its .corrupt copy by the time it
    // returns.
    s.set("theme", "light");
    QVERIFY(settings_bytes().startsWith("{\n  \"theme\": \"light\""));
    QCOMPARE(QFile::exists(SETTINGS_FILE() + ".corrupt"), set_aside);
    if (set_aside) QCOMPARE(test::read_file(SETTINGS_FILE() + ".corrupt"), content);
  }

  void earlier_corrupt_copy_is_not_replaced() {
    test::TempHome home;
    QVERIFY(test::write_file(SETTINGS_FILE() + ".corrupt", "first"));
    QVERIFY(test::write_file(SETTINGS_FILE(), "second{"));
    SettingsStore s;
    s.set("age", "30");
    QCOMPARE(test::read_file(SETTINGS_FILE() + ".corrupt"), QByteArray("first"));
    // The .corrupt name is taken, so the second damaged file goes to .corrupt.1 and the first copy
    // survives.
    QCOMPARE(test::read_file(SETTINGS_FILE() + ".corrupt.1"), QByteArray("second{"));
  }

  void start_up_migrations_data() {
    QTest::addColumn<int>("os");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("rewritten");
    QTest::newRow("mac table") << int(Os::MacOS) << QByteArray(R"({"hotkey_toggle": "Meta+Ctrl+H"})")
                               << "hotkey_toggle" << "Cmd+Ctrl+H" << true;
    QTest::newRow("mac meta to cmd") << int(Os::MacOS) << QByteArray(R"({"hotkey_send": "Meta+Return"})")
                                     << "hotkey_send" << "Cmd+Return" << true;
    // Shows which rule wins: the table turns Meta+Shift+Q into Cmd+Q, while replacing Meta by Cmd
    // alone would give Cmd+Shift+Q.
    QTest::newRow("mac table before meta rule") << int(Os::MacOS) << QByteArray(R"({"hotkey_quit": "Meta+Shift+Q"})")
                                                << "hotkey_quit" << "Cmd+Q" << true;
    QTest::newRow("mac nothing to do") << int(Os::MacOS) << QByteArray(R"({"hotkey_send": "Cmd+Return"})")
                                       << "hotkey_send" << "Cmd+Return" << false;
    QTest::newRow("mac non-hotkey kept") << int(Os::MacOS) << QByteArray(R"({"custom_prompt": "Meta"})")
                                         << "custom_prompt" << "Meta" << false;
    QTest::newRow("windows untouched") << int(Os::Windows) << QByteArray(R"({"hotkey_send": "Meta+Return"})")
                                       << "hotkey_send" << "Meta+Return" << false;
    QTest::newRow("obsolete key linux") << int(Os::Linux)
                                        << QByteArray(R"({"_mac_accessibility_prompted": true, "age": "5"})")
                                        << "age" << "5" << true;
  }

  void start_up_migrations() {
    QFETCH(int, os);
    QFETCH(QByteArray, content);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    QFETCH(bool, rewritten);
    test::TempHome home;
    platform::set_os_override(static_cast<Os>(os));
    QVERIFY(test::write_file(SETTINGS_FILE(), content));
    SettingsStore s;
    QCOMPARE(s.get(key), Json(expected.toStdString()));
    // The file may be rewritten at start only when a migration changed something; otherwise its
    // bytes must stay as they were.
    QCOMPARE(settings_bytes() != content, rewritten);
    QVERIFY(!s.get("_mac_accessibility_prompted").is_string());
    QVERIFY(!settings_bytes().contains("_mac_accessibility_prompted"));
  }

  void update_keeps_order_and_saves_once() {
    test::TempHome home;
    SettingsStore s;
    Json m = Json::object();
    // New keys are appended in the order given, new_b before new_a, which a sorted object would
    // reverse. "theme" is a known key and keeps its place at the front.
    m["new_b"] = 2;
    m["theme"] = "light";
    m["new_a"] = 1;
    s.update(m);
    const Json doc = Json::parse(settings_bytes().toStdString());
    QCOMPARE(doc.begin().key(), std::string("theme"));
    QCOMPARE(doc["theme"], Json("light"));
    std::vector<std::string> tail;
    for (const auto& [k, v] : doc.items()) tail.push_back(k);
    QCOMPARE(tail[tail.size() - 2], std::string("new_b"));
    QCOMPARE(tail.back(), std::string("new_a"));
  }

  void failed_save_keeps_values_in_memory() {
    test::TempHome home;
    SettingsStore s;
    // A folder in place of the file makes the save fail.
    QVERIFY(QDir().mkpath(SETTINGS_FILE()));
    s.set("theme", "light");
    QCOMPARE(s.get("theme"), Json("light"));
    QVERIFY(QDir(SETTINGS_FILE()).removeRecursively());
    // A save writes the whole state and not just the changed key, so the theme that could not be
    // saved earlier reaches the disk together with the age.
    s.set("age", "40");
    const Json doc = Json::parse(settings_bytes().toStdString());
    QCOMPARE(doc["theme"], Json("light"));
    QCOMPARE(doc["age"], Json("40"));
  }

  void reads_from_other_threads_see_whole_values() {
    test::TempHome home;
    SettingsStore s;
    // Long values of one repeated letter: a read that caught a half-finished write would match
    // neither. Empty text is accepted too, being the default until the first set().
    const std::string a(300, 'a');
    const std::string b(300, 'b');
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
      while (!stop) {
        const Json v = s.get("custom_prompt");
        const std::string t = v.get<std::string>();
        if (!(t.empty() || t == a || t == b)) ++torn;
      }
    });
    for (int i = 0; i < 50; ++i) s.set("custom_prompt", i % 2 ? a : b);
    stop = true;
    // Joined before the check, because a failing QCOMPARE returns from the function, and
    // destroying a std::thread that was not joined ends the program.
    reader.join();
    QCOMPARE(torn.load(), 0);
  }
};

// Runs without a GUI application object, so this test needs no display.
QTEST_GUILESS_MAIN(SettingsStoreTest)
#include "test_settings_store.moc"
