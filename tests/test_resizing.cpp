// Edge resizing against a real X server with openbox (tests/support/test-env):
// the pointer is moved and pressed with xdotool.
#include "modules/look/resizing.h"
#include "support/temp_home.h"
#include "support/ui_probe.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QProcess>
#include <QtTest>

using namespace lumora;

namespace {

bool xdotool(const QStringList& args) { return QProcess::execute(QStringLiteral("xdotool"), args) == 0; }

bool move_pointer(const QPoint& global) {
  return xdotool({QStringLiteral("mousemove"), QString::number(global.x()), QString::number(global.y())});
}

// The pointer moves by (dx, dy) in small steps with the left button held, then
// the button is released; it runs beside the event loop, which must keep turning.
QStringList drag_steps(int steps, int dx, int dy) {
  QStringList args;
  for (int i = 0; i < steps; ++i) {
    args << QStringLiteral("mousemove_relative") << QStringLiteral("--") << QString::number(dx) << QString::number(dy)
         << QStringLiteral("sleep") << QStringLiteral("0.05");
  }
  args << QStringLiteral("mouseup") << QStringLiteral("1");
  return args;
}

// Counts the presses the program receives, whoever takes them afterwards:
// installed on the application after the resize filter, it sees them first.
class PressCounter : public QObject {
 public:
  PressCounter() { qApp->installEventFilter(this); }
  int presses = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonPress && watched->isWindowType()) ++presses;
    return false;
  }
};

std::optional<Qt::CursorShape> override_shape() {
  const QCursor* c = QGuiApplication::overrideCursor();
  if (!c) return std::nullopt;
  return c->shape();
}

// A frameless window that takes part in edge resizing the way the main window
// does: an overlay on top and a child covering the whole client area.
class HoverWindow : public QWidget, public ResizeHoverHost {
  Q_OBJECT
 public:
  HoverWindow() {
    setWindowFlag(Qt::FramelessWindowHint);
    child = new QWidget(this);
    child->installEventFilter(this);
    overlay = new ResizeHighlight(this);
    filter = new ResizeFilter(this);
  }

  void set_resize_hover(int edges) override {
    seen << edges;
    overlay->set_edges(edges);
  }

  QList<int> seen;
  QWidget* child = nullptr;
  ResizeHighlight* overlay = nullptr;
  ResizeFilter* filter = nullptr;
  QList<Qt::MouseButton> child_presses;

 protected:
  void resizeEvent(QResizeEvent*) override {
    child->setGeometry(rect());
    overlay->setGeometry(rect());
    overlay->raise();
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == child && event->type() == QEvent::MouseButtonPress) {
      child_presses << static_cast<QMouseEvent*>(event)->button();
    }
    return false;
  }
};

}  // namespace

class ResizingTest : public QObject {
  Q_OBJECT

  void show_at(QWidget& w, const QPoint& at, const QSize& size) {
    w.resize(size);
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
    QVERIFY2(xdotool({QStringLiteral("version")}), "xdotool is missing");
  }

  void init() { QVERIFY(move_pointer(QPoint(1900, 1060))); }

  void edges_at_data() {
    QTest::addColumn<QPoint>("pos");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("edges");
    const QSize w(620, 760);
    QTest::newRow("left bound") << QPoint(6, 300) << w << LEFT;
    QTest::newRow("just inside") << QPoint(7, 300) << w << 0;
    QTest::newRow("right bound") << QPoint(614, 300) << w << RIGHT;
    QTest::newRow("before right") << QPoint(613, 300) << w << 0;
    QTest::newRow("top") << QPoint(300, 0) << w << TOP;
    QTest::newRow("bottom") << QPoint(300, 754) << w << BOTTOM;
    QTest::newRow("top-left") << QPoint(3, 6) << w << (LEFT | TOP);
    QTest::newRow("bottom-right") << QPoint(619, 759) << w << (RIGHT | BOTTOM);
    QTest::newRow("top-right") << QPoint(616, 2) << w << (RIGHT | TOP);
    QTest::newRow("bottom-left") << QPoint(0, 758) << w << (LEFT | BOTTOM);
    QTest::newRow("tiny: left and top win") << QPoint(5, 5) << QSize(10, 10) << (LEFT | TOP);
  }

  void edges_at() {
    QFETCH(QPoint, pos);
    QFETCH(QSize, size);
    QFETCH(int, edges);
    QCOMPARE(lumora::edges_at(pos, size.width(), size.height()), edges);
  }

  void cursor_for_data() {
    QTest::addColumn<int>("edges");
    QTest::addColumn<int>("shape");  // -1: none
    QTest::newRow("none") << 0 << -1;
    QTest::newRow("left") << LEFT << int(Qt::SizeHorCursor);
    QTest::newRow("right") << RIGHT << int(Qt::SizeHorCursor);
    QTest::newRow("top") << TOP << int(Qt::SizeVerCursor);
    QTest::newRow("bottom") << BOTTOM << int(Qt::SizeVerCursor);
    QTest::newRow("left+top") << (LEFT | TOP) << int(Qt::SizeFDiagCursor);
    QTest::newRow("right+bottom") << (RIGHT | BOTTOM) << int(Qt::SizeFDiagCursor);
    QTest::newRow("right+top") << (RIGHT | TOP) << int(Qt::SizeBDiagCursor);
    QTest::newRow("left+bottom") << (LEFT | BOTTOM) << int(Qt::SizeBDiagCursor);
    QTest::newRow("left+right") << (LEFT | RIGHT) << int(Qt::SizeHorCursor);
    QTest::newRow("top+bottom") << (TOP | BOTTOM) << int(Qt::SizeVerCursor);
  }

  void cursor_for() {
    QFETCH(int, edges);
    QFETCH(int, shape);
    const auto got = lumora::cursor_for(edges);
    QCOMPARE(got ? int(*got) : -1, shape);
  }

  void qt_edges_only_for_lit_bits() {
    QCOMPARE(to_qt_edges(0), Qt::Edges());
    QCOMPARE(to_qt_edges(RIGHT | BOTTOM), Qt::Edges(Qt::RightEdge | Qt::BottomEdge));
    QCOMPARE(to_qt_edges(LEFT | TOP), Qt::Edges(Qt::LeftEdge | Qt::TopEdge));
  }

  // Along an edge into a corner and out of the window: one override cursor at
  // most, changed in place, and gone after the leave.
  void hover_lights_edges_with_one_cursor() {
    HoverWindow w;
    show_at(w, QPoint(300, 200), QSize(400, 300));
    const QPoint origin = w.frameGeometry().topLeft();

    QVERIFY(move_pointer(origin + QPoint(200, 150)));
    QVERIFY(move_pointer(origin + QPoint(2, 150)));
    QTRY_COMPARE(w.filter->edges(), LEFT);
    QCOMPARE(override_shape(), std::optional(Qt::SizeHorCursor));
    QCOMPARE(w.overlay->edges(), LEFT);

    QVERIFY(move_pointer(origin + QPoint(2, 3)));
    QTRY_COMPARE(w.filter->edges(), LEFT | TOP);
    QCOMPARE(override_shape(), std::optional(Qt::SizeFDiagCursor));
    QCOMPARE(w.overlay->edges(), LEFT | TOP);

    QVERIFY(move_pointer(origin + QPoint(-40, -40)));
    QTRY_COMPARE(w.filter->edges(), 0);
    QTRY_COMPARE(QGuiApplication::overrideCursor(), nullptr);
    QCOMPARE(w.overlay->edges(), 0);
    QCOMPARE(w.seen, (QList<int>{LEFT, LEFT | TOP, 0}));

    // Back inside, away from the edges: nothing is lit or pushed again.
    QVERIFY(move_pointer(origin + QPoint(398, 150)));
    QTRY_COMPARE(w.filter->edges(), RIGHT);
    QVERIFY(move_pointer(origin + QPoint(200, 150)));
    QTRY_COMPARE(w.filter->edges(), 0);
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
  }

  // A left press on the corner hands the resize to openbox; the window grows
  // and shrinks with the pointer, never below its minimum size, and the child
  // under the margin never sees the press.
  void corner_drag_resizes_down_to_the_minimum() {
    HoverWindow w;
    w.setMinimumSize(300, 220);
    show_at(w, QPoint(400, 300), QSize(400, 300));
    PressCounter counter;
    const auto drag_corner = [&](int steps, int dx, int dy) {
      QVERIFY(move_pointer(w.frameGeometry().bottomRight() - QPoint(1, 1)));
      QTRY_COMPARE(w.filter->edges(), RIGHT | BOTTOM);
      const int before = counter.presses;
      QVERIFY(xdotool({"mousedown", "1"}));
      QTRY_COMPARE(counter.presses, before + 1);
      QProcess drag;
      drag.start(QStringLiteral("xdotool"), drag_steps(steps, dx, dy));
      QVERIFY(drag.waitForStarted());
      QTRY_COMPARE_WITH_TIMEOUT(drag.state(), QProcess::NotRunning, 10000);
      QCOMPARE(drag.exitCode(), 0);
    };

    drag_corner(6, 10, 5);
    QTRY_COMPARE_WITH_TIMEOUT(w.size(), QSize(460, 330), 10000);
    drag_corner(8, -50, -50);
    QTRY_COMPARE_WITH_TIMEOUT(w.size(), QSize(300, 220), 10000);
    QCOMPARE(w.pos(), QPoint(400, 300));
    QVERIFY(w.child_presses.isEmpty());
  }

  // Only the left button resizes: a right press in the margin, and a left
  // press away from it, reach the child under the pointer.
  void other_presses_reach_the_child() {
    HoverWindow w;
    show_at(w, QPoint(300, 500), QSize(400, 300));
    const QPoint origin = w.frameGeometry().topLeft();
    QVERIFY(move_pointer(origin + QPoint(398, 150)));
    QTRY_COMPARE(w.filter->edges(), RIGHT);
    QVERIFY(xdotool({"click", "3"}));
    QTRY_COMPARE(w.child_presses, QList<Qt::MouseButton>{Qt::RightButton});

    QVERIFY(move_pointer(origin + QPoint(200, 150)));
    QTRY_COMPARE(w.filter->edges(), 0);
    QVERIFY(xdotool({"click", "1"}));
    QTRY_COMPARE(w.child_presses, (QList<Qt::MouseButton>{Qt::RightButton, Qt::LeftButton}));
    QCOMPARE(w.size(), QSize(400, 300));
  }

  // Maximised, the window's edges are the screen's: nothing lights up and a
  // left press on the edge goes to the child.
  void maximised_window_shows_no_highlight() {
    HoverWindow w;
    show_at(w, QPoint(300, 200), QSize(400, 300));
    QVERIFY(move_pointer(w.frameGeometry().topLeft() + QPoint(2, 150)));
    QTRY_COMPARE(w.filter->edges(), LEFT);

    w.showMaximized();
    QTRY_VERIFY(w.isMaximized());
    QTRY_VERIFY(w.width() > 400);
    // Maximising resets what was lit.
    QVERIFY(move_pointer(w.frameGeometry().topLeft() + QPoint(2, 150)));
    QTRY_COMPARE(w.filter->edges(), 0);
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
    QCOMPARE(w.overlay->edges(), 0);
    QVERIFY(xdotool({"click", "1"}));
    QTRY_COMPARE(w.child_presses, QList<Qt::MouseButton>{Qt::LeftButton});
    QVERIFY(w.isMaximized());
  }

  // The filter outlives its window here (it is normally its child): the next
  // event it sees uninstalls it, and the pushed cursor goes with it.
  void destroyed_target_uninstalls_the_filter() {
    auto* w = new HoverWindow;
    show_at(*w, QPoint(300, 200), QSize(400, 300));
    ResizeFilter* filter = w->filter;
    filter->setParent(nullptr);
    QVERIFY(move_pointer(w->frameGeometry().topLeft() + QPoint(2, 150)));
    QTRY_COMPARE(filter->edges(), LEFT);
    delete w;
    QTRY_COMPARE(filter->target(), nullptr);
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
    QCOMPARE(filter->edges(), 0);
    delete filter;
  }

  void highlight_paints_lit_edges_in_its_colour() {
    QWidget parent;
    parent.resize(200, 120);
    auto* overlay = new ResizeHighlight(&parent);
    overlay->setGeometry(parent.rect());
    QVERIFY(overlay->testAttribute(Qt::WA_TransparentForMouseEvents));
    QCOMPARE(overlay->color(), QColor("#88c0d0"));

    const auto lit = [&](const QImage& img, int x, int y, const QColor& c) { return img.pixelColor(x, y) == c; };
    overlay->set_edges(RIGHT | BOTTOM);
    QImage img = overlay->grab().toImage();
    const QColor dark("#88c0d0");
    QVERIFY(lit(img, 199, 60, dark) || lit(img, 198, 60, dark));
    QVERIFY(lit(img, 100, 119, dark) || lit(img, 100, 118, dark));
    QVERIFY(!lit(img, 0, 60, dark) && !lit(img, 1, 60, dark));
    QVERIFY(!lit(img, 100, 0, dark) && !lit(img, 100, 1, dark));

    overlay->set_color("#5e81ac");
    img = overlay->grab().toImage();
    QVERIFY(lit(img, 199, 60, QColor("#5e81ac")) || lit(img, 198, 60, QColor("#5e81ac")));

    overlay->set_edges(0);
    img = overlay->grab().toImage();
    for (int x : {0, 1, 198, 199}) QVERIFY(!lit(img, x, 60, QColor("#5e81ac")));
  }
};

QTEST_MAIN(ResizingTest)
#include "test_resizing.moc"
