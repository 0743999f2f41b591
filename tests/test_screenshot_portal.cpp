// Attaching a screenshot in a Wayland session: the running window takes it
// through the desktop's Screenshot portal (a stand-in on the test
// environment's private session bus) and keeps the lowest free number.
#include "modules/chat/composer.h"
#include "modules/core/directory_setup.h"
#include "modules/service/api_client.h"
#include "modules/service/credentials.h"
#include "modules/window/main_window.h"
#include "support/portal_standin.h"
#include "support/service_stub.h"
#include "support/temp_home.h"
#include "support/ui_probe.h"

#include <QFile>
#include <QImage>
#include <QJsonObject>
#include <QToolButton>
#include <QtTest>

#include <memory>

using namespace lumora;

// Each test gets a fresh service, home, Wayland session, portal and window, so file numbers start
// free and the portal's list of calls starts empty. The tests compare what the portal sent with
// what the window stored, attached or reported.
class ScreenshotPortalTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<test::ServiceStub> service_;
  std::unique_ptr<test::TempHome> home_;
  std::unique_ptr<test::WaylandSession> wayland_;
  std::unique_ptr<test::PortalStandIn> portal_;
  std::unique_ptr<MainWindow> w_;

  QStringList failures() const {
    return test::toast_texts(w_->toasts()).filter(QStringLiteral("Screenshot failed"));
  }

 private Q_SLOTS:
  void initTestCase() { QVERIFY2(test::in_test_env(), "run inside tests/support/test-env (scripts/test)"); }

  void init() {
    service_ = test::start_service_for_app();
    QVERIFY(service_);
    home_ = std::make_unique<test::TempHome>();
    QVERIFY(save_credentials("ann", "token-abc"));
    wayland_ = std::make_unique<test::WaylandSession>();
    portal_ = std::make_unique<test::PortalStandIn>();
    QString error;
    QVERIFY2(portal_->start(&error), qPrintable(error));
    // Built last, so that the credentials, the service and the portal are in place when it starts
    // its session and binds its hotkeys.
    w_ = std::make_unique<MainWindow>();
    w_->show();
    QTRY_VERIFY(w_->client()->session_id().has_value());
    // The global hotkeys are bound through the same portal.
    QTRY_VERIFY(!portal_->shortcuts().isEmpty());
  }

  void cleanup() {
    // The window goes first, while the service and portal it talks to still exist.
    w_.reset();
    portal_.reset();
    wayland_.reset();
    home_.reset();
    service_.reset();
    clear_credentials();
  }

  void lands_as_the_next_free_number_data() {
    QTest::addColumn<bool>("by_hotkey");
    QTest::newRow("camera button") << false;
    QTest::newRow("global hotkey") << true;
  }

  void lands_as_the_next_free_number() {
    QFETCH(bool, by_hotkey);
    // Takes number 1 with a byte that is no picture, so the grab must land on 2, and an overwrite
    // would show.
    QVERIFY(test::write_file(get_screenshot_path(1), "x"));
    if (by_hotkey) {
      QVERIFY(portal_->activate(QStringLiteral("screenshot")));
    } else {
      w_->composer()->btn_screenshot()->click();
    }
    // Polled, because a hotkey activation reaches the window over the session bus.
    QTRY_COMPARE(w_->composer()->attachments(), QStringList{get_screenshot_path(2)});
    const QJsonArray calls = portal_->screenshots();
    QCOMPARE(calls.size(), 1);
    const QImage sent(calls.at(0).toObject().value("file").toString());
    // Naming the format makes the load fail unless the file really is a PNG. Both pictures are
    // then converted to RGB32, so that only the pixels count and not how they are stored.
    const QImage kept(get_screenshot_path(2), "PNG");
    QVERIFY(!sent.isNull());
    QCOMPARE(kept.convertToFormat(QImage::Format_RGB32), sent.convertToFormat(QImage::Format_RGB32));
    QCOMPARE(test::read_file(get_screenshot_path(1)), QByteArray("x"));
    QVERIFY(failures().isEmpty());

    // After number 1 is gone, the next one takes its place.
    QFile::remove(get_screenshot_path(1));
    // Number 2 is still there, so this tells the lowest free number, 1, from the one after the
    // highest, 3.
    const auto next = w_->capture_screenshot();
    QVERIFY(next.has_value());
    QCOMPARE(*next, get_screenshot_path(1));
  }

  void refusal_shows_the_failure_toast_data() {
    QTest::addColumn<uint>("response");
    QTest::addColumn<QString>("toast");
    QTest::newRow("cancelled") << 1u
                               << QStringLiteral("Screenshot failed: the screenshot was cancelled on the desktop");
    QTest::newRow("refused") << 2u
                             << QStringLiteral(
                                    "Screenshot failed: the desktop refused the screenshot (portal response 2)");
  }

  void refusal_shows_the_failure_toast() {
    QFETCH(uint, response);
    QFETCH(QString, toast);
    QVERIFY(portal_->set_screenshot_response(response));
    w_->attach_screenshot();
    // Compared without waiting: the toast must be up by the time attach_screenshot returns.
    QCOMPARE(failures(), QStringList{toast});
    QVERIFY(w_->composer()->attachments().isEmpty());
    // A failed grab leaves no file behind, so number 1 stays free for the next one.
    QVERIFY(!QFile::exists(get_screenshot_path(1)));
    // The portal was asked once; a refusal is not followed by another try.
    QCOMPARE(portal_->screenshots().size(), 1);
  }
};

QTEST_MAIN(ScreenshotPortalTest)
#include "test_screenshot_portal.moc"
