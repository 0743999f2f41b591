// Window dragging against a real X server and window manager (tests/support/test-env).
#include "modules/look/window_chrome.h"
#include "support/temp_home.h"
#include "support/ui_probe.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

using namespace lumora;

namespace {

// Counts the presses that reach the window itself; installed after the drag
// filter, so it sees them first.
class PressCounter : public QObject {
 public:
  explicit PressCounter(QWidget* window) : window_(window) { window->installEventFilter(this); }
  int presses = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ && event->type() == QEvent::MouseButtonPress) ++presses;
    return false;
  }

 private:
  QWidget* window_;
};

bool xdotool(const QStringList& args) { return QProcess::execute(QStringLiteral("xdotool"), args) == 0; }

QStringList arg_list(std::initializer_list<QString> items) { return QStringList(items); }

// Moves the pointer in small steps with the button held, then releases it.
// The window manager takes the pointer only after it has read the move
// request the press caused, and nothing tells another client when it has; the
// first step waits a moment so a busy window manager does not miss it.
QStringList drag_steps(int steps, int dx, int dy) {
  QStringList args{QStringLiteral("sleep"), QStringLiteral("0.3")};
  for (int i = 0; i < steps; ++i) {
    args << QStringLiteral("mousemove_relative") << QStringLiteral("--") << QString::number(dx) << QString::number(dy)
         << QStringLiteral("sleep") << QStringLiteral("0.05");
  }
  args << QStringLiteral("mouseup") << QStringLiteral("1");
  return args;
}

}  // namespace

class TestWindowChromeDrag : public QObject {
  Q_OBJECT

  // A frameless window at a known place, shown and mapped by the window manager.
  void show_window(QWidget& w, const QPoint& at) {
    w.setWindowFlag(Qt::FramelessWindowHint);
    w.resize(320, 200);
    w.move(at);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTRY_VERIFY(test::managed_by_window_manager(&w));
    QTRY_COMPARE(w.pos(), at);
  }

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY2(test::in_test_env(), "run inside tests/support/test-env (X server with openbox)");
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QVERIFY2(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("version")}) == 0, "xdotool is missing");
  }

  void press_on_background_moves_the_window() {
    QWidget w;
    auto* button = new QPushButton(QStringLiteral("Button"), &w);
    button->setGeometry(20, 20, 100, 40);
    install_window_drag(&w);
    PressCounter counter(&w);
    show_window(w, QPoint(200, 200));
    const QPoint start = w.pos();

    const QPoint grab = w.mapToGlobal(QPoint(250, 150));
    QVERIFY(xdotool(arg_list({"mousemove", QString::number(grab.x()), QString::number(grab.y()), "mousedown", "1"})));
    QTRY_COMPARE(counter.presses, 1);

    QProcess drag;
    drag.start(QStringLiteral("xdotool"), drag_steps(6, 10, 5));
    QTRY_COMPARE_WITH_TIMEOUT(w.pos(), start + QPoint(60, 30), 10000);
    QTRY_COMPARE(drag.state(), QProcess::NotRunning);
    QCOMPARE(drag.exitCode(), 0);
  }

  void press_on_a_child_keeps_working() {
    QWidget w;
    auto* button = new QPushButton(QStringLiteral("Button"), &w);
    button->setGeometry(20, 20, 120, 60);
    auto* edit = new QLineEdit(&w);
    edit->setGeometry(20, 100, 200, 30);
    install_window_drag(&w);
    PressCounter counter(&w);
    show_window(w, QPoint(600, 300));
    const QPoint start = w.pos();
    QSignalSpy clicked(button, &QPushButton::clicked);

    const QPoint at = button->mapToGlobal(QPoint(30, 20));
    QVERIFY(xdotool(arg_list({"mousemove", QString::number(at.x()), QString::number(at.y()), "mousedown", "1"})));
    QTRY_VERIFY(button->isDown());
    QProcess drag;
    drag.start(QStringLiteral("xdotool"), drag_steps(3, 5, 3));
    QTRY_COMPARE_WITH_TIMEOUT(clicked.count(), 1, 10000);
    QTRY_COMPARE(drag.state(), QProcess::NotRunning);
    // A system move would have taken the release away from the button and carried the window.
    QCOMPARE(w.pos(), start);
    QCOMPARE(counter.presses, 0);

    const QPoint field = edit->mapToGlobal(QPoint(20, 15));
    QVERIFY(xdotool(arg_list({"mousemove", QString::number(field.x()), QString::number(field.y()), "click", "1"})));
    QTRY_VERIFY(edit->hasFocus());
    QVERIFY(xdotool(arg_list({"type", "--delay", "20", "abc"})));
    QTRY_COMPARE(edit->text(), QStringLiteral("abc"));
    QCOMPARE(w.pos(), start);
    QCOMPARE(counter.presses, 0);
  }

  void other_buttons_reach_the_window() {
    QWidget w;
    install_window_drag(&w);
    PressCounter counter(&w);
    show_window(w, QPoint(300, 600));
    const QPoint start = w.pos();
    const QPoint at = w.mapToGlobal(QPoint(200, 100));
    QVERIFY(xdotool(arg_list({"mousemove", QString::number(at.x()), QString::number(at.y()), "mousedown", "3"})));
    QTRY_COMPARE(counter.presses, 1);
    QVERIFY(xdotool(arg_list({"mousemove_relative", "--", "30", "30", "mouseup", "3"})));
    QTRY_VERIFY(QGuiApplication::mouseButtons() == Qt::NoButton);
    QCOMPARE(w.pos(), start);
  }
};

QTEST_MAIN(TestWindowChromeDrag)
#include "test_window_chrome_drag.moc"
