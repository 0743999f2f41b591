/*
 * Checks how screen-capture protection is applied to and removed from a window on Linux, Windows
 * and macOS, all from one machine. An operating system override picks the branch, and fake window
 * APIs record the calls or refuse them. Where a failure should leave a trace, the log is captured
 * in a temporary home and its lines are counted. The overrides are process-wide, so they are
 * cleared after each test.
 */
#include "modules/core/logging.h"
#include "modules/look/screen_protect.h"
#include "platform/os.h"
#include "platform/window_platform.h"
#include "support/temp_home.h"

#include <QWidget>
#include <QtTest>

#include <stdexcept>

using namespace lumora;

// Set during static initialisation, because QTEST_MAIN builds the application in main and the
// platform plugin is chosen then.
static const bool offscreen_platform = qputenv("QT_QPA_PLATFORM", "offscreen");

namespace {

class FakeWin32 : public platform::Win32WindowApi {
 public:
  // In call order, so a test can tell the value set on applying from the one set on removal.
  QList<std::pair<std::uintptr_t, std::uint32_t>> affinities;
  bool succeed = true;
  // Checked before the call is recorded, so a throwing call leaves the list empty, while succeed =
  // false still records it.
  bool throw_ = false;

  bool set_window_display_affinity(std::uintptr_t hwnd, std::uint32_t affinity) override {
    if (throw_) throw std::runtime_error("access denied");
    affinities.append({hwnd, affinity});
    return succeed;
  }
  void keybd_event(std::uint8_t, std::uint8_t, std::uint32_t, std::uintptr_t) override {}
  std::uintptr_t get_foreground_window() override { return 0; }
  std::uint32_t get_window_thread_process_id(std::uintptr_t) override { return 0; }
  std::uint32_t get_current_thread_id() override { return 0; }
  bool attach_thread_input(std::uint32_t, std::uint32_t, bool) override { return false; }
  bool show_window(std::uintptr_t, int) override { return true; }
  bool bring_window_to_top(std::uintptr_t) override { return true; }
  bool set_foreground_window(std::uintptr_t) override { return true; }
  std::uintptr_t set_focus(std::uintptr_t) override { return 0; }
};

class FakeAppKit : public platform::AppKitWindowApi {
 public:
  // An empty list means the application has no windows; nullopt means they could not be asked for.
  // The tests expect different results from removal in these two cases.
  std::optional<QList<std::uintptr_t>> windows = QList<std::uintptr_t>{};
  QSet<std::uintptr_t> refusing;
  QMap<std::uintptr_t, long> sharing;

  std::optional<QList<std::uintptr_t>> app_windows(QString* reason) override {
    if (!windows && reason) *reason = QStringLiteral("no NSApp");
    return windows;
  }
  bool set_sharing_type(std::uintptr_t w, long type) override {
    // Thrown before the type is stored, so a refusing window never appears in sharing.
    if (refusing.contains(w)) throw std::runtime_error("refused");
    sharing[w] = type;
    return true;
  }
  std::uintptr_t window_of_view(std::uintptr_t) override { return 0; }
  bool set_level(std::uintptr_t, long) override { return true; }
  bool set_collection_behavior(std::uintptr_t, unsigned long) override { return true; }
};

// Log lines written while it is alive.
class LogCapture {
 public:
  LogCapture() { setup_logging(home_.file(QStringLiteral("logs/app.log"))); }
  // Runs before home_ is destroyed, so logging has been shut down by the time its directory goes.
  ~LogCapture() { shutdown_logging(); }
  QString text() const { return QString::fromUtf8(test::read_file(home_.file(QStringLiteral("logs/app.log")))); }

 private:
  test::TempHome home_;
};

}  // namespace

class TestScreenProtect : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The fakes are locals of the tests and registered by raw pointer. Clearing them here also
  // covers a test that a failed check ended early.
  void cleanup() {
    platform::set_os_override(std::nullopt);
    platform::set_win32_window_api_override(nullptr);
    platform::set_appkit_window_api_override(nullptr);
  }

  void linux_warns_once() {
    // The warning is given once per process, so an earlier call would otherwise have used it up.
    detail::reset_protection_warning();
    LogCapture log;
    QWidget w;
    QVERIFY(!apply_protection(&w));
    QVERIFY(!apply_protection(&w));
    QVERIFY(!remove_protection(&w));
    const QString text = log.text();
    const QString warning = QStringLiteral(
        "[WARNING] modules.screen_protect: Screen-capture protection is not supported on linux; the Lumora window "
        "will be visible in screen recordings.");
    QCOMPARE(text.count(warning), 1);
    // One line for all three calls: neither the second apply nor the removal adds anything.
    QCOMPARE(text.count(QLatin1Char('\n')), 1);
  }

  void windows_affinity() {
    platform::set_os_override(platform::Os::Windows);
    FakeWin32 api;
    platform::set_win32_window_api_override(&api);
    QWidget w;
    const auto hwnd = static_cast<std::uintptr_t>(w.winId());
    QVERIFY(apply_protection(&w));
    QVERIFY(remove_protection(&w));
    QCOMPARE(api.affinities.size(), 2);
    QCOMPARE(api.affinities[0], std::make_pair(hwnd, std::uint32_t{17}));
    QCOMPARE(api.affinities[1], std::make_pair(hwnd, std::uint32_t{0}));

    // A refusal is reported, without a second try using another affinity.
    api.succeed = false;
    api.affinities.clear();
    QVERIFY(!apply_protection(&w));
    QVERIFY(!remove_protection(&w));
    // One call for the apply and one for the removal; a fallback would have made more.
    QCOMPARE(api.affinities.size(), 2);
  }

  void windows_failure_is_logged() {
    platform::set_os_override(platform::Os::Windows);
    FakeWin32 api;
    api.throw_ = true;
    platform::set_win32_window_api_override(&api);
    LogCapture log;
    QWidget w;
    QVERIFY(!apply_protection(&w));
    QVERIFY(!remove_protection(&w));
    QVERIFY(log.text().contains(QStringLiteral("apply_protection failed: access denied")));
    // Both calls threw, yet there is one line: the failed removal returns false without logging.
    QCOMPARE(log.text().count(QLatin1Char('\n')), 1);
  }

  void mac_covers_every_window() {
    platform::set_os_override(platform::Os::MacOS);
    FakeAppKit api;
    platform::set_appkit_window_api_override(&api);
    QWidget w;
    // No window at all: nothing accepted, but removal still went through.
    QVERIFY(!apply_protection(&w));
    QVERIFY(remove_protection(&w));

    api.windows = QList<std::uintptr_t>{0x10, 0x20, 0x30};
    api.refusing = {0x20};
    // One accepting window is enough for success. The exception from 0x20 must not end the loop,
    // or 0x30 would stay unprotected.
    QVERIFY(apply_protection(&w));
    QCOMPARE(api.sharing.value(0x10), NS_WINDOW_SHARING_NONE);
    QCOMPARE(api.sharing.value(0x30), NS_WINDOW_SHARING_NONE);
    QVERIFY(!api.sharing.contains(0x20));
    QVERIFY(remove_protection(&w));
    QCOMPARE(api.sharing.value(0x10), NS_WINDOW_SHARING_READ_ONLY);

    api.refusing = {0x10, 0x20, 0x30};
    QVERIFY(!apply_protection(&w));
  }

  void mac_without_appkit() {
    platform::set_os_override(platform::Os::MacOS);
    LogCapture log;
    QWidget w;
    // No fake is registered yet, so this failure has its own reason in the log, apart from the "no
    // NSApp" that follows.
    QVERIFY(!apply_protection(&w));
    FakeAppKit api;
    api.windows.reset();
    platform::set_appkit_window_api_override(&api);
    QVERIFY(!apply_protection(&w));
    QVERIFY(!remove_protection(&w));
    QVERIFY(log.text().contains(QStringLiteral("mac protect failed: AppKit is not available")));
    QVERIFY(log.text().contains(QStringLiteral("mac protect failed: no NSApp")));
  }
};

QTEST_MAIN(TestScreenProtect)
#include "test_screen_protect.moc"
