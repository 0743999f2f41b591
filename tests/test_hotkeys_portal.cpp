// Global hotkeys in a Wayland session, through a stand-in of the desktop
// portal that speaks org.freedesktop.portal.GlobalShortcuts on the test
// environment's private session bus.
#include "modules/core/logging.h"
#include "modules/core/settings_store.h"
#include "modules/keyboard/hotkeys.h"
#include "support/hotkey_log.h"
#include "support/portal_standin.h"
#include "support/temp_home.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QJsonObject>
#include <QtTest>

#include <memory>

using namespace lumora;

class HotkeysPortalTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<test::TempHome> home_;
  std::unique_ptr<SettingsStore> settings_;
  std::unique_ptr<test::WaylandSession> wayland_;
  std::unique_ptr<test::PortalStandIn> portal_;
  std::unique_ptr<Hotkeys> hotkeys_;
  std::unique_ptr<test::HotkeyLog> log_;

  QString log_text() const { return QString::fromUtf8(test::read_file(home_->file("logs/app.log"))); }

  void start_portal(const QStringList& args = {}) {
    portal_ = std::make_unique<test::PortalStandIn>(args);
    QString error;
    QVERIFY2(portal_->start(&error), qPrintable(error));
  }

  // Starts the hotkeys and waits until the desktop has bound them.
  void start_bound() {
    hotkeys_->start();
    QTRY_VERIFY(log_text().contains("Global hotkey move_down bound by the desktop"));
  }

 private Q_SLOTS:
  void initTestCase() { QVERIFY2(test::in_test_env(), "run inside tests/support/test-env (scripts/test)"); }

  void init() {
    home_ = std::make_unique<test::TempHome>();
    QVERIFY(setup_logging(home_->file("logs/app.log")));
    settings_ = std::make_unique<SettingsStore>();
    wayland_ = std::make_unique<test::WaylandSession>();
    hotkeys_ = std::make_unique<Hotkeys>(*settings_);
    log_ = std::make_unique<test::HotkeyLog>(hotkeys_.get());
  }

  // hotkeys_ goes before portal_, so the portal is still on the bus when the session is closed,
  // and both go before the log file and the home directory they may still use.
  void cleanup() {
    log_.reset();
    hotkeys_.reset();
    portal_.reset();
    wayland_.reset();
    shutdown_logging();
    settings_.reset();
    home_.reset();
  }

  void binding_carries_every_global_row() {
    start_portal();
    start_bound();
    QVERIFY(hotkeys_->running());
    QVERIFY(log_text().contains("Global hotkeys started with the desktop's GlobalShortcuts portal"));
    const QJsonArray bound = portal_->shortcuts();
    const QStringList expected = {
        "toggle_listen|Toggle listening|CTRL+l",         "screenshot|Attach screenshot|CTRL+i",
        "toggle_window|Show / hide window|CTRL+SHIFT+h", "focus_app|Focus chat from anywhere|CTRL+ALT+j",
        "move_left|Move window left|CTRL+SHIFT+Left",    "move_right|Move window right|CTRL+SHIFT+Right",
        "move_up|Move window up|CTRL+SHIFT+Up",          "move_down|Move window down|CTRL+SHIFT+Down",
    };
    QStringList got;
    for (const QJsonValue& v : bound) {
      const QJsonObject o = v.toObject();
      // Each shortcut is folded into one text of id, description and trigger, so a single
      // comparison covers content, order and number. An added or missing row fails it, and quit,
      // which is no global row, must not appear.
      got << o["id"].toString() + "|" + o["description"].toString() + "|" + o["preferred_trigger"].toString();
    }
    QCOMPARE(got, expected);
    // What the desktop bound is written down, since the user may change it.
    QVERIFY(
        log_text().contains("[INFO] modules.hotkeys: Global hotkey toggle_window bound by the desktop to "
                            "CTRL+SHIFT+h"));
    QCOMPARE(portal_->open_sessions(), 1);
  }

  void activation_emits_the_rows_signal() {
    start_portal();
    start_bound();
    QVERIFY(portal_->activate("toggle_window"));
    // The unknown id is sent between two good ones. Signals from one sender arrive in order, so
    // once move_up is in the list the unknown one has been handled and has left nothing.
    QVERIFY(portal_->activate("unknown_action"));
    QVERIFY(portal_->activate("move_up"));
    QTRY_COMPARE(log_->names, (QStringList{"toggle_window", "move_up"}));
  }

  void changed_triggers_are_logged() {
    start_portal();
    start_bound();
    QVERIFY(portal_->change_trigger("focus_app", "LOGO+f"));
    QTRY_VERIFY(log_text().contains("Global hotkey focus_app changed by the desktop to LOGO+f"));
  }

  // Only the portal itself speaks for the session.
  void activation_from_another_peer_is_ignored() {
    start_portal();
    start_bound();
    const QStringList sessions = portal_->session_paths();
    // The forged signal below needs the real session path, and first() on an empty list would be
    // invalid.
    QCOMPARE(sessions.size(), 1);
    QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "lumora-test-spoofer");
    QVERIFY(other.isConnected());
    // Path, interface, member and session all match a real activation; only the sending connection
    // differs. Hotkeys therefore has to go by the sender to tell the two apart.
    QDBusMessage spoof = QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                                    "org.freedesktop.portal.GlobalShortcuts", "Activated");
    spoof << QVariant::fromValue(QDBusObjectPath(sessions.first())) << QString("toggle_window") << qulonglong(1)
          << QVariantMap();
    QVERIFY(other.send(spoof));
    // The real one, after it, is the only one that counts.
    QVERIFY(portal_->activate("screenshot"));
    // Had the first signal been accepted, the list would hold toggle_window as well and could not
    // equal screenshot alone.
    QTRY_COMPARE(log_->names, QStringList{"screenshot"});
    QDBusConnection::disconnectFromBus("lumora-test-spoofer");
  }

  void refusals_lead_to_not_available_data() {
    QTest::addColumn<QStringList>("args");  // {"none"}: no portal at all
    QTest::addColumn<QString>("reason");
    QTest::newRow("session refused") << QStringList{"--refuse-session"}
                                     << "the desktop refused the session (response 2)";
    QTest::newRow("binding refused") << QStringList{"--refuse-bind"} << "the desktop refused the hotkeys (response 2)";
    QTest::newRow("no such interface")
        << QStringList{"--no-global-shortcuts"}
        << "CreateSession failed: the stand-in portal has no org.freedesktop.portal.GlobalShortcuts.CreateSession";
    // Only the start of the message is given, because the rest is the bus's own error text.
    QTest::newRow("no portal") << QStringList{"none"} << "CreateSession failed: ";
  }

  void refusals_lead_to_not_available() {
    QFETCH(QStringList, args);
    QFETCH(QString, reason);
    // With "none" no portal is started and portal_ stays null, which is why the session count at
    // the end is checked only if there is one.
    if (args != QStringList{"none"}) start_portal(args);
    hotkeys_->start();
    // start() itself does not fail here; the refusal comes back later as the unavailable signal,
    // and running() turns false only then.
    QTRY_COMPARE(log_->names, QStringList{"unavailable"});
    QTRY_VERIFY(!hotkeys_->running());
    QVERIFY2(log_text().contains("[WARNING] modules.hotkeys: Global hotkeys disabled: " + reason),
             qPrintable(log_text()));
    // A session the desktop opened is not left behind.
    if (portal_) QTRY_COMPARE(portal_->open_sessions(), 0);
  }

  void stop_closes_the_session() {
    start_portal();
    start_bound();
    hotkeys_->stop();
    QVERIFY(!hotkeys_->running());
    // stop() ends the hotkeys at once, but the close request still has to reach the portal
    // process, so the count is polled.
    QTRY_COMPARE(portal_->open_sessions(), 0);
  }

  void reload_twice_leaves_one_session() {
    start_portal();
    start_bound();
    hotkeys_->reload();
    hotkeys_->reload();
    // Three starts happen in all, the first and one in each reload, and each earlier session has
    // to be closed for one to remain.
    QTRY_COMPARE(portal_->open_sessions(), 1);
    // The middle start is stopped before the desktop answers it.
    QTRY_COMPARE(log_text().count("Global hotkey move_down bound by the desktop"), 2);
    QVERIFY(portal_->activate("focus_app"));
    QVERIFY(portal_->activate("screenshot"));
    // A leftover session or listener would show here as a doubled name, such as focus_app twice.
    QTRY_COMPARE(log_->names, (QStringList{"focus_app", "screenshot"}));
  }

  void unreadable_spec_fails_before_asking_the_desktop() {
    start_portal();
    settings_->set(QStringLiteral("hotkey_toggle"), "Ctrl+Shift");
    hotkeys_->start();
    QVERIFY(!hotkeys_->running());
    QVERIFY(log_text().contains("Hotkeys.start failed: cannot read the hotkey '<ctrl>+<shift>': no key"));
    // Checked without waiting: the specs are read before any D-Bus call, so no session may have
    // been opened even for a moment.
    QCOMPARE(portal_->open_sessions(), 0);
  }
};

QTEST_MAIN(HotkeysPortalTest)
#include "test_hotkeys_portal.moc"
