// The main window's keyboard: in-app shortcuts through the shortcut manager,
// global hotkeys pressed while another application has the focus, typing that
// lands in the composer, and the hotkeys over the desktop portal.
#include "modules/chat/chat_view.h"
#include "modules/chat/composer.h"
#include "modules/core/logging.h"
#include "modules/core/settings_store.h"
#include "modules/audio/transcriber.h"
#include "modules/look/toast.h"
#include "modules/service/credentials.h"
#include "modules/window/control_bar.h"
#include "modules/keyboard/hotkeys.h"
#include "modules/window/main_window.h"
#include "support/portal_standin.h"
#include "support/service_stub.h"
#include "support/temp_home.h"
#include "support/ui_probe.h"
#include "support/x11_keys.h"

#include <QLabel>
#include <QtTest>

#include <memory>

using namespace lumora;

namespace {

// X modifier mask bits in the form a key grab takes; CTRL | SHIFT gives 0x05.
constexpr std::uint16_t SHIFT = 0x01, CTRL = 0x04;
// Compared with the toast's text as it stands, so any change to the app's wording has to be made
// here too.
const QString NOTICE = QStringLiteral("Global hotkeys are not available on this desktop; in-app shortcuts still work.");

}  // namespace

// Each test gets its own service stub, home directory and log file, made in init() and dropped in
// cleanup(). Keys are sent with xdotool and so travel through the X server, which lets them reach
// a grab while another client has the focus. Their effects arrive later through the event loop,
// hence the QTRY_ checks.
class MainWindowKeyboardTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<test::ServiceStub> service_;
  std::unique_ptr<test::TempHome> home_;

  // Reads the file afresh on each call, so a QTRY_ check sees lines written while it waits.
  QString log_text() const { return QString::fromUtf8(test::read_file(home_->file("logs/app.log"))); }

  std::unique_ptr<MainWindow> make_window() {
    auto w = std::make_unique<MainWindow>();
    w->show();
    w->activateWindow();
    // On failure QVERIFY runs a bare return, which does not compile in a function that returns a
    // value, so it sits in a void lambda. A failure is recorded, but the caller still gets the
    // window.
    [&] { QVERIFY(QTest::qWaitForWindowActive(w.get())); }();
    return w;
  }

  void add_bubble(MainWindow* w) { w->chat()->add_bubble(QStringLiteral("Lumora"), QStringLiteral("An answer.")); }

 private Q_SLOTS:
  void initTestCase() { QVERIFY2(test::in_test_env(), "run inside tests/support/test-env (scripts/test)"); }

  void init() {
    service_ = test::start_service_for_app();
    QVERIFY(service_);
    home_ = std::make_unique<test::TempHome>();
    QVERIFY(setup_logging(home_->file("logs/app.log")));
    QVERIFY(save_credentials("ann", "token-abc"));
  }

  void cleanup() {
    // Logging ends first because its file lives inside the home that the next line removes.
    shutdown_logging();
    home_.reset();
    service_.reset();
    clear_credentials();
  }

  void in_app_shortcuts_reach_their_operations() {
    auto w = make_window();
    add_bubble(w.get());
    // With the focus in the text edit, a combination that leaked past its shortcut would show up
    // as text there.
    w->composer()->text_edit()->setFocus();
    QVERIFY(test::xdotool({"key", "ctrl+k"}));
    QTRY_VERIFY(w->chat()->bubbles().isEmpty());
    QVERIFY(test::xdotool({"key", "ctrl+equal"}));
    QTRY_COMPARE(w->settings()->get_double("ui_opacity"), 0.97);
    // The combination goes no further than its operation.
    QCOMPARE(w->composer()->text_edit()->toPlainText(), QString());
  }

  void changed_shortcuts_are_bound_again_after_saving() {
    auto w = make_window();
    // The log must hold the first start before it is counted, or the check for exactly one start
    // could run too early.
    QTRY_VERIFY(log_text().contains("Global hotkeys started"));
    // The session's own greeting comes first, so that it is not counted below.
    QTRY_VERIFY(w->connection_label()->text().startsWith("Session active"));
    Q_EMIT w->control_bar()->settings_requested();
    w->on_settings_saved();
    // Nothing changed: nothing is started again.
    QCOMPARE(log_text().count("Global hotkeys started"), 1);

    // One in-app and one global shortcut change between the request and the save. Together they
    // cause a single restart, so the count goes from 1 to 2, and the line must be in the log when
    // on_settings_saved() returns.
    Q_EMIT w->control_bar()->settings_requested();
    w->settings()->set("hotkey_clear_chat", "Ctrl+J");
    w->settings()->set("hotkey_toggle", "Ctrl+Shift+Y");
    w->on_settings_saved();
    QCOMPARE(log_text().count("Global hotkeys started"), 2);

    // The old global combination is free, the new one held.
    {
      // X lets one client hold a given grab, so a second client's success shows that the
      // combination is free and its failure that the app holds it. The block ends this client
      // before any keys are pressed.
      test::XClient other;
      QVERIFY(other.grab('h', CTRL | SHIFT));
      QVERIFY(!other.grab('y', CTRL | SHIFT));
    }
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    add_bubble(w.get());
    // Taken after add_bubble(), so it is at least 1 and a Ctrl+K that still cleared the chat would
    // change it.
    const auto bubbles = w->chat()->bubbles().size();
    // Keys reach the window in order: once the opacity has risen, Ctrl+K has been seen.
    QVERIFY(test::xdotool({"key", "ctrl+k", "ctrl+equal"}));
    QTRY_COMPARE(w->settings()->get_double("ui_opacity"), 0.97);
    QCOMPARE(w->chat()->bubbles().size(), bubbles);
    QVERIFY(test::xdotool({"key", "ctrl+j"}));
    QTRY_VERIFY(w->chat()->bubbles().isEmpty());
    QVERIFY(test::xdotool({"key", "ctrl+shift+y"}));
    QTRY_VERIFY(!w->isVisible());
  }

  void show_and_hide_from_another_application() {
    auto w = make_window();
    test::FocusHolder other;
    QString error;
    QVERIFY2(other.start(&error), qPrintable(error));
    // Without this wait the keys could arrive while the window still has the focus, and would say
    // nothing about global hotkeys.
    QTRY_VERIFY(!w->isActiveWindow());
    QVERIFY(test::xdotool({"key", "ctrl+shift+h"}));
    QTRY_VERIFY(!w->isVisible());
    QVERIFY(!w->control_bar()->isVisible());
    QVERIFY(test::xdotool({"key", "ctrl+shift+h"}));
    QTRY_VERIFY(w->isVisible());
    QVERIFY(w->control_bar()->isVisible());
  }

  void listening_from_another_application() {
    auto w = make_window();
    QTRY_VERIFY(w->connection_label()->text().startsWith("Session active"));
    test::FocusHolder other;
    QString error;
    QVERIFY2(other.start(&error), qPrintable(error));
    QVERIFY(test::xdotool({"key", "ctrl+l"}));
    QTRY_VERIFY(w->transcriber()->is_running());
    // When listening starts, the control bar must already agree once the transcriber runs; when it
    // stops, the bar has its own wait and may follow later.
    QVERIFY(w->control_bar()->recording());
    QVERIFY(test::xdotool({"key", "ctrl+l"}));
    QTRY_VERIFY(!w->transcriber()->is_running());
    QTRY_VERIFY(!w->control_bar()->recording());
  }

  void typing_after_a_click_on_the_chat_lands_in_the_composer() {
    auto w = make_window();
    add_bubble(w.get());
    // xdotool moves the pointer in screen coordinates, so the viewport's centre is mapped to them.
    const QPoint centre = w->chat()->viewport()->mapToGlobal(w->chat()->viewport()->rect().center());
    QVERIFY(test::xdotool({"mousemove", "--sync", QString::number(centre.x()), QString::number(centre.y()),
                           "click", "1"}));
    QVERIFY(test::xdotool({"type", "--delay", "20", "Hello, Lumora"}));
    QTRY_COMPARE(w->composer()->text_edit()->toPlainText(), QString("Hello, Lumora"));
  }

  void quitting_releases_the_hotkeys() {
    auto w = make_window();
    QVERIFY(w->hotkeys()->running());
    {
      test::XClient other;
      // The refused grab shows that the app holds the combination; without it the successful grab
      // after on_quit() would prove nothing.
      QVERIFY(!other.grab('h', CTRL | SHIFT));
    }
    w->on_quit();
    QVERIFY(!w->hotkeys()->running());
    test::XClient other;
    QVERIFY(other.grab('h', CTRL | SHIFT));
  }

  void portal_activation_reaches_the_window() {
    // Session and portal stand before the window is made because the hotkeys start with it. As
    // locals they also outlive it, since destruction runs in reverse order.
    test::WaylandSession wayland;
    test::PortalStandIn portal;
    QString error;
    QVERIFY2(portal.start(&error), qPrintable(error));
    auto w = make_window();
    // The shortcuts are registered asynchronously, and an activation by id needs them to be there
    // first.
    QTRY_COMPARE(portal.shortcuts().size(), 8);
    QVERIFY(portal.activate("toggle_window"));
    QTRY_VERIFY(!w->isVisible());
    QVERIFY(portal.activate("toggle_window"));
    QTRY_VERIFY(w->isVisible());
  }

  void refused_portal_is_told_once() {
    test::WaylandSession wayland;
    test::PortalStandIn portal({"--refuse-session"});
    QString error;
    QVERIFY2(portal.start(&error), qPrintable(error));
    auto w = make_window();
    QTRY_VERIFY(test::toast_texts(w->toasts()).contains(NOTICE));
    QTRY_VERIFY(!w->hotkeys()->running());
    // A second refusal after a settings save tells nothing new.
    w->on_settings_saved();
    // Unlike a running set of hotkeys, a refused one is tried again by an unchanged save, so the
    // log holds one refusal from the start and one from the save.
    QTRY_COMPARE(log_text().count("Global hotkeys disabled: the desktop refused the session"), 2);
    // Gives a toast queued by the second refusal the chance to appear before the notices are
    // counted.
    QCoreApplication::processEvents();
    QCOMPARE(test::toast_texts(w->toasts()).count(NOTICE), 1);
  }
};

QTEST_MAIN(MainWindowKeyboardTest)
#include "test_main_window_keyboard.moc"
