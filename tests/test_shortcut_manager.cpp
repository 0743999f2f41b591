// The in-app shortcut manager: canonical signatures of shortcut texts and of live key
// presses, and the application-wide filter on real widgets.
#include "modules/core/logging.h"
#include "modules/keyboard/shortcut_manager.h"
#include "platform/os.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>
#include <stdexcept>

using namespace lumora;

// Lets the enum serve as a test data column in event_signature_data(). The macro has to stand
// outside any namespace and before the first use of the type in a column.
Q_DECLARE_METATYPE(platform::Os)

class ShortcutManagerTest : public QObject {
  Q_OBJECT

 private:
  // Lives as long as the test object, so the tests share one app.log and look for a line in it
  // instead of comparing the whole text.
  QTemporaryDir log_dir_;
  std::unique_ptr<QWidget> window_;
  // Not owned here: the layout hands the edit to window_, and it is destroyed with that window.
  QLineEdit* edit_ = nullptr;
  // Created in init() and deleted by hand in cleanup().
  ShortcutManager* manager_ = nullptr;

  // Reads the file afresh on each call, so a check sees what the manager has just logged.
  QString log_text() const { return QString::fromUtf8(test::read_file(log_dir_.filePath("app.log"))); }

 private Q_SLOTS:
  // Runs once before the tests. If a check fails here, QtTest skips the test functions altogether.
  void initTestCase() {
    QVERIFY2(test::in_test_env(), "run inside tests/support/test-env (scripts/test)");
    QVERIFY(setup_logging(log_dir_.filePath("app.log")));
  }

  // Runs before each test function and each data row: a fresh window, a focused line edit holding
  // "abc" and a manager without bindings.
  void init() {
    window_ = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window_.get());
    edit_ = new QLineEdit(QStringLiteral("abc"));
    layout->addWidget(edit_);
    window_->show();
    window_->activateWindow();
    // A widget gets the keyboard focus only once its window is active, so the focus check below
    // depends on this wait.
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
    edit_->setFocus();
    // Several tests rely on the cursor standing at the start: a typed x gives "xabc", and an
    // unhandled Ctrl+K would cut the whole text.
    edit_->setCursorPosition(0);
    QTRY_COMPARE(QApplication::focusWidget(), edit_);
    manager_ = new ShortcutManager(qApp);
  }

  // The manager goes first, so its filter no longer sees the events of the window being torn down.
  // It was built on qApp, which outlives the test, so without the delete the old filters would
  // pile up.
  void cleanup() {
    delete manager_;
    window_.reset();
    platform::set_os_override(std::nullopt);
  }

  // The signature is lower case, with modifiers in the order ctrl, alt, shift, meta and one key at
  // the end. Aliases collapse into one name: Cmd, Command, Win, Windows and Super all become meta,
  // and Return becomes enter.
  void normalize_spec_data() {
    QTest::addColumn<QString>("spec");
    QTest::addColumn<QString>("signature");
    QTest::newRow("catalogue form") << "Ctrl+Shift+H"
                                    << "ctrl+shift+h";
    QTest::newRow("macOS send") << "Cmd+Return"
                                << "meta+enter";
    QTest::newRow("esc alias") << "Esc"
                               << "escape";
    QTest::newRow("escape as written") << "escape"
                                       << "escape";
    QTest::newRow("punctuation key") << "Ctrl+,"
                                     << "ctrl+,";
    QTest::newRow("modifiers reordered") << "shift+meta+alt+ctrl+x"
                                         << "ctrl+alt+shift+meta+x";
    // Ctrl and Control name the same modifier, which appears once in the signature.
    QTest::newRow("duplicate modifier") << "Ctrl+Control+K"
                                        << "ctrl+k";
    // A signature holds a single key, so of a and b only the later one, b, is kept.
    QTest::newRow("last key wins") << "ctrl+a+b"
                                   << "ctrl+b";
    QTest::newRow("blanks trimmed") << "  Ctrl +  Shift + Left "
                                    << "ctrl+shift+left";
    QTest::newRow("word modifiers") << "Control+Option+Del"
                                    << "ctrl+alt+delete";
    QTest::newRow("command page up") << "Command+PgUp"
                                     << "meta+pageup";
    QTest::newRow("win page down") << "Win+PgDn"
                                   << "meta+pagedown";
    QTest::newRow("super insert") << "Super+Ins"
                                  << "meta+insert";
    QTest::newRow("windows space") << "Windows+Spc"
                                   << "meta+space";
    QTest::newRow("opt function key") << "opt+F5"
                                      << "alt+f5";
    QTest::newRow("equals") << "Ctrl+="
                            << "ctrl+=";
    QTest::newRow("slash") << "Ctrl+/"
                           << "ctrl+/";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("blank") << "   "
                           << "";
    // The text is cut at each plus sign, so a plus cannot stand for a key. An empty signature
    // means the text is unusable.
    QTest::newRow("plus alone") << "+"
                                << "";
    QTest::newRow("key lost to the cut") << "Ctrl++"
                                         << "";
    QTest::newRow("no key") << "Ctrl+"
                            << "";
    // Modifiers without a key do not make a shortcut.
    QTest::newRow("modifiers only") << "Ctrl+Shift"
                                    << "";
  }

  void normalize_spec() {
    QFETCH(QString, spec);
    QFETCH(QString, signature);
    // Qualified because this test function has the same name and would hide the library function.
    QCOMPARE(lumora::normalize_spec(spec), signature);
  }

  // The expected texts follow the same form as in normalize_spec_data(), since a press matches a
  // binding only when both signatures are equal.
  void event_signature_data() {
    QTest::addColumn<platform::Os>("os");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("signature");
    const auto L = platform::Os::Linux;
    const auto M = platform::Os::MacOS;
    // Plain ints, so that combining them with | gives an int that fits the column, not a Qt flags
    // object.
    const int ctrl = Qt::ControlModifier, alt = Qt::AltModifier, shift = Qt::ShiftModifier, meta = Qt::MetaModifier;
    QTest::newRow("letter") << L << int(Qt::Key_H) << (ctrl | shift) << "ctrl+shift+h";
    QTest::newRow("return") << L << int(Qt::Key_Return) << ctrl << "ctrl+enter";
    // The keypad flag is dropped and keypad Enter shares its name with Return, so one binding
    // serves both keys.
    QTest::newRow("keypad enter") << L << int(Qt::Key_Enter) << (ctrl | int(Qt::KeypadModifier)) << "ctrl+enter";
    QTest::newRow("escape") << L << int(Qt::Key_Escape) << 0 << "escape";
    // Qt reports Shift+Tab as Backtab. Naming it tab, with Shift kept, makes it equal to the
    // written form Shift+Tab.
    QTest::newRow("backtab") << L << int(Qt::Key_Backtab) << shift << "shift+tab";
    QTest::newRow("comma") << L << int(Qt::Key_Comma) << ctrl << "ctrl+,";
    QTest::newRow("equal") << L << int(Qt::Key_Equal) << ctrl << "ctrl+=";
    QTest::newRow("minus") << L << int(Qt::Key_Minus) << ctrl << "ctrl+-";
    QTest::newRow("backquote") << L << int(Qt::Key_QuoteLeft) << 0 << "`";
    QTest::newRow("bracket") << L << int(Qt::Key_BracketLeft) << alt << "alt+[";
    // Shift stays in the signature even though the character ! already implies it.
    QTest::newRow("other ascii") << L << int(Qt::Key_Exclam) << shift << "shift+!";
    QTest::newRow("f5") << L << int(Qt::Key_F5) << alt << "alt+f5";
    QTest::newRow("f35") << L << int(Qt::Key_F35) << 0 << "f35";
    QTest::newRow("page up") << L << int(Qt::Key_PageUp) << 0 << "pageup";
    QTest::newRow("every modifier") << L << int(Qt::Key_K) << (ctrl | alt | shift | meta) << "ctrl+alt+shift+meta+k";
    QTest::newRow("meta on linux") << L << int(Qt::Key_L) << meta << "meta+l";
    // A modifier pressed alone has an empty signature, although its own flag may be set. The lock
    // keys below are treated alike.
    QTest::newRow("control alone") << L << int(Qt::Key_Control) << ctrl << "";
    QTest::newRow("alt gr alone") << L << int(Qt::Key_AltGr) << 0 << "";
    QTest::newRow("caps lock") << L << int(Qt::Key_CapsLock) << 0 << "";
    QTest::newRow("num lock") << L << int(Qt::Key_NumLock) << 0 << "";
    QTest::newRow("unnamed key") << L << int(Qt::Key_VolumeUp) << ctrl << "";
    // This key's code lies outside ASCII, and such a key gets no name.
    QTest::newRow("non-ascii key") << L << int(Qt::Key_Adiaeresis) << 0 << "";
    // On macOS Qt reports Command as ControlModifier and Control as MetaModifier. The signature
    // swaps them back, so Control plus Shift flags with L give "shift+meta+l".
    QTest::newRow("mac command") << M << int(Qt::Key_L) << (ctrl | shift) << "shift+meta+l";
    QTest::newRow("mac control") << M << int(Qt::Key_L) << (meta | shift) << "ctrl+shift+l";
    QTest::newRow("mac both") << M << int(Qt::Key_H) << (ctrl | meta) << "ctrl+meta+h";
    QTest::newRow("mac option") << M << int(Qt::Key_J) << alt << "alt+j";
  }

  void event_signature() {
    QFETCH(platform::Os, os);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, signature);
    // The same flags read differently per platform, so the override has to be in place before the
    // signature is taken.
    platform::set_os_override(os);
    // The event is only inspected, not sent: event_signature() is static and needs no manager or
    // widget.
    const QKeyEvent press(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers));
    QCOMPARE(ShortcutManager::event_signature(press), signature);
  }

  // The shortcut written with Cmd and the press of Command meet on macOS.
  void mac_spec_matches_command_press() {
    platform::set_os_override(platform::Os::MacOS);
    int runs = 0;
    manager_->bind(QStringLiteral("Cmd+Shift+L"), [&] { ++runs; });
    // The Control flag means Command here, so the press becomes "shift+meta+l", the same as the
    // bound text.
    QTest::keyClick(edit_, Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(runs, 1);
    // The Meta flag means the Control key here. The press becomes "ctrl+shift+l", which is not
    // bound, so the count stays at 1.
    QTest::keyClick(edit_, Qt::Key_L, Qt::MetaModifier | Qt::ShiftModifier);
    QCOMPARE(runs, 1);
  }

  void bound_press_is_consumed_and_others_pass() {
    int runs = 0;
    manager_->bind(QStringLiteral("Ctrl+K"), [&] { ++runs; });
    // Ctrl+K would cut the line edit's text from the cursor on.
    QTest::keyClick(edit_, Qt::Key_K, Qt::ControlModifier);
    QCOMPARE(runs, 1);
    QCOMPARE(edit_->text(), QString("abc"));
    // X is not bound, so the filter lets it through and the edit inserts it at the cursor.
    QTest::keyClick(edit_, Qt::Key_X);
    QCOMPARE(edit_->text(), QString("xabc"));
    QCOMPARE(runs, 1);
  }

  // Through the X server, as a user's key press arrives.
  void real_key_press_runs_the_action() {
    int runs = 0;
    manager_->bind(QStringLiteral("Ctrl+K"), [&] { ++runs; });
    QProcess xdotool;
    // The x is sent last as a marker: once it shows up in the edit, the earlier Ctrl+K has been
    // dealt with.
    xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+k"), QStringLiteral("x")});
    QVERIFY(xdotool.waitForFinished(10000));
    // The tool may exit before its key events reach the window, so this keeps the event loop
    // running until the text changes. A Ctrl+K that got through would have left only "x".
    QTRY_COMPARE(edit_->text(), QString("xabc"));
    QCOMPARE(runs, 1);
  }

  // The manager catches what an action throws and logs it. The press still counts as handled, or
  // Ctrl+K would cut the text.
  void failing_action_still_swallows_the_press() {
    manager_->bind(QStringLiteral("Ctrl+K"), [] { throw std::runtime_error("handler broke"); });
    QTest::keyClick(edit_, Qt::Key_K, Qt::ControlModifier);
    QCOMPARE(edit_->text(), QString("abc"));
    QVERIFY(log_text().contains("[ERROR] modules.shortcut_manager: Shortcut handler failed: handler broke"));
    // The filter goes on working.
    QTest::keyClick(edit_, Qt::Key_Y);
    QCOMPARE(edit_->text(), QString("yabc"));
  }

  void later_binding_replaces_and_clear_removes() {
    QStringList ran;
    manager_->bind(QStringLiteral("Esc"), [&] { ran << "first"; });
    // Both texts have the signature "escape", so this replaces the first binding instead of adding
    // another.
    manager_->bind(QStringLiteral("escape"), [&] { ran << "second"; });
    QTest::keyClick(edit_, Qt::Key_Escape);
    QCOMPARE(ran, QStringList{"second"});
    manager_->clear();
    // With the table empty the press passes on to the edit, and the list stays as it was.
    QTest::keyClick(edit_, Qt::Key_Escape);
    QCOMPARE(ran, QStringList{"second"});
  }

  void return_and_keypad_enter_both_match() {
    int runs = 0;
    manager_->bind(QStringLiteral("Ctrl+Return"), [&] { ++runs; });
    QTest::keyClick(edit_, Qt::Key_Return, Qt::ControlModifier);
    QTest::keyClick(edit_, Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
    QCOMPARE(runs, 2);
  }

  void shift_tab_arrives_as_backtab() {
    int runs = 0;
    manager_->bind(QStringLiteral("Shift+Tab"), [&] { ++runs; });
    QTest::keyClick(edit_, Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(runs, 1);
  }

  void auto_repeat_runs_each_time() {
    int runs = 0;
    manager_->bind(QStringLiteral("Ctrl+="), [&] { ++runs; });
    for (int i = 0; i < 3; ++i) {
      // Built by hand to set the auto-repeat flag: the first press is a fresh one, the next two
      // are repeats.
      QKeyEvent press(QEvent::KeyPress, Qt::Key_Equal, Qt::ControlModifier, QStringLiteral("="), i > 0);
      // Sent through the application, so that the application-wide filter sees it before the edit
      // does.
      QApplication::sendEvent(edit_, &press);
    }
    QCOMPARE(runs, 3);
  }

  // Ctrl+K is bound, so only the event type can make the filter refuse these. Qt may send a
  // ShortcutOverride ahead of the KeyPress for one stroke, and acting on both would run the action
  // twice. Calling eventFilter() directly exposes its return value.
  void releases_and_overrides_pass() {
    manager_->bind(QStringLiteral("Ctrl+K"), [] {});
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_K, Qt::ControlModifier);
    QKeyEvent override_event(QEvent::ShortcutOverride, Qt::Key_K, Qt::ControlModifier);
    QVERIFY(!manager_->eventFilter(edit_, &release));
    QVERIFY(!manager_->eventFilter(edit_, &override_event));
  }

  void unusable_specs_are_skipped_with_a_warning_data() {
    QTest::addColumn<QString>("spec");
    QTest::newRow("key lost to the cut") << "Ctrl++";
    QTest::newRow("no key") << "Ctrl+";
  }

  void unusable_specs_are_skipped_with_a_warning() {
    QFETCH(QString, spec);
    int runs = 0;
    // A text with an empty signature is not an error for the caller: bind() logs a warning and
    // stores nothing.
    manager_->bind(spec, [&] { ++runs; });
    // The warning quotes the text as written, and the closing quote tells "Ctrl+" from "Ctrl++".
    QVERIFY(log_text().contains("[WARNING] modules.shortcut_manager: Skipping invalid shortcut: '" + spec + "'\n"));
    QTest::keyClick(edit_, Qt::Key_Plus, Qt::ControlModifier);
    QCOMPARE(runs, 0);
  }

  // Dialogs get no exception: Esc runs the action and the dialog stays open.
  void escape_in_a_dialog_runs_the_action() {
    // A child of window_ that lives on the stack: it is destroyed at the end of this function,
    // before cleanup() deletes the window.
    QDialog dialog(window_.get());
    auto* field = new QLineEdit(&dialog);
    dialog.show();
    dialog.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    field->setFocus();
    int runs = 0;
    manager_->bind(QStringLiteral("Esc"), [&] { ++runs; });
    manager_->bind(QStringLiteral("Ctrl+K"), [&] { ++runs; });
    field->setText(QStringLiteral("typed"));
    field->setCursorPosition(0);
    // QDialog closes itself on an Esc that reaches it, so the dialog still being visible shows
    // that the press was consumed.
    QTest::keyClick(field, Qt::Key_Escape);
    QTest::keyClick(field, Qt::Key_K, Qt::ControlModifier);
    // Both bindings raise the same counter, one run each.
    QCOMPARE(runs, 2);
    QVERIFY(dialog.isVisible());
    QCOMPARE(field->text(), QString("typed"));
  }

  // An action may rebind everything, itself included.
  void action_that_rebinds() {
    int runs = 0;
    manager_->bind(QStringLiteral("Ctrl+K"), [&] {
      ++runs;
      // This empties the table that held the running action, which goes on to use its captures.
      // The manager therefore has to keep the callable alive until it returns.
      manager_->clear();
      manager_->bind(QStringLiteral("Ctrl+J"), [&] { runs += 10; });
    });
    QTest::keyClick(edit_, Qt::Key_K, Qt::ControlModifier);
    QTest::keyClick(edit_, Qt::Key_J, Qt::ControlModifier);
    // Ctrl+K adds 1 and Ctrl+J, bound during that run, adds 10.
    QCOMPARE(runs, 11);
  }
};

// Creates a QApplication, which the widgets and the application-wide filter need.
QTEST_MAIN(ShortcutManagerTest)
#include "test_shortcut_manager.moc"
