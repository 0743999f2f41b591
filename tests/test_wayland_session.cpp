// The real program in a Wayland session of its own: weston's headless backend
// with XWayland, and the desktop portal's stand-in on the test environment's
// private session bus for global hotkeys and screenshots.
#include "modules/service/credentials.h"
#include "support/portal_standin.h"
#include "support/service_stub.h"
#include "support/temp_home.h"
#include "support/weston_session.h"

#include <QDir>
#include <QImage>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

using namespace lumora;

class WaylandSessionTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<test::ServiceStub> service_;
  std::unique_ptr<test::TempHome> home_;
  std::unique_ptr<test::WestonSession> weston_;
  std::unique_ptr<test::PortalStandIn> portal_;
  QProcess app_;

  QString log_text() const { return QString::fromUtf8(test::read_file(home_->file("logs/app.log"))); }
  QString temp_file(int n) const { return home_->file(QStringLiteral("temp/screenshot_%1.png").arg(n)); }

  QString xwininfo(const QStringList& args) const {
    QProcess q;
    q.setProcessEnvironment(weston_->environment());
    q.start(QStringLiteral("xwininfo"), args);
    q.waitForFinished(10000);
    return QString::fromUtf8(q.readAllStandardOutput());
  }

  // Whether the program's main window (its largest window) is mapped on the
  // session's X server.
  bool main_window_viewable() const {
    static const QRegularExpression row(QStringLiteral(R"((0x[0-9a-f]+) "Lumora": \("lumora" "Lumora"\)\s+(\d+)x(\d+))"));
    QString id;
    int largest = 0;
    auto it = row.globalMatch(xwininfo({QStringLiteral("-root"), QStringLiteral("-tree")}));
    while (it.hasNext()) {
      const QRegularExpressionMatch m = it.next();
      const int area = m.captured(2).toInt() * m.captured(3).toInt();
      if (area > largest) {
        largest = area;
        id = m.captured(1);
      }
    }
    return !id.isEmpty() &&
           xwininfo({QStringLiteral("-id"), id}).contains(QLatin1String("Map State: IsViewable"));
  }

  QStringList screenshots() const {
    return QDir(home_->file("temp")).entryList({QStringLiteral("screenshot_*")}, QDir::Files, QDir::Name);
  }

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY2(test::in_test_env(), "run inside tests/support/test-env (scripts/test)");
    service_ = test::start_service_for_app();
    QVERIFY(service_);
    home_ = std::make_unique<test::TempHome>();
    QVERIFY(save_credentials("ann", "token-abc"));
    weston_ = std::make_unique<test::WestonSession>();
    QString error;
    QVERIFY2(weston_->start(&error), qPrintable(error));
    portal_ = std::make_unique<test::PortalStandIn>();
    QVERIFY2(portal_->start(&error), qPrintable(error));

    QProcessEnvironment env = weston_->environment();
    env.insert(QStringLiteral("LUMORA_HOME"), home_->path());
    app_.setProcessEnvironment(env);
    app_.setWorkingDirectory(home_->path());
    app_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    app_.start(QStringLiteral(LUMORA_TEST_BINARY_DIR "/lumora"));
    QVERIFY(app_.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(log_text().contains("Global hotkey move_down bound by the desktop"), 20000);
  }

  void cleanupTestCase() {
    if (app_.state() != QProcess::NotRunning) {
      app_.terminate();
      if (!app_.waitForFinished(10000)) app_.kill();
    }
    portal_.reset();
    weston_.reset();
    home_.reset();
    service_.reset();
    clear_credentials();
  }

  void comes_up_on_the_x11_platform() {
    const QString log = log_text();
    QVERIFY2(log.contains("Wayland session; using the X11 platform through XWayland"), qPrintable(log));
    QVERIFY(log.contains("Global hotkeys started with the desktop's GlobalShortcuts portal"));
    QVERIFY(!log.contains("This Wayland desktop does not let Lumora"));
    QTRY_VERIFY(main_window_viewable());
  }

  // weston (Debian 12) places every X window itself and ignores the position
  // a client asks for, so what is checked here is what the program asks of
  // the desktop: the bar at the top centre of the 1920-pixel screen. Desktops
  // that honour the request (GNOME, KDE) then put it there.
  void control_bar_asks_for_the_top_centre() {
    static const QRegularExpression row(QStringLiteral(R"((0x[0-9a-f]+) "Lumora": \("lumora" "Lumora"\)\s+(\d+)x(\d+))"));
    static const QRegularExpression location(QStringLiteral(R"(user specified location: (-?\d+), (-?\d+))"));
    QString bar;
    int bar_width = 0;
    int lowest = 1 << 30;
    QTRY_VERIFY(main_window_viewable());
    auto it = row.globalMatch(xwininfo({QStringLiteral("-root"), QStringLiteral("-tree")}));
    while (it.hasNext()) {
      const QRegularExpressionMatch m = it.next();
      const int height = m.captured(3).toInt();
      if (height > 1 && height < lowest) {
        lowest = height;
        bar = m.captured(1);
        bar_width = m.captured(2).toInt();
      }
    }
    QVERIFY(!bar.isEmpty());
    QProcess xprop;
    xprop.setProcessEnvironment(weston_->environment());
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), bar, QStringLiteral("WM_NORMAL_HINTS")});
    QVERIFY(xprop.waitForFinished(10000));
    const QRegularExpressionMatch m = location.match(QString::fromUtf8(xprop.readAllStandardOutput()));
    QVERIFY(m.hasMatch());
    QCOMPARE(m.captured(1).toInt(), (1920 - bar_width) / 2);
    QCOMPARE(m.captured(2).toInt(), 24);
  }

  // Ctrl+Shift+H as the desktop reports it through the portal.
  void show_hide_hotkey_works_through_the_portal() {
    QTRY_VERIFY(main_window_viewable());
    QVERIFY(portal_->activate(QStringLiteral("toggle_window")));
    QTRY_VERIFY(!main_window_viewable());
    QVERIFY(portal_->activate(QStringLiteral("toggle_window")));
    QTRY_VERIFY(main_window_viewable());
  }

  void screenshot_lands_as_the_next_free_number() {
    QVERIFY(test::write_file(temp_file(1), "x"));
    QVERIFY(portal_->set_screenshot_response(0));
    const int before = portal_->screenshots().size();
    QVERIFY(portal_->activate(QStringLiteral("screenshot")));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(temp_file(2)), 20000);
    const QJsonArray calls = portal_->screenshots();
    QCOMPARE(calls.size(), before + 1);
    const QImage sent(calls.last().toObject().value("file").toString());
    QVERIFY(!sent.isNull());
    QTRY_COMPARE(QImage(temp_file(2), "PNG").convertToFormat(QImage::Format_RGB32),
                 sent.convertToFormat(QImage::Format_RGB32));
    QCOMPARE(test::read_file(temp_file(1)), QByteArray("x"));
  }

  void refused_request_shows_the_failure_toast() {
    QVERIFY(portal_->set_screenshot_response(2));
    const QStringList before = screenshots();
    QVERIFY(portal_->activate(QStringLiteral("screenshot")));
    QTRY_VERIFY_WITH_TIMEOUT(log_text().contains("Shown to the user: Screenshot failed: the desktop refused the "
                                                 "screenshot (portal response 2)"),
                             20000);
    QCOMPARE(screenshots(), before);
  }
};

QTEST_GUILESS_MAIN(WaylandSessionTest)
#include "test_wayland_session.moc"
