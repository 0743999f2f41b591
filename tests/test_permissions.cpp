// Privacy permissions: the Linux and Windows emptiness, and the macOS rules
// against a stand-in for the macOS frameworks.
#include "modules/core/settings_keys.h"
#include "modules/core/settings_store.h"
#include "modules/look/permissions.h"
#include "modules/look/permissions_dialog.h"
#include "platform/mac_privacy.h"
#include "platform/os.h"
#include "support/temp_home.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QtTest>

#include <atomic>
#include <stdexcept>

using namespace lumora;

// Checks the permission rules, the rows that show them and the launch dialog, without touching the
// real system. as_macos overrides the operating system and installs a FakePrivacy, whose fields a
// test changes to play the user's decisions; cleanup takes both away again. The views ask for the
// states when built, on refresh and while polling, so the fake has to be in place before a view is
// made. The Qt platform is set during static initialisation because QTEST_MAIN creates the
// application, which reads it, before a slot can run.
static const bool offscreen_platform = qputenv("QT_QPA_PLATFORM", "offscreen");

namespace {

// Answers from its public fields at the moment of the call, so a changed field shows at the next
// question. Requesting a permission only counts or repeats the current state; it never grants. A
// grant happens when the test sets the field.
class FakePrivacy : public platform::MacPrivacyApi {
 public:
  std::atomic<bool> trusted{false};
  std::atomic<long> mic_status{0};  // not determined
  std::atomic<bool> screen{false};
  // Counts the requests that got through; unlike ax_prompts, it is not raised when throws is set.
  std::atomic<int> mic_requests{0};
  std::atomic<int> ax_prompts{0};
  // When set, each of the overrides throws, whatever the state fields say.
  bool throws = false;

  bool ax_is_process_trusted() override { return call(trusted.load()); }
  bool ax_is_process_trusted_with_prompt() override {
    ++ax_prompts;
    return call(trusted.load());
  }
  long microphone_authorization_status() override {
    if (throws) throw std::runtime_error("AVFoundation missing");
    return mic_status;
  }
  void request_microphone_access() override {
    if (throws) throw std::runtime_error("AVFoundation missing");
    ++mic_requests;
  }
  bool preflight_screen_capture_access() override { return call(screen.load()); }
  bool request_screen_capture_access() override { return call(screen.load()); }

 private:
  // Throws before the value is handed back, so a field set to true cannot leak through a missing
  // framework.
  bool call(bool value) const {
    if (throws) throw std::runtime_error("framework missing");
    return value;
  }
};

// Keeps the order, which macos_lists_three_in_order relies on.
QStringList keys_of(const std::vector<Permission>& list) {
  QStringList out;
  for (const Permission& p : list) out << p.key;
  return out;
}

// Receives the System Settings addresses instead of the desktop.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public Q_SLOTS:
  // Has to be a slot: setUrlHandler() finds it by its name "open".
  void open(const QUrl& url) { urls << url; }
};

}  // namespace

class PermissionsTest : public QObject {
  Q_OBJECT

  std::shared_ptr<FakePrivacy> fake_;

  // Call this before creating a view or dialog. fake_ shares ownership with the platform layer, so
  // a test can go on changing the answers after the view is built.
  void as_macos() {
    platform::set_os_override(platform::Os::MacOS);
    fake_ = std::make_shared<FakePrivacy>();
    platform::set_mac_privacy_api(fake_);
  }

 private Q_SLOTS:
  // Both overrides outlive a test slot. QtTest calls this after a failed test as well, so the next
  // one starts without them.
  void cleanup() {
    platform::set_os_override(std::nullopt);
    platform::set_mac_privacy_api(nullptr);
    fake_.reset();
  }

  void other_systems_require_nothing_data() {
    // The enum travels as an int and is cast back in the test.
    QTest::addColumn<int>("os");
    QTest::newRow("linux") << int(platform::Os::Linux);
    QTest::newRow("windows") << int(platform::Os::Windows);
  }

  void other_systems_require_nothing() {
    QFETCH(int, os);
    platform::set_os_override(static_cast<platform::Os>(os));
    // Comes before the SettingsStore, so the store works in the temporary home and not in the
    // user's.
    test::TempHome home;
    SettingsStore settings;
    QVERIFY(required_permissions().empty());
    QVERIFY(missing_permissions().empty());
    // The qualification is needed: inside this class the plain name finds the test slot
    // should_prompt_at_launch, which hides the function.
    QVERIFY(!lumora::should_prompt_at_launch(settings));
    // Where nothing has to be asked for, the questions and the request answer true, so callers
    // need no special case.
    QVERIFY(has_microphone() && request_microphone() && has_accessibility() && has_screen_recording());

    PermissionsView view;
    QVERIFY(view.rows().empty());
    QVERIFY(view.note());
    QCOMPARE(view.note()->text(), QString("No additional permissions are required on this platform."));
    QVERIFY(view.note()->wordWrap());
    // Looks through the child widgets too, in case a row was created without being listed in
    // rows().
    QCOMPARE(view.findChildren<PermissionRow*>().size(), 0);
  }

  void macos_lists_three_in_order() {
    as_macos();
    fake_->trusted = true;
    const auto required = required_permissions();
    // The required list includes what is already granted; only missing_permissions() leaves that
    // out. The order also fixes the row numbers used below: 0 accessibility, 1 microphone, 2
    // screen recording.
    QCOMPARE(keys_of(required), (QStringList{PERM_ACCESSIBILITY, PERM_MICROPHONE, PERM_SCREEN_RECORDING}));
    QCOMPARE(required[2].settings_url,
             QString("x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"));
    QCOMPARE(keys_of(missing_permissions()), (QStringList{PERM_MICROPHONE, PERM_SCREEN_RECORDING}));

    PermissionsView view;
    QCOMPARE(view.note(), nullptr);
    // The cast gives both sides of QCOMPARE the same type.
    QCOMPARE(view.rows().size(), size_t(3));
    QCOMPARE(view.rows()[0]->badge()->text(), QString("Granted"));
    QVERIFY(!view.rows()[0]->grant_button()->isEnabled());
    QCOMPARE(view.rows()[0]->grant_button()->text(), QString("Granted"));
    QCOMPARE(view.rows()[1]->badge()->text(), QString("Not granted"));
    QVERIFY(view.rows()[1]->grant_button()->isEnabled());
    QCOMPARE(view.rows()[1]->grant_button()->text(), QString("Grant"));

    // States are asked again on refresh, never cached.
    fake_->screen = true;
    // A changed state does not reach the badge by itself; refresh() asks again.
    QCOMPARE(view.rows()[2]->badge()->text(), QString("Not granted"));
    view.refresh();
    QCOMPARE(view.rows()[2]->badge()->text(), QString("Granted"));
  }

  void missing_frameworks_count_as_not_granted() {
    as_macos();
    fake_->throws = true;
    // Set to true on purpose: the exception has to win over the state, and it must be caught
    // inside the permission functions, not reach the caller.
    fake_->trusted = true;
    QVERIFY(!has_accessibility());
    QVERIFY(!request_accessibility());
    QVERIFY(!request_microphone());
    QVERIFY(!request_screen_recording());
    QCOMPARE(missing_permissions().size(), size_t(3));
    // With no interface installed the result is the same as with one that throws: all three count
    // as missing.
    platform::set_mac_privacy_api(nullptr);  // a build without the bridge
    QCOMPARE(missing_permissions().size(), size_t(3));
  }

  void should_prompt_at_launch_data() {
    QTest::addColumn<QString>("dont_ask");  // JSON; empty: absent
    QTest::addColumn<bool>("all_granted");
    QTest::addColumn<bool>("prompt");
    QTest::newRow("missing, never asked") << "" << false << true;
    QTest::newRow("nothing missing") << "" << true << false;
    QTest::newRow("missing, don't ask") << "true" << false << false;
    QTest::newRow("missing, asked again") << "false" << false << true;
    // This row and the next two hold values that count as "no": null, 0 and the empty string
    // behave like false. The rows after them, a non-empty text and 1, behave like true.
    QTest::newRow("missing, null") << "null" << false << true;
    QTest::newRow("missing, zero") << "0" << false << true;
    QTest::newRow("missing, empty text") << "\"\"" << false << true;
    QTest::newRow("missing, text") << "\"yes\"" << false << false;
    QTest::newRow("missing, one") << "1" << false << false;
  }

  void should_prompt_at_launch() {
    QFETCH(QString, dont_ask);
    QFETCH(bool, all_granted);
    QFETCH(bool, prompt);
    as_macos();
    fake_->trusted = all_granted;
    // The value only has to differ from the authorized one to count as missing.
    fake_->mic_status = all_granted ? platform::MAC_AUTHORIZATION_AUTHORIZED : 2;  // denied
    fake_->screen = all_granted;
    test::TempHome home;
    SettingsStore settings;
    // An empty column leaves the key out altogether. That differs from the row whose column is two
    // quote marks, which stores an empty JSON string.
    if (!dont_ask.isEmpty()) settings.set(keys::DONT_ASK_PERMISSIONS, Json::parse(dont_ask.toStdString()));
    QCOMPARE(lumora::should_prompt_at_launch(settings), prompt);
  }

  // The microphone was never asked: Grant shows the prompt, the row waits for
  // the answer and reports the grant once, at the next poll.
  void grant_polls_until_the_grant_is_seen() {
    as_macos();
    PermissionsView view;
    PermissionRow* row = view.rows()[1];
    QCOMPARE(row->permission().key, PERM_MICROPHONE);
    // The spies are attached before the click so that an early signal would be counted too.
    QSignalSpy granted(row, &PermissionRow::granted);
    QSignalSpy any(&view, &PermissionsView::any_granted);

    QTest::mouseClick(row->grant_button(), Qt::LeftButton);
    QCOMPARE(fake_->mic_requests.load(), 1);
    // The request itself brings no answer, so the row watches the state with a timer.
    QVERIFY(row->poll_timer()->isActive());
    QCOMPARE(row->poll_timer()->interval(), 750);
    QCOMPARE(row->badge()->text(), QString("Not granted"));

    fake_->mic_status = platform::MAC_AUTHORIZATION_AUTHORIZED;  // the user allows it
    // Runs the event loop while it waits, which lets the timer fire; the default limit of 5
    // seconds leaves room for several polls of 750 ms.
    QTRY_COMPARE(row->badge()->text(), QString("Granted"));
    QCOMPARE(granted.size(), 1);
    QCOMPARE(granted[0][0].toString(), PERM_MICROPHONE);
    // The view passes on the signal of its row, once for one grant.
    QCOMPARE(any.size(), 1);
    QVERIFY(!row->poll_timer()->isActive());
    QVERIFY(!row->grant_button()->isEnabled());
  }

  // Polling ends when its window has passed (shortened here from 30 s); a
  // grant made later shows only at the next refresh, and is not announced.
  void polling_stops_after_its_window() {
    as_macos();
    PermissionsView view;
    PermissionRow* row = view.rows()[0];
    // Without the shorter limit the wait below, which gives up after 5 seconds by default, would
    // end long before the polling does.
    row->set_poll_limit_ms(100);
    QSignalSpy granted(row, &PermissionRow::granted);
    QTest::mouseClick(row->grant_button(), Qt::LeftButton);
    QCOMPARE(fake_->ax_prompts.load(), 1);
    QVERIFY(row->poll_timer()->isActive());
    QTRY_VERIFY(!row->poll_timer()->isActive());
    QCOMPARE(row->badge()->text(), QString("Not granted"));

    fake_->trusted = true;
    view.refresh();
    QCOMPARE(row->badge()->text(), QString("Granted"));
    // refresh() updates the badge silently; only a grant seen by the poll is signalled.
    QCOMPARE(granted.size(), 0);
  }

  void open_settings_does_not_poll() {
    as_macos();
    UrlCatcher catcher;
    // Takes over the scheme, so the click reaches the catcher and opens nothing on the desktop.
    QDesktopServices::setUrlHandler("x-apple.systempreferences", &catcher, "open");
    PermissionsView view;
    QTest::mouseClick(view.rows()[2]->settings_button(), Qt::LeftButton);
    // Removed before the checks: a failing one returns at once and would leave the handler
    // registered for a catcher that no longer exists.
    QDesktopServices::unsetUrlHandler("x-apple.systempreferences");
    QCOMPARE(catcher.urls.size(), 1);
    QCOMPARE(catcher.urls[0].toString(),
             QString("x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"));
    QVERIFY(!view.rows()[2]->poll_timer()->isActive());
  }

  void dialog_stores_the_choice_only_on_continue_data() {
    QTest::addColumn<QString>("stored");  // JSON; empty: absent
    QTest::addColumn<bool>("ticked_at_start");
    QTest::addColumn<bool>("tick");
    QTest::addColumn<bool>("by_continue");
    QTest::addColumn<QString>("after");
    QTest::newRow("continue, cleared") << "true" << true << false << true << "false";
    QTest::newRow("continue, ticked") << "" << false << true << true << "true";
    // The stored text counts as true, so the box starts ticked. It is then cleared, but closing
    // must leave "yes" as it was and not write false.
    QTest::newRow("close button") << "\"yes\"" << true << false << false << "\"yes\"";
  }

  void dialog_stores_the_choice_only_on_continue() {
    QFETCH(QString, stored);
    QFETCH(bool, ticked_at_start);
    QFETCH(bool, tick);
    QFETCH(bool, by_continue);
    QFETCH(QString, after);
    as_macos();
    test::TempHome home;
    SettingsStore settings;
    if (!stored.isEmpty()) settings.set(keys::DONT_ASK_PERMISSIONS, Json::parse(stored.toStdString()));

    // Reads the stored choice for the tick box, so the setting has to be written first.
    PermissionsDialog dialog(&settings);
    QCOMPARE(dialog.windowTitle(), QString("Grant permissions"));
    QVERIFY(dialog.isModal());
    QCOMPARE(dialog.view()->rows().size(), size_t(3));
    QCOMPARE(dialog.dont_ask_box()->isChecked(), ticked_at_start);
    QSignalSpy finished(&dialog, &QDialog::finished);
    dialog.show();
    dialog.dont_ask_box()->setChecked(tick);
    if (by_continue) {
      QTest::mouseClick(dialog.continue_button(), Qt::LeftButton);
      QCOMPARE(finished.size(), 1);
      QCOMPARE(finished[0][0].toInt(), int(QDialog::Accepted));
    } else {
      // Takes the first tool button in the dialog as the close button; the Rejected result below
      // confirms what it did.
      auto* close = dialog.findChild<QToolButton*>();
      QVERIFY(close);
      QTest::mouseClick(close, Qt::LeftButton);
      QCOMPARE(finished.size(), 1);
      QCOMPARE(finished[0][0].toInt(), int(QDialog::Rejected));
    }
    QCOMPARE(QString::fromStdString(settings.get(keys::DONT_ASK_PERMISSIONS).dump()), after);
    // A second store does not share the memory of the first, so this shows that the value reached
    // the disk. dump() gives JSON text, which is why the expected "yes" carries its quotes.
    QCOMPARE(QString::fromStdString(SettingsStore().get(keys::DONT_ASK_PERMISSIONS).dump()), after);
  }
};

QTEST_MAIN(PermissionsTest)
#include "test_permissions.moc"
