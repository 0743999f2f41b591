/*
 * Checks the window helpers for rounded masks, close buttons, taskbar hiding, bringing to the
 * front, macOS floating and dragging, without a real desktop. Widgets run on Qt's offscreen
 * platform, while native calls go to fakes that write them down as strings in call order. A test
 * that needs a certain system first overrides the OS, then installs its fake, calls the helper and
 * compares the recorded list, so a missing, extra or reordered call fails. These overrides are
 * global state, which cleanup() resets after every test.
 */
#include "modules/look/icons.h"
#include "modules/look/window_chrome.h"
#include "platform/os.h"
#include "platform/window_platform.h"

#include <QBitmap>
#include <QLineEdit>
#include <QSignalSpy>
#include <QtTest>

#include <stdexcept>

using namespace lumora;

// The variable exists for its initializer, which runs before main(). The platform has to be chosen
// by then, because QApplication reads QT_QPA_PLATFORM when it is constructed.
static const bool offscreen_platform = qputenv("QT_QPA_PLATFORM", "offscreen");

namespace {

// Stands in for the Win32 window calls and logs most of them in order. The display affinity call
// and the query for the own thread leave no entry, so expected lists do not mention them.
class FakeWin32 : public platform::Win32WindowApi {
 public:
  QStringList calls;
  // The two thread ids differ by default, which is the case where input has to be attached.
  std::uint32_t foreground_thread = 7;
  std::uint32_t own_thread = 3;
  bool attach_ok = true;
  bool show_throws = false;

  bool set_window_display_affinity(std::uintptr_t, std::uint32_t) override { return true; }
  void keybd_event(std::uint8_t vk, std::uint8_t scan, std::uint32_t flags, std::uintptr_t extra) override {
    calls << QStringLiteral("key %1 %2 %3 %4").arg(vk).arg(scan).arg(flags).arg(extra);
  }
  std::uintptr_t get_foreground_window() override {
    calls << QStringLiteral("foreground");
    // Handles are logged in hexadecimal, so this one appears as "thread of 99".
    return 0x99;
  }
  std::uint32_t get_window_thread_process_id(std::uintptr_t hwnd) override {
    calls << QStringLiteral("thread of %1").arg(hwnd, 0, 16);
    return foreground_thread;
  }
  std::uint32_t get_current_thread_id() override { return own_thread; }
  bool attach_thread_input(std::uint32_t a, std::uint32_t b, bool on) override {
    calls << QStringLiteral("attach %1 %2 %3").arg(a).arg(b).arg(on);
    // Attaching and detaching both return this value; the last number of the entry, 1 or 0, tells
    // them apart.
    return attach_ok;
  }
  bool show_window(std::uintptr_t, int cmd) override {
    // The throw comes before the log entry, so a failing show leaves no "show" in the list.
    if (show_throws) throw std::runtime_error("gone");
    calls << QStringLiteral("show %1").arg(cmd);
    return true;
  }
  bool bring_window_to_top(std::uintptr_t) override {
    calls << QStringLiteral("top");
    return true;
  }
  bool set_foreground_window(std::uintptr_t) override {
    calls << QStringLiteral("set foreground");
    return true;
  }
  std::uintptr_t set_focus(std::uintptr_t) override {
    calls << QStringLiteral("focus");
    return 0;
  }
};

// Stands in for the AppKit calls. Window handles are logged in hexadecimal, levels and behaviors
// in decimal.
class FakeAppKit : public platform::AppKitWindowApi {
 public:
  QStringList calls;
  std::uintptr_t window = 0x500;

  std::optional<QList<std::uintptr_t>> app_windows(QString*) override { return QList<std::uintptr_t>{}; }
  bool set_sharing_type(std::uintptr_t, long) override { return true; }
  std::uintptr_t window_of_view(std::uintptr_t view) override {
    calls << QStringLiteral("window of view");
    // Setting the window field to 0 imitates a view that has no native window behind it yet.
    return view ? window : 0;
  }
  bool set_level(std::uintptr_t w, long level) override {
    calls << QStringLiteral("level %1 %2").arg(w, 0, 16).arg(level);
    return true;
  }
  bool set_collection_behavior(std::uintptr_t w, unsigned long behavior) override {
    calls << QStringLiteral("behavior %1 %2").arg(w, 0, 16).arg(behavior);
    return true;
  }
};

// Records whether the window's own press handling ran.
class PressWindow : public QWidget {
 public:
  int presses = 0;

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    ++presses;
    QWidget::mousePressEvent(event);
  }
};

}  // namespace

class TestWindowChrome : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // QtTest calls this after every test function and data row, even when a check has returned
  // early. The fakes are locals of the tests, so a pointer left in place would outlive its object
  // and reach the next test.
  void cleanup() {
    platform::set_os_override(std::nullopt);
    platform::set_win32_window_api_override(nullptr);
    platform::set_appkit_window_api_override(nullptr);
  }

  void rounded_mask_follows_size() {
    QWidget w;
    w.resize(200, 100);
    install_rounded_corners(&w, 14);
    QRegion mask = w.mask();
    QCOMPARE(mask.boundingRect(), QRect(0, 0, 200, 100));
    // With radius 14 the outermost corner pixels are cut off, while (14, 0), where the straight
    // top edge begins, stays in the mask.
    QVERIFY(!mask.contains(QPoint(0, 0)));
    QVERIFY(!mask.contains(QPoint(199, 99)));
    QVERIFY(mask.contains(QPoint(100, 50)));
    QVERIFY(mask.contains(QPoint(14, 0)));

    // A hidden widget gets its resize event when it is shown.
    w.resize(300, 160);
    w.show();
    QCOMPARE(w.mask().boundingRect(), QRect(0, 0, 300, 160));
    w.resize(260, 90);
    QCOMPARE(w.mask().boundingRect(), QRect(0, 0, 260, 90));
    w.hide();
    // The size does not change between hiding and showing, so no new resize can bring the mask
    // back; showing the widget has to rebuild it.
    w.clearMask();
    w.show();
    QCOMPARE(w.mask().boundingRect(), QRect(0, 0, 260, 90));
  }

  void rounded_mask_waits_for_a_size() {
    QWidget parent;
    parent.resize(300, 200);
    auto* w = new QWidget(&parent);
    w->resize(0, 0);
    parent.show();
    install_rounded_corners(w);
    QVERIFY(w->mask().isEmpty());
    // A width alone is not enough: the mask stays unset until both sides are above zero.
    w->resize(120, 0);
    QVERIFY(w->mask().isEmpty());
    w->resize(120, 80);
    QCOMPARE(w->mask().boundingRect(), QRect(0, 0, 120, 80));
  }

  void close_button() {
    QWidget target;
    target.show();
    QToolButton* b = make_close_button(&target, 30);
    QCOMPARE(b->parentWidget(), &target);
    QCOMPARE(b->size(), QSize(30, 30));
    QCOMPARE(b->iconSize(), QSize(14, 14));
    QCOMPARE(b->toolTip(), QStringLiteral("Close"));
    QCOMPARE(b->cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(!b->icon().isNull());
    // The click is handled before click() returns, so the result can be checked without an event
    // loop.
    b->click();
    QVERIFY(!target.isVisible());
  }

  // The grey of the glyph suits dark surfaces; light ones get a darker grey.
  void close_button_tint_data() {
    QTest::addColumn<QString>("background");
    QTest::addColumn<QString>("tint");
    QTest::newRow("dark") << "#1e2230"
                          << "#cdd2dc";
    QTest::newRow("light") << "#f5f7fb"
                           << "#5f6779";
  }
  void close_button_tint() {
    QFETCH(QString, background);
    QFETCH(QString, tint);
    QWidget target;
    target.setObjectName(QStringLiteral("target"));
    // The selector names the target by its object name, so the background does not also apply to
    // the button inside it.
    target.setStyleSheet(QStringLiteral("QWidget#target { background-color: %1; }").arg(background));
    QToolButton* b = install_floating_close_button(&target);
    target.show();
    // Equal cache keys mean shared icon data. The check therefore relies on icon() handing out the
    // same cached icon for the same name, tint and size.
    QCOMPARE(b->icon().cacheKey(), icon(QStringLiteral("x"), tint, 14).cacheKey());
    // A theme switch while shown re-tints it.
    target.setStyleSheet(QStringLiteral("QWidget#target { background-color: %1; }")
                             .arg(background == QLatin1String("#1e2230") ? "#f5f7fb" : "#1e2230"));
    QVERIFY(b->icon().cacheKey() != icon(QStringLiteral("x"), tint, 14).cacheKey());
  }

  void floating_close_button_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("top");
    QTest::addColumn<int>("right");
    QTest::addColumn<int>("size");
    QTest::addColumn<QPoint>("expected");
    // The x position is width - right - size: 400 - 14 - 26 = 360. In the narrow row 30 - 14 - 26
    // = -10 is held at 0, so the button does not leave the window on the left.
    QTest::newRow("defaults") << 400 << 14 << 14 << 26 << QPoint(360, 14);
    QTest::newRow("custom") << 300 << 8 << 20 << 30 << QPoint(250, 8);
    QTest::newRow("narrow window") << 30 << 14 << 14 << 26 << QPoint(0, 14);
  }
  void floating_close_button() {
    QFETCH(int, width);
    QFETCH(int, top);
    QFETCH(int, right);
    QFETCH(int, size);
    QFETCH(QPoint, expected);
    QWidget target;
    auto* sibling = new QWidget(&target);
    target.resize(width, 200);
    QToolButton* b = install_floating_close_button(&target, top, right, size);
    // Raising the sibling puts it above the button, so the check after show() passes only if the
    // button is raised again.
    sibling->raise();
    target.show();
    QCOMPARE(b->pos(), expected);
    QVERIFY(b->isVisible());
    // Kept on top of the siblings after showing.
    QCOMPARE(target.children().last(), b);
    target.resize(width + 100, 200);
    // The button has to follow a resize while shown; in the narrow row it moves from 0 to 130 - 14
    // - 26 = 90.
    QCOMPARE(b->pos(), QPoint(std::max(0, width + 100 - right - size), top));
  }

  void hide_from_taskbar_changes_flags_once() {
    QWidget w;
    w.show();
    hide_from_taskbar(&w);
    // Qt::Tool is made of several type bits and testFlag() asks for all of them, so an ordinary
    // window does not pass.
    QVERIFY(w.windowFlags().testFlag(Qt::Tool));
    // Setting flags hides a visible window, so a second call must leave it alone.
    QVERIFY(!w.isVisible());
    w.show();
    hide_from_taskbar(&w);
    QVERIFY(w.isVisible());
    QVERIFY(w.windowFlags().testFlag(Qt::Tool));
  }

  void force_foreground_attaches_to_the_foreground_thread_data() {
    QTest::addColumn<std::uint32_t>("fg_thread");
    QTest::addColumn<bool>("attach_ok");
    QTest::addColumn<bool>("show_throws");
    QTest::addColumn<QStringList>("expected");
    // Every row starts with these calls: two key events that differ in their flags, then the
    // search for the foreground window's thread.
    const QStringList head{"key 18 0 0 0", "key 18 0 2 0", "foreground", "thread of 99"};
    const QStringList front{"show 9", "top", "set foreground", "focus"};
    QTest::newRow("other thread") << std::uint32_t{7} << true << false
                                  << head + QStringList{"attach 3 7 1"} + front + QStringList{"attach 3 7 0"};
    // A thread is not attached to itself, and thread 0 in the next row means there is none to
    // attach to; both go straight to the front calls.
    QTest::newRow("own thread") << std::uint32_t{3} << true << false << head + front;
    QTest::newRow("no foreground thread") << std::uint32_t{0} << true << false << head + front;
    // A refused attach does not stop the window from being brought forward, but nothing was
    // attached, so no detach may follow.
    QTest::newRow("attach refused") << std::uint32_t{7} << false << false << head + QStringList{"attach 3 7 1"} + front;
    // The exception from show skips the remaining front calls, yet the detach still runs, and
    // force_foreground() must not let the exception out.
    QTest::newRow("show fails, still detached")
        << std::uint32_t{7} << true << true << head + QStringList{"attach 3 7 1", "attach 3 7 0"};
  }
  void force_foreground_attaches_to_the_foreground_thread() {
    QFETCH(std::uint32_t, fg_thread);
    QFETCH(bool, attach_ok);
    QFETCH(bool, show_throws);
    QFETCH(QStringList, expected);
    // The override makes the Windows branch run on any host; the fake then receives its calls.
    platform::set_os_override(platform::Os::Windows);
    FakeWin32 api;
    api.foreground_thread = fg_thread;
    api.attach_ok = attach_ok;
    api.show_throws = show_throws;
    platform::set_win32_window_api_override(&api);
    QWidget w;
    w.show();
    force_foreground(&w);
    QCOMPARE(api.calls, expected);
  }

  // The OS is not overridden here, so the empty list is what a host other than Windows gives, even
  // with a Win32 fake installed.
  void force_foreground_elsewhere_only_raises() {
    FakeWin32 api;
    platform::set_win32_window_api_override(&api);
    QWidget w;
    w.show();
    force_foreground(&w);
    QVERIFY(api.calls.isEmpty());
  }

  void mac_floating_data() {
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QStringList>("expected");
    // The rows differ in the level alone; the behavior is sent with the same value whether
    // floating is on or off.
    QTest::newRow("floating") << true << QStringList{"window of view", "level 500 3", "behavior 500 257"};
    QTest::newRow("normal") << false << QStringList{"window of view", "level 500 0", "behavior 500 257"};
  }
  void mac_floating() {
    QFETCH(bool, enabled);
    QFETCH(QStringList, expected);
    platform::set_os_override(platform::Os::MacOS);
    FakeAppKit api;
    platform::set_appkit_window_api_override(&api);
    QWidget w;
    set_mac_floating(&w, enabled);
    QCOMPARE(api.calls, expected);
    api.calls.clear();
    install_mac_floating_panel(&w);
    // Installing the panel sets the behavior but leaves the level to set_mac_floating().
    QCOMPARE(api.calls, (QStringList{"window of view", "behavior 500 257"}));
    // No native window behind the view: nothing is sent.
    api.calls.clear();
    api.window = 0;
    set_mac_floating(&w, enabled);
    install_mac_floating_panel(&w);
    // Each of the two helpers asks for the window once and stops when it gets 0.
    QCOMPARE(api.calls, (QStringList{"window of view", "window of view"}));
  }

  void mac_calls_do_nothing_elsewhere() {
    FakeAppKit api;
    platform::set_appkit_window_api_override(&api);
    QWidget w;
    set_mac_floating(&w, true);
    install_mac_floating_panel(&w);
    QVERIFY(api.calls.isEmpty());
  }

  // Without a window system that can move windows, presses reach the window as before.
  void drag_falls_back_when_move_is_refused() {
    PressWindow w;
    w.resize(200, 120);
    auto* edit = new QLineEdit(&w);
    edit->setGeometry(10, 10, 120, 30);
    install_window_drag(&w);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The point lies outside the line edit, which ends at x = 129 and y = 39, so the press goes to
    // the window itself.
    QTest::mousePress(&w, Qt::LeftButton, {}, QPoint(150, 100));
    QTest::mouseRelease(&w, Qt::LeftButton, {}, QPoint(150, 100));
    QCOMPARE(w.presses, 1);
    QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::keyClicks(edit, QStringLiteral("abc"));
    QCOMPARE(edit->text(), QStringLiteral("abc"));
    // The line edit accepts its own press, so the click must not travel on and raise the window's
    // count.
    QCOMPARE(w.presses, 1);
  }
};

// Widgets need a QApplication, which this macro creates and the guiless variant does not.
QTEST_MAIN(TestWindowChrome)
#include "test_window_chrome.moc"
