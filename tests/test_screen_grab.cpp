// The screen grab: through the desktop's Screenshot portal in a Wayland
// session (a stand-in portal on the test environment's private session bus),
// a root-window grab otherwise.
#include "platform/screen_grab.h"
#include "support/portal_standin.h"
#include "support/temp_home.h"

#include <QGuiApplication>
#include <QImage>
#include <QJsonObject>
#include <QScreen>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <stdexcept>

using namespace lumora;

namespace {

// The grab's picture, or the text it failed with.
struct Outcome {
  QImage image;
  QString error;
};

Outcome grab_now() {
  Outcome out;
  try {
    out.image = platform::grab_screen(QGuiApplication::primaryScreen()).toImage();
  } catch (const std::exception& e) {
    out.error = QString::fromUtf8(e.what());
  }
  return out;
}

}  // namespace

class ScreenGrabTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<test::WaylandSession> wayland_;
  std::unique_ptr<test::PortalStandIn> portal_;

  void start_portal() {
    portal_ = std::make_unique<test::PortalStandIn>();
    QString error;
    QVERIFY2(portal_->start(&error), qPrintable(error));
  }

 private Q_SLOTS:
  void initTestCase() { QVERIFY2(test::in_test_env(), "run inside tests/support/test-env (scripts/test)"); }

  void cleanup() {
    portal_.reset();
    wayland_.reset();
  }

  void portal_answers_data() {
    QTest::addColumn<uint>("response");
    QTest::addColumn<QString>("error");
    QTest::newRow("picture") << 0u << QString();
    QTest::newRow("cancelled") << 1u << QStringLiteral("the screenshot was cancelled on the desktop");
    QTest::newRow("refused") << 2u << QStringLiteral("the desktop refused the screenshot (portal response 2)");
  }

  void portal_answers() {
    QFETCH(uint, response);
    QFETCH(QString, error);
    wayland_ = std::make_unique<test::WaylandSession>();
    start_portal();
    QVERIFY(portal_->set_screenshot_response(response));

    const Outcome out = grab_now();
    QCOMPARE(out.error, error);
    const QJsonArray calls = portal_->screenshots();
    QCOMPARE(calls.size(), 1);
    const QJsonObject options = calls.at(0).toObject().value("options").toObject();
    QCOMPARE(options.value("interactive"), QJsonValue(false));
    QVERIFY(!options.value("handle_token").toString().isEmpty());
    if (error.isEmpty()) {
      const QImage sent(calls.at(0).toObject().value("file").toString());
      QVERIFY(!sent.isNull());
      QCOMPARE(out.image.convertToFormat(QImage::Format_RGB32), sent.convertToFormat(QImage::Format_RGB32));
    } else {
      QVERIFY(out.image.isNull());
    }
  }

  // Each request gets a picture of its own, not the previous answer again.
  void requests_in_a_row_get_their_own_pictures() {
    wayland_ = std::make_unique<test::WaylandSession>();
    start_portal();
    const Outcome first = grab_now();
    const Outcome second = grab_now();
    QVERIFY2(first.error.isEmpty() && second.error.isEmpty(), qPrintable(first.error + second.error));
    QVERIFY(first.image != second.image);
    QCOMPARE(portal_->screenshots().size(), 2);
  }

  void without_a_portal_the_grab_fails() {
    wayland_ = std::make_unique<test::WaylandSession>();
    const Outcome out = grab_now();
    QVERIFY2(out.error.startsWith("the desktop's screenshot portal failed: "), qPrintable(out.error));
    QVERIFY(out.image.isNull());
  }

  // A request the desktop keeps open: a second grab meanwhile is refused, and
  // the first ends when the portal goes away instead of waiting on.
  void open_request_ends_when_the_portal_goes_away() {
    wayland_ = std::make_unique<test::WaylandSession>();
    start_portal();
    QVERIFY(portal_->set_screenshot_response(3));
    Outcome second;
    bool second_done = false;
    QTimer poll;
    connect(&poll, &QTimer::timeout, this, [&] {
      if (second_done) {
        if (portal_) portal_->stop();
        poll.stop();
        return;
      }
      // Waits until the first request has reached the desktop.
      if (portal_->screenshots().size() != 1) return;
      second = grab_now();
      second_done = true;
    });
    poll.start(50);
    const Outcome first = grab_now();
    QVERIFY(second_done);
    QCOMPARE(second.error, QStringLiteral("a screenshot is already being taken"));
    QCOMPARE(first.error, QStringLiteral("the desktop's portal went away"));
  }

  // Outside a Wayland session the root window is grabbed; the portal is not asked.
  void x11_session_grabs_the_root_window() {
    start_portal();
    const Outcome out = grab_now();
    QVERIFY2(out.error.isEmpty(), qPrintable(out.error));
    QCOMPARE(out.image.size(), QGuiApplication::primaryScreen()->size());
    QVERIFY(portal_->screenshots().isEmpty());
  }
};

QTEST_MAIN(ScreenGrabTest)
#include "test_screen_grab.moc"
