// Global hotkeys: the conversion of shortcut texts, and the X11 listener on the real X
// server while another X client has the focus.
#include "modules/core/logging.h"
#include "modules/core/settings_store.h"
#include "modules/keyboard/hotkeys.h"
#include "platform/global_hotkeys.h"
#include "platform/os.h"
#include "support/hotkey_log.h"
#include "support/temp_home.h"
#include "support/x11_keys.h"

#include <QtTest>

#include <atomic>
#include <memory>

using namespace lumora;

namespace {

// Checks how shortcut texts become hotkey signals, from pure text conversion up to real key
// presses on an X server. init() gives each test a new home, settings store, log file and Hotkeys,
// while one FocusHolder keeps the focus for the whole run. Keys are pressed through xdotool, the
// signals land in log_, and signals_of() hands them back; XClient plays a second program that
// reads the lock state or tries to take a combination for itself. The last three tests drive the
// X11 listener directly, without Hotkeys. Settings have to be stored before start(), or be
// followed by reload(), to count.
constexpr std::uint32_t XK_LEFT = 0xff51, XK_RIGHT = 0xff53, XK_UP = 0xff52, XK_DOWN = 0xff54;
// Modifier bits as they stand in an X key state, combined with |: Ctrl+Shift is 0x04 | 0x01 =
// 0x05, and the same press with Num Lock on arrives as 0x15.
constexpr std::uint16_t SHIFT = 0x01, LOCK_MASK = 0x02, CTRL = 0x04, ALT = 0x08;
constexpr std::uint16_t NUM_LOCK_MASK = 0x10;  // Mod2, as Xvfb maps it

}  // namespace

// A failed QVERIFY or QCOMPARE returns from the test at once, but Qt Test still runs cleanup().
// Whatever a test may leave behind, such as lock keys or overrides, is therefore undone there and
// not at the end of the test.
class HotkeysTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<test::TempHome> home_;
  std::unique_ptr<SettingsStore> settings_;
  // Lives from initTestCase() to cleanupTestCase(), unlike the other members, which init() makes
  // anew for each test.
  std::unique_ptr<test::FocusHolder> holder_;
  std::unique_ptr<Hotkeys> hotkeys_;
  std::unique_ptr<test::HotkeyLog> log_;
  qint64 log_start_ = 0;

  QString log_text() const { return QString::fromUtf8(test::read_file(home_->file("logs/app.log")).mid(log_start_)); }

  // log_ attaches to the Hotkeys object made just before it, so the two are made as a pair and
  // log_ has to go first when they are torn down.
  void make_hotkeys() {
    hotkeys_ = std::make_unique<Hotkeys>(*settings_);
    log_ = std::make_unique<test::HotkeyLog>(hotkeys_.get());
  }

  // Presses the keys, then a marker combination, and waits for the marker:
  // what came before it is all the keys gave, since X delivers in order.
  QStringList signals_of(const QString& keys) {
    // Names left from an earlier call would mix with the new ones, and an old toggle_listen would
    // end the wait below before the keys had any effect.
    log_->names.clear();
    // Ctrl+L is the default combination of toggle_listen, so this works only while that row keeps
    // its default and the hotkeys run. The keys under test must not give toggle_listen themselves,
    // or they would be taken for the marker.
    if (!test::xdotool({"key", keys, "ctrl+l"})) return {"xdotool failed"};
    // qWaitFor runs the event loop, so signals queued from another thread can arrive while it
    // waits.
    if (!QTest::qWaitFor([&] { return log_->names.contains("toggle_listen"); })) return {"no marker"};
    QStringList got = log_->names;
    // Drops the marker: for ctrl+shift+h the log holds toggle_window, toggle_listen and the caller
    // gets toggle_window alone. A combination that gives nothing yields an empty list.
    got.removeLast();
    return got;
  }

  // Turns the lock keys off again, whatever a test left on.
  void release_locks() {
    test::XClient x;
    // A press toggles a lock key, so the state is read first; pressing without looking would
    // switch on a lock that was off.
    const std::uint16_t state = x.modifier_state();
    if (state & LOCK_MASK) test::xdotool({"key", "Caps_Lock"});
    if (state & NUM_LOCK_MASK) test::xdotool({"key", "Num_Lock"});
  }

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY2(test::in_test_env(), "run inside tests/support/test-env (scripts/test)");
    // Another application has the focus throughout; this test shows no window.
    holder_ = std::make_unique<test::FocusHolder>();
    QString error;
    QVERIFY2(holder_->start(&error), qPrintable(error));
  }

  void cleanupTestCase() { holder_.reset(); }

  void init() {
    home_ = std::make_unique<test::TempHome>();
    QVERIFY(setup_logging(home_->file("logs/app.log")));
    settings_ = std::make_unique<SettingsStore>();
    make_hotkeys();
  }

  // Takes things down against the order of making: the signal log before the Hotkeys it watches,
  // Hotkeys before the settings it was built from, and logging before the home directory that
  // holds the log file.
  void cleanup() {
    log_.reset();
    hotkeys_.reset();
    release_locks();
    platform::set_os_override(std::nullopt);
    platform::set_accessibility_trusted_override(std::nullopt);
    shutdown_logging();
    settings_.reset();
    home_.reset();
  }

  void normalize_data() {
    QTest::addColumn<QString>("spec");
    QTest::addColumn<QString>("text");  // null: no text
    // Modifiers and named keys come out in angle brackets and lower case, while a single character
    // stays bare. Synonyms fall together, so Cmd, Command, Win, Windows, Super and Meta all give
    // <cmd>.
    QTest::newRow("show and hide") << "Ctrl+Shift+H"
                                   << "<ctrl>+<shift>+h";
    QTest::newRow("macOS move") << "Cmd+Ctrl+Left"
                                << "<cmd>+<ctrl>+<left>";
    QTest::newRow("focus") << "Ctrl+Alt+J"
                           << "<ctrl>+<alt>+j";
    QTest::newRow("option space") << "Option+Space"
                                  << "<alt>+<space>";
    QTest::newRow("win") << "Win+K"
                         << "<cmd>+k";
    QTest::newRow("function key") << "Ctrl+F5"
                                  << "<ctrl>+<f5>";
    QTest::newRow("order kept") << "Shift+Ctrl+H"
                                << "<shift>+<ctrl>+h";
    QTest::newRow("nothing merged") << "Ctrl+Ctrl+H"
                                    << "<ctrl>+<ctrl>+h";
    QTest::newRow("word modifiers") << "Control+Command+Windows+X"
                                    << "<ctrl>+<cmd>+<cmd>+x";
    QTest::newRow("super and meta") << "Super+Meta+Opt+Z"
                                    << "<cmd>+<cmd>+<alt>+z";
    QTest::newRow("return") << "Ctrl+Return"
                            << "<ctrl>+<enter>";
    QTest::newRow("escape") << "Esc"
                            << "<esc>";
    QTest::newRow("del") << "Alt+Del"
                         << "<alt>+<delete>";
    QTest::newRow("named keys") << "Tab+Backspace+Home"
                                << "<tab>+<backspace>+<home>";
    QTest::newRow("punctuation") << " ctrl + , "
                                 << "<ctrl>+,";
    // Empty pieces between the plus signs are dropped, so a spec without a key still normalizes;
    // it is refused later, when the hotkeys start.
    QTest::newRow("no key") << "Ctrl+"
                            << "<ctrl>";
    QTest::newRow("empty") << "" << QString();
    QTest::newRow("only cuts") << "+ +" << QString();
  }

  void normalize() {
    QFETCH(QString, spec);
    QFETCH(QString, text);
    const std::optional<QString> got = Hotkeys::normalize(spec);
    // The column tells a null string from an empty one: null means that normalize() must return no
    // value at all, as for "+ +", where no piece is left.
    if (text.isNull()) {
      QVERIFY(!got);
    } else {
      QVERIFY(got);
      QCOMPARE(*got, text);
    }
  }

  void portal_trigger_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("trigger");  // empty: unreadable
    QTest::newRow("letter") << "<ctrl>+<shift>+h"
                            << "CTRL+SHIFT+h";
    // Modifiers come out in a fixed order whatever order the text has, here CTRL, SHIFT, LOGO from
    // cmd, shift, ctrl. This differs from normalize(), which keeps the user's order.
    QTest::newRow("order of the portal") << "<cmd>+<shift>+<ctrl>+<left>"
                                         << "CTRL+SHIFT+LOGO+Left";
    QTest::newRow("alt space") << "<alt>+<space>"
                               << "ALT+space";
    QTest::newRow("function key") << "<ctrl>+<f5>"
                                  << "CTRL+F5";
    QTest::newRow("enter") << "<ctrl>+<enter>"
                           << "CTRL+Return";
    QTest::newRow("punctuation") << "<ctrl>+,"
                                 << "CTRL+comma";
    // The trigger names the key without Shift, so a capital H becomes h and does not add SHIFT.
    QTest::newRow("capital") << "<ctrl>+H"
                             << "CTRL+h";
    // A character outside ASCII is written as U and its code point in at least four hex digits: ä
    // is U+00E4, hence U00E4.
    QTest::newRow("non-ascii") << "<ctrl>+ä"
                               << "CTRL+U00E4";
    QTest::newRow("no key") << "<ctrl>"
                            << "";
    QTest::newRow("two keys") << "<ctrl>+a+b"
                              << "";
    QTest::newRow("unknown name") << "<ctrl>+<control>"
                                  << "";
    QTest::newRow("f36") << "<f36>"
                         << "";
  }

  void portal_trigger() {
    QFETCH(QString, text);
    QFETCH(QString, trigger);
    QCOMPARE(platform::portal_trigger(text), trigger);
  }

  void global_rows_fire_while_another_client_has_the_focus_data() {
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("signal");
    QTest::newRow("show and hide") << "ctrl+shift+h"
                                   << "toggle_window";
    QTest::newRow("screenshot") << "ctrl+i"
                                << "screenshot";
    QTest::newRow("focus") << "ctrl+alt+j"
                           << "focus_app";
    QTest::newRow("left") << "ctrl+shift+Left"
                          << "move_left";
    QTest::newRow("right") << "ctrl+shift+Right"
                           << "move_right";
    QTest::newRow("up") << "ctrl+shift+Up"
                        << "move_up";
    QTest::newRow("down") << "ctrl+shift+Down"
                          << "move_down";
    // An empty signal means that the press must give nothing. Ctrl+Q has a meaning of its own
    // elsewhere, but must not be taken from other programs.
    QTest::newRow("quit is not global") << "ctrl+q"
                                        << "";
    QTest::newRow("other keys pass") << "ctrl+shift+g"
                                     << "";
  }

  void global_rows_fire_while_another_client_has_the_focus() {
    QFETCH(QString, keys);
    QFETCH(QString, signal);
    hotkeys_->start();
    QVERIFY(hotkeys_->running());
    QCOMPARE(signals_of(keys), signal.isEmpty() ? QStringList() : QStringList{signal});
    QVERIFY(log_text().contains("Global hotkeys started with X11 key grabs"));
  }

  void lock_keys_do_not_matter_data() {
    QTest::addColumn<QStringList>("locks");
    QTest::newRow("num lock") << QStringList{"Num_Lock"};
    QTest::newRow("caps lock") << QStringList{"Caps_Lock"};
    QTest::newRow("both") << QStringList{"Num_Lock", "Caps_Lock"};
  }

  void lock_keys_do_not_matter() {
    QFETCH(QStringList, locks);
    // The grabs are made before any lock goes on, so they have to cover the lock states in
    // advance. X matches a grab on the exact modifier state: Ctrl+Shift is 0x05, but 0x15 with Num
    // Lock, 0x07 with Caps Lock and 0x17 with both.
    hotkeys_->start();
    for (const QString& lock : locks) QVERIFY(test::xdotool({"key", lock}));
    test::XClient x;
    const std::uint16_t state = x.modifier_state();
    // Makes sure that the presses really set the locks; otherwise the last check would pass
    // without testing anything.
    QCOMPARE(bool(state & NUM_LOCK_MASK), locks.contains("Num_Lock"));
    QCOMPARE(bool(state & LOCK_MASK), locks.contains("Caps_Lock"));
    QCOMPARE(signals_of("ctrl+shift+h"), QStringList{"toggle_window"});
  }

  void stored_specs_decide_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QStringList>("expected");
    // move_down comes after toggle_window in the catalogue; the later row wins.
    QTest::newRow("two rows, one spec") << "hotkey_move_down"
                                        << "Ctrl+Shift+H"
                                        << "ctrl+shift+h" << QStringList{"move_down"};
    QTest::newRow("empty falls back to the default") << "hotkey_toggle"
                                                     << ""
                                                     << "ctrl+shift+h" << QStringList{"toggle_window"};
    QTest::newRow("user's combination") << "hotkey_toggle"
                                        << "Alt+Shift+F9"
                                        << "alt+shift+F9" << QStringList{"toggle_window"};
    // The other half of the row above: the new combination replaces the default and does not join
    // it.
    QTest::newRow("old combination freed") << "hotkey_toggle"
                                           << "Alt+Shift+F9"
                                           << "ctrl+shift+h" << QStringList{};
    QTest::newRow("super") << "hotkey_focus_app"
                           << "Super+J"
                           << "super+j" << QStringList{"focus_app"};
  }

  void stored_specs_decide() {
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, keys);
    QFETCH(QStringList, expected);
    settings_->set(key, value.toStdString());
    hotkeys_->start();
    QCOMPARE(signals_of(keys), expected);
  }

  void settings_take_effect_at_reload() {
    hotkeys_->start();
    settings_->set(QStringLiteral("hotkey_toggle"), "Alt+Shift+F9");
    // The running listener still holds the old grabs, so the stored combination gives nothing
    // until reload() and the old one goes on working.
    QCOMPARE(signals_of("alt+shift+F9"), QStringList());
    QCOMPARE(signals_of("ctrl+shift+h"), QStringList{"toggle_window"});
    hotkeys_->reload();
    QCOMPARE(signals_of("alt+shift+F9"), QStringList{"toggle_window"});
    QCOMPARE(signals_of("ctrl+shift+h"), QStringList());
  }

  void unreadable_spec_disables_every_hotkey_data() {
    QTest::addColumn<QString>("spec");
    QTest::addColumn<QString>("reason");
    QTest::newRow("modifiers only") << "Ctrl+Shift"
                                    << "cannot read the hotkey '<ctrl>+<shift>': no key";
    // Splitting at the plus signs leaves only empty pieces after Ctrl, so this ends as the same
    // text and the same error as "Ctrl+".
    QTest::newRow("plus as key") << "Ctrl++"
                                 << "cannot read the hotkey '<ctrl>': no key";
    QTest::newRow("no key") << "Ctrl+"
                            << "cannot read the hotkey '<ctrl>': no key";
    QTest::newRow("two keys") << "Ctrl+A+B"
                              << "cannot read the hotkey '<ctrl>+a+b': more than one key";
    // A word of several letters is taken for a key name and put in brackets, so the mistake shows
    // up only when the name is looked up.
    QTest::newRow("unknown key") << "Ctrl+Banana"
                                 << "cannot read the hotkey '<ctrl>+<banana>': unknown key <banana>";
  }

  void unreadable_spec_disables_every_hotkey() {
    QFETCH(QString, spec);
    QFETCH(QString, reason);
    settings_->set(QStringLiteral("hotkey_focus_app"), spec.toStdString());
    hotkeys_->start();
    QVERIFY(!hotkeys_->running());
    // The line break at the end shows that the reason closes the message, with nothing after it.
    QVERIFY2(log_text().contains("[WARNING] modules.hotkeys: Hotkeys.start failed: " + reason + "\n"),
             qPrintable(log_text()));
    test::XClient other;
    // Only the focus_app row is bad, yet Ctrl+Shift+H of the good toggle_window row must be free
    // too: one unreadable spec keeps all the rows from being grabbed.
    QVERIFY(other.grab('h', CTRL | SHIFT));
  }

  void key_held_by_another_client_is_skipped() {
    // X lets only one client grab a given key and modifier state. This client has to stay alive
    // until the end of the test, since its grab ends with its connection.
    test::XClient other;
    QVERIFY(other.grab('j', CTRL | ALT));
    hotkeys_->start();
    QVERIFY(hotkeys_->running());
    QVERIFY(log_text().contains(
        "[WARNING] modules.hotkeys: Global hotkey <ctrl>+<alt>+j is taken by another program; skipped"));
    QCOMPARE(signals_of("ctrl+shift+h"), QStringList{"toggle_window"});
  }

  void stop_releases_every_grab() {
    hotkeys_->start();
    // Keysym and modifiers of all eight default global rows. For Latin letters the keysym equals
    // the character code, so 'l' can stand for itself.
    const std::pair<std::uint32_t, std::uint16_t> combos[] = {
        {'l', CTRL},
        {'i', CTRL},
        {'h', CTRL | SHIFT},
        {'j', CTRL | ALT},
        {XK_LEFT, CTRL | SHIFT},
        {XK_RIGHT, CTRL | SHIFT},
        {XK_UP, CTRL | SHIFT},
        {XK_DOWN, CTRL | SHIFT},
    };
    for (const auto& [key, mods] : combos) {
      test::XClient other;
      QVERIFY2(!other.grab(key, mods), qPrintable(QString::number(key, 16)));
    }
    // The grabs must be gone when stop() returns, as the checks below try each combination
    // straight away without waiting.
    hotkeys_->stop();
    QVERIFY(!hotkeys_->running());
    test::XClient other;
    for (const auto& [key, mods] : combos) QVERIFY2(other.grab(key, mods), qPrintable(QString::number(key, 16)));
  }

  void reload_twice_leaves_one_listener() {
    hotkeys_->start();
    hotkeys_->reload();
    hotkeys_->reload();
    QCOMPARE(signals_of("ctrl+shift+h"), QStringList{"toggle_window"});
    // Each reload has to release the old grabs before making new ones; otherwise the new listener
    // would find its own combinations taken and log this line.
    QVERIFY(!log_text().contains("taken by another program"));
    hotkeys_->stop();
    test::XClient other;
    QVERIFY(other.grab('h', CTRL | SHIFT));
  }

  void macos_trust_data() {
    QTest::addColumn<int>("trust");  // -1: the check cannot be made
    QTest::addColumn<bool>("warned");
    QTest::newRow("trusted") << 1 << false;
    QTest::newRow("not trusted") << 0 << true;
    QTest::newRow("lookup failed") << -1 << true;
  }

  void macos_trust() {
    QFETCH(int, trust);
    QFETCH(bool, warned);
    platform::set_os_override(platform::Os::MacOS);
    // Turns the column into the three possible answers: 1 is true, 0 is false and -1 is no answer,
    // which counts as not trusted.
    platform::set_accessibility_trusted_override(trust < 0 ? std::nullopt : std::optional<bool>(trust == 1));
    QCOMPARE(Hotkeys::macos_has_accessibility(), trust == 1);
    hotkeys_->start();
    QCOMPARE(log_text().contains("Global hotkeys disabled: Lumora needs macOS Accessibility permission. Grant it in "
                                 "System Settings → Privacy & Security → Accessibility, then restart."),
             warned);
    // The listener runs all the same.
    QVERIFY(hotkeys_->running());
    platform::set_os_override(std::nullopt);
    // The trust override is still set here, so even the untrusted rows must give true: the answer
    // matters only on macOS.
    QVERIFY(Hotkeys::macos_has_accessibility());
  }

  void no_listener_on_this_desktop() {
    const QByteArray display = qgetenv("DISPLAY");
    qunsetenv("DISPLAY");
    hotkeys_->start();
    // Put back before the first check, because a failed check would leave the test and take the
    // display away from the tests after it.
    qputenv("DISPLAY", display);
    QVERIFY(!hotkeys_->running());
    QTRY_COMPARE(log_->names, QStringList{"unavailable"});
    QVERIFY(log_text().contains(
        "[WARNING] modules.hotkeys: Global hotkeys disabled: no hotkey listener is available on this desktop"));
  }

  // The listener itself: a keysym with no key yet gets one later.
  void keys_grabbed_again_after_a_mapping_change() {
    // Atomic because the callback may run on the listener's thread while the test reads the count.
    std::atomic<int> presses{0};
    QString error;
    auto listener = platform::make_x11_hotkey_listener(
        {platform::GlobalHotkey{QStringLiteral("<ctrl>+ä"), QStringLiteral("umlaut"), QString(), [&] { ++presses; }}},
        QByteArray(), &error);
    QVERIFY2(listener, qPrintable(error));
    QVERIFY(listener->start(&error));
    // A combination without a key is skipped and does not fail the start, so the listener runs
    // with no grabs at all.
    QVERIFY(listener->grabbed().empty());
    QVERIFY(log_text().contains("Global hotkey <ctrl>+ä has no key on this keyboard; skipped"));

    test::XClient other;
    const std::uint8_t code = other.free_keycode();
    QVERIFY(code);
    QVERIFY(other.set_keysym(code, 0xe4));
    // The first round is the one in start(), the second follows the server's notice of the new
    // mapping. The press below has to wait for it, or no grab would catch the key.
    QTRY_COMPARE(listener->grab_rounds(), 2);
    QCOMPARE(listener->grabbed(), std::vector<QString>{QStringLiteral("<ctrl>+ä")});
    QVERIFY(test::xdotool({"key", "ctrl+adiaeresis"}));
    QTRY_COMPARE(presses.load(), 1);
    listener->stop();
    // Empties the borrowed keycode again, since the server and its keyboard are shared with the
    // other tests.
    QVERIFY(other.set_keysym(code, 0));
  }

  void x_server_going_away_ends_the_thread() {
    // A server of its own can be killed without taking away the display that the other tests use.
    test::PrivateXServer server;
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    auto listener = platform::make_x11_hotkey_listener(
        {platform::GlobalHotkey{QStringLiteral("<ctrl>+<shift>+h"), QStringLiteral("toggle_window"), QString(), [] {}}},
        server.display(), &error);
    QVERIFY(listener);
    QVERIFY2(listener->start(&error), qPrintable(error));
    QVERIFY(listener->listening());
    QCOMPARE(listener->grabbed().size(), size_t(1));
    server.kill();
    QTRY_VERIFY(!listener->listening());
    QVERIFY(log_text().contains(
        "[WARNING] modules.hotkeys: The connection to the X server was lost; global hotkeys stopped"));
    // Stopping and destroying must also work after the thread has ended by itself.
    listener->stop();
    listener.reset();
  }

  void unreachable_x_server_fails_the_start() {
    auto listener = platform::make_x11_hotkey_listener(
        {platform::GlobalHotkey{QStringLiteral("<ctrl>+h"), QStringLiteral("x"), QString(), [] {}}}, ":199", nullptr);
    // Making the listener does not connect yet; an unreachable server shows up only in start(),
    // which returns false and fills in the error.
    QVERIFY(listener);
    QString error;
    QVERIFY(!listener->start(&error));
    QCOMPARE(error, QString("cannot connect to the X server :199"));
    QVERIFY(!listener->listening());
  }
};

QTEST_MAIN(HotkeysTest)
#include "test_hotkeys.moc"
