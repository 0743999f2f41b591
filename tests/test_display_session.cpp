// Which Qt platform Lumora asks for, from the session's environment.
#include "platform/display_session.h"

#include <QMap>
#include <QtTest>

using namespace lumora::platform;

// Feeds choose_display() a made-up environment for each row and checks three results: whether the
// session is Wayland, which platform is forced, and whether a note is given.
class TestDisplaySession : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void choice_data() {
    QTest::addColumn<QString>("wayland_display");
    QTest::addColumn<QString>("session_type");
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("qpa");
    QTest::addColumn<bool>("wayland");
    QTest::addColumn<QString>("forced");

    QTest::newRow("x11 session") << "" << "x11" << ":0" << "" << false << "";
    QTest::newRow("no session type, X only") << "" << "" << ":0" << "" << false << "";
    // With both Wayland and an X display available, xcb is forced; either Wayland sign alone is
    // enough, as the next rows show.
    QTest::newRow("wayland with xwayland") << "wayland-0" << "wayland" << ":0" << "" << true << "xcb";
    QTest::newRow("wayland by session type only") << "" << "wayland" << ":1" << "" << true << "xcb";
    QTest::newRow("wayland by display only") << "wayland-0" << "" << ":0" << "" << true << "xcb";
    QTest::newRow("session type in capitals") << "" << "Wayland" << ":0" << "" << true << "xcb";
    // Without DISPLAY there is no X server to use, so nothing is forced although the session is
    // Wayland.
    QTest::newRow("wayland without X") << "wayland-0" << "wayland" << "" << "" << true << "";
    // A QT_QPA_PLATFORM already set by the user wins, even when it names xcb itself.
    QTest::newRow("user chose wayland") << "wayland-0" << "wayland" << ":0" << "wayland" << true << "";
    QTest::newRow("user chose xcb") << "wayland-0" << "wayland" << ":0" << "xcb" << true << "";
    QTest::newRow("user's choice on x11 untouched") << "" << "x11" << ":0" << "offscreen" << false << "";
  }

  void choice() {
    QFETCH(QString, wayland_display);
    QFETCH(QString, session_type);
    QFETCH(QString, display);
    QFETCH(QString, qpa);
    QFETCH(bool, wayland);
    QFETCH(QString, forced);
    const QMap<QString, QString> env{{"WAYLAND_DISPLAY", wayland_display},
                                     {"XDG_SESSION_TYPE", session_type},
                                     {"DISPLAY", display},
                                     {"QT_QPA_PLATFORM", qpa}};
    // The lookup is passed in, so the real environment is neither read nor changed. It returns an
    // empty string for a missing name, making unset and empty the same here.
    const DisplayChoice c = choose_display([&env](const char* name) { return env.value(QString::fromLatin1(name)); });
    QCOMPARE(c.wayland_session, wayland);
    QCOMPARE(c.forced_platform, forced);
    // A Wayland session always says in the log what was chosen; X11 says nothing.
    QCOMPARE(c.note.isEmpty(), !wayland);
  }
};

QTEST_GUILESS_MAIN(TestDisplaySession)
#include "test_display_session.moc"
