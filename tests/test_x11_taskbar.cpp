// Windows kept out of the taskbar on X11 through XWayland: no tool windows,
// but windows that ask the window manager to skip the taskbar and pager,
// checked on the test environment's X server and window manager with the
// session marked as Wayland.
#include "modules/look/window_chrome.h"
#include "platform/x11_window.h"

#include <QApplication>
#include <QDialog>
#include <QProcess>
#include <QWidget>
#include <QtTest>

using namespace lumora;

class X11TaskbarTest : public QObject {
  Q_OBJECT

  static QString xprop(const QWidget& w, const char* property) {
    QProcess q;
    q.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(w.winId()), QString::fromLatin1(property)});
    q.waitForFinished(10000);
    return QString::fromUtf8(q.readAllStandardOutput());
  }

 private Q_SLOTS:
  void initTestCase() {
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QVERIFY(!platform::x11_through_xwayland());
  }

  void xwayland_windows_ask_to_skip_the_taskbar() {
    qputenv("XDG_SESSION_TYPE", "wayland");
    QVERIFY(platform::x11_through_xwayland());
    QWidget w(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    w.resize(200, 40);
    hide_from_taskbar(&w);
    hide_from_taskbar(&w);
    QVERIFY(!w.windowFlags().testFlag(Qt::Tool));
    for (int round = 0; round < 2; ++round) {
      w.show();
      QVERIFY(QTest::qWaitForWindowExposed(&w));
      const QString state = xprop(w, "_NET_WM_STATE");
      // Qt's own state (stay on top) is kept beside the two asked for.
      for (const char* atom : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_ABOVE"}) {
        QVERIFY2(state.contains(QLatin1String(atom)), qPrintable(state));
      }
      QCOMPARE(state.count(QLatin1String("_NET_WM_STATE_SKIP_TASKBAR")), 1);
      // The window manager may drop the states when the window is withdrawn;
      // showing it again asks again.
      w.hide();
    }
    qunsetenv("XDG_SESSION_TYPE");
  }

  void x11_windows_stay_tool_windows() {
    qunsetenv("XDG_SESSION_TYPE");
    qunsetenv("WAYLAND_DISPLAY");
    QWidget w;
    hide_from_taskbar(&w);
    QVERIFY(w.windowFlags().testFlag(Qt::Tool));
  }

  void unknown_window_is_refused() { QVERIFY(!platform::skip_taskbar_x11(0)); }

  // Stay-on-top switched off and on again on a shown window: the same native
  // window all along, still shown, its dialog still tied to it, and the window
  // manager's "above" state following.
  void stays_on_top_changes_keep_the_native_window() {
    qunsetenv("XDG_SESSION_TYPE");
    QWidget w(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    w.resize(300, 200);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QDialog dialog(&w);
    dialog.resize(120, 80);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const WId id = w.winId();
    const auto transient_for = [&] { return xprop(dialog, "WM_TRANSIENT_FOR"); };
    QVERIFY2(transient_for().contains(QString::number(id, 16)), qPrintable(transient_for()));
    QTRY_VERIFY(xprop(w, "_NET_WM_STATE").contains(QLatin1String("_NET_WM_STATE_ABOVE")));

    QVERIFY(set_stays_on_top(&w, false));
    QVERIFY(!set_stays_on_top(&w, false));
    QCOMPARE(w.winId(), id);
    QVERIFY(w.isVisible());
    QVERIFY(!w.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QTRY_VERIFY(!xprop(w, "_NET_WM_STATE").contains(QLatin1String("_NET_WM_STATE_ABOVE")));
    QVERIFY2(transient_for().contains(QString::number(id, 16)), qPrintable(transient_for()));

    QVERIFY(set_stays_on_top(&w, true));
    QCOMPARE(w.winId(), id);
    QVERIFY(w.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QTRY_VERIFY(xprop(w, "_NET_WM_STATE").contains(QLatin1String("_NET_WM_STATE_ABOVE")));

    // A window not made yet takes the flag for its first show.
    QWidget later(nullptr, Qt::FramelessWindowHint);
    QVERIFY(set_stays_on_top(&later, true));
    QVERIFY(later.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(!later.isVisible());
  }
};

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "xcb");
  qunsetenv("WAYLAND_DISPLAY");
  qunsetenv("XDG_SESSION_TYPE");
  QApplication app(argc, argv);
  X11TaskbarTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "test_x11_taskbar.moc"
