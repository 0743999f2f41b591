// The first-run wizard: pages and footer, what it saves and when, and signing
// in through the real login window against loopback websites.
#include "modules/core/directory_setup.h"
#include "modules/core/settings_keys.h"
#include "modules/core/settings_store.h"
#include "modules/dialogs/login_window.h"
#include "modules/dialogs/onboarding.h"
#include "modules/look/dialogs.h"
#include "modules/look/permissions_dialog.h"
#include "modules/look/stay_on_top.h"
#include "modules/service/credentials.h"
#include "platform/mac_privacy.h"
#include "platform/os.h"
#include "support/http_devserver.h"
#include "support/http_test_server.h"
#include "support/temp_home.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

using namespace lumora;

namespace {

// A main window stand-in that only counts the stay-on-top calls.
class Host : public QWidget, public StayOnTopHost {
 public:
  // Both calls go into one list in order of arrival, so a test can check their sequence as well as
  // their number.
  QStringList calls;
  void suspend_always_on_top() override { calls << "suspend"; }
  void restore_always_on_top() override { calls << "restore"; }
};

// Gives fixed answers in place of the system's: accessibility is trusted and screen capture is
// refused, so the rows can show both a granted and a not granted badge without a real prompt.
class GrantedPrivacy : public platform::MacPrivacyApi {
 public:
  bool ax_is_process_trusted() override { return true; }
  bool ax_is_process_trusted_with_prompt() override { return true; }
  long microphone_authorization_status() override { return 0; }
  void request_microphone_access() override {}
  bool preflight_screen_capture_access() override { return false; }
  bool request_screen_capture_access() override { return false; }
};

// Goes through real clicks, one page at a time, so whatever a page does on leaving happens as
// well. From the welcome page, four presses pass the preferences page and set off its save, while
// three stop on it.
void press_next(OnboardingWizard& w, int times) {
  for (int i = 0; i < times; ++i) QTest::mouseClick(w.next_button(), Qt::LeftButton);
}

// Opens a new store for every read instead of asking settings_, so a test sees what another
// instance would find and not just what the wizard's own store holds.
Json stored(const QString& key) { return SettingsStore().get(key); }

// Returns the full path, or an empty string if the file could not be written.
QString write_resume(const QString& folder, const QString& name, const QByteArray& bytes) {
  const QString path = QDir(folder).filePath(name);
  return test::write_file(path, bytes) ? path : QString();
}

}  // namespace

class OnboardingTest : public QObject {
  Q_OBJECT

  std::unique_ptr<test::TempHome> home_;
  // Wizards receive this as a raw pointer, so a wizard has to be gone before cleanup() resets it;
  // the tests keep theirs local or delete it.
  std::unique_ptr<SettingsStore> settings_;
  // Holds the résumés a test chooses, apart from FILES_PATH(), so that a copy arriving there can
  // be noticed. init() does not renew it: files from one test are still there in the next.
  QTemporaryDir elsewhere_;

 private Q_SLOTS:
  // When this check fails, Qt Test runs none of the test functions, so nothing touches the files
  // of a normal session.
  void initTestCase() { QVERIFY2(test::in_test_env(), "run inside tests/support/test-env (scripts/test)"); }

  void init() {
    // The home comes first, so the store is created with the temporary home already in place.
    home_ = std::make_unique<test::TempHome>();
    settings_ = std::make_unique<SettingsStore>();
    dialogs::reset_for_testing();
  }

  void cleanup() {
    // The reverse of init(): the store goes while its home still exists.
    settings_.reset();
    home_.reset();
    // Undone here and not in the macOS test, because a failed check returns from a test at once
    // and would skip an undo written at its end.
    platform::set_os_override(std::nullopt);
    platform::set_mac_privacy_api(nullptr);
    // The sign-in test stores real credentials through the login window; they must not reach the
    // next test.
    clear_credentials();
  }

  // Page indexes count from 0 and the progress text from 1, so page 4 reads "Step 5 of 6". That
  // page says "Finish" although the closing page still follows it.
  void footer_on_every_page_data() {
    QTest::addColumn<int>("page");
    QTest::addColumn<bool>("back");
    QTest::addColumn<bool>("skip");
    QTest::addColumn<QString>("next");
    QTest::addColumn<QString>("progress");
    QTest::newRow("welcome") << 0 << false << true << "Next"
                             << "Step 1 of 6";
    QTest::newRow("account") << 1 << true << true << "Next"
                             << "Step 2 of 6";
    QTest::newRow("resume") << 2 << true << true << "Next"
                            << "Step 3 of 6";
    QTest::newRow("preferences") << 3 << true << true << "Next"
                                 << "Step 4 of 6";
    QTest::newRow("permissions") << 4 << true << true << "Finish"
                                 << "Step 5 of 6";
    QTest::newRow("done") << 5 << true << false << "Get started"
                          << "Step 6 of 6";
  }

  void footer_on_every_page() {
    QFETCH(int, page);
    QFETCH(bool, back);
    QFETCH(bool, skip);
    QFETCH(QString, next);
    QFETCH(QString, progress);
    OnboardingWizard w(settings_.get());
    w.show();
    press_next(w, page);
    QCOMPARE(w.current_page(), page);
    // Back is disabled on the first page and not hidden, whereas Skip disappears on the last one;
    // hence isEnabled() here and isVisible() below.
    QCOMPARE(w.back_button()->isEnabled(), back);
    QCOMPARE(w.skip_button()->isVisible(), skip);
    QCOMPARE(w.next_button()->text(), next);
    QCOMPARE(w.progress_label()->text(), progress);
    // A failed save would replace this text, so on pages 4 and 5 it also shows that the save on
    // the way went through.
    QCOMPARE(w.subtitle()->text(), QString("Let's set you up in three quick steps."));
    QVERIFY(w.isVisible());
  }

  // No system override is set here, so the expected note belongs to a run on Linux.
  void linux_permissions_page_is_a_note() {
    OnboardingWizard w(settings_.get());
    QCOMPARE(w.permissions_view(), nullptr);
    QWidget* page = w.stack()->widget(OnboardingWizard::PERMISSIONS_PAGE);
    const auto labels = page->findChildren<QLabel*>();
    QCOMPARE(labels.size(), 1);
    QCOMPARE(labels[0]->text(), QString("No additional permissions are required on this platform — you can continue."));
  }

  // On macOS the page embeds the permission rows, refreshes them when shown
  // and keeps the floating main window out of the system prompts' way.
  void macos_permissions_page_steps_the_parent_down() {
    // Both overrides must be in place before the wizard is constructed, since the permission rows
    // are expected right after that.
    platform::set_os_override(platform::Os::MacOS);
    platform::set_mac_privacy_api(std::make_shared<GrantedPrivacy>());
    Host host;
    auto* w = new OnboardingWizard(settings_.get(), &host);
    QVERIFY(w->permissions_view());
    QCOMPARE(w->permissions_view()->rows().size(), size_t(3));
    w->show();
    press_next(*w, 4);
    // One call for each page reached: pages 1, 2 and 3 each restore the host, and page 4, the
    // permissions page, suspends it.
    QCOMPARE(host.calls, QStringList({"restore", "restore", "restore", "suspend"}));
    QCOMPARE(w->permissions_view()->rows()[0]->badge()->text(), QString("Granted"));
    QCOMPARE(w->permissions_view()->rows()[1]->badge()->text(), QString("Not granted"));
    host.calls.clear();
    // Back to page 3 restores the host and Next suspends it again, so the pair works on every
    // visit and not just the first.
    QTest::mouseClick(w->back_button(), Qt::LeftButton);
    press_next(*w, 1);
    QCOMPARE(host.calls, QStringList({"restore", "suspend"}));
    host.calls.clear();
    // Closing straight from the permissions page must restore the host too, or the main window
    // would stay stepped down after the wizard is gone.
    w->reject();
    QCOMPARE(host.calls, QStringList({"restore"}));
    delete w;
  }

  // Leaving the preferences page copies the résumé beside an older one, writes
  // the job description and stores the three settings, and says so at once.
  void leaving_preferences_saves_everything() {
    const QString older = write_resume(FILES_PATH(), "old_cv.pdf", "old");
    const QString chosen = write_resume(elsewhere_.path(), "Ann CV.docx", "new résumé bytes");
    // Owner read and write plus group read differs from the common default, which also lets others
    // read, so a copy made with default permissions would be noticed.
    QFile::setPermissions(chosen, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    // Three days back, so a copy stamped with the current time cannot match by chance.
    const QDateTime mtime = QDateTime::currentDateTime().addDays(-3);
    {
      // Qt sets a file time only on an open file. This happens after the content is written,
      // because writing would renew the time, and the block closes the file before the wizard uses
      // it.
      QFile f(chosen);
      QVERIFY(f.open(QIODevice::ReadWrite));
      QVERIFY(f.setFileTime(mtime, QFileDevice::FileModificationTime));
    }

    OnboardingWizard w(settings_.get());
    QSignalSpy completed(&w, &OnboardingWizard::completed);
    w.show();
    press_next(w, 2);
    // Queued before the click, because the click asks for a file at once and takes this answer in
    // place of a real file dialog.
    dialogs::set_next_file_names({chosen});
    QTest::mouseClick(w.resume_button(), Qt::LeftButton);
    QCOMPARE(w.resume_label()->text(), QString("Ann CV.docx"));
    QVERIFY(!QFile::exists(FILES_PATH() + "/Ann CV.docx"));  // nothing is copied yet
    // The dash, the umlaut and the final line break must all reach the file unchanged, as UTF-8.
    w.job_box()->setPlainText("Senior engineer — Zürich\n");
    press_next(w, 1);
    w.mode_combo()->setCurrentIndex(1);
    // Picked by its visible name, so the check does not depend on its place in the list; what gets
    // stored is the code "ja".
    w.language_combo()->setCurrentIndex(w.language_combo()->findText("Japanese"));
    QCOMPARE(w.mode_combo()->itemText(0), QString("Interview — act as the candidate"));
    QCOMPARE(w.language_combo()->count(), 20);
    // This press leaves the preferences page, so it alone sets off the copy, the job description
    // write and the settings.
    press_next(w, 1);

    // The signal comes with the save, while the wizard is still open and has two more pages to
    // show.
    QCOMPARE(completed.size(), 1);
    QCOMPARE(w.current_page(), int(OnboardingWizard::PERMISSIONS_PAGE));
    const QString copy = FILES_PATH() + "/Ann CV.docx";
    QCOMPARE(test::read_file(copy), QByteArray("new résumé bytes"));
    // Compared in whole seconds, so a loss of finer precision in the copy does not matter.
    QCOMPARE(QFileInfo(copy).lastModified().toSecsSinceEpoch(), mtime.toSecsSinceEpoch());
    // The mask keeps Qt's user, group and other bits and leaves out the separate owner bits above
    // them.
    QCOMPARE(QFileInfo(copy).permissions() & 0x0FFF, QFileInfo(chosen).permissions() & 0x0FFF);
    QCOMPARE(test::read_file(older), QByteArray("old"));
    QCOMPARE(test::read_file(JOB_DESCRIPTION_FILE()), QString("Senior engineer — Zürich\n").toUtf8());
    QCOMPARE(stored(keys::MODE), Json("meeting"));
    QCOMPARE(stored(keys::LANGUAGE), Json("ja"));
    QCOMPARE(stored(keys::ONBOARDING_COMPLETE), Json(true));
    QVERIFY(dialogs::last_message().isEmpty());

    // Choosing again after the save touches nothing until the page is left again.
    for (int i = 0; i < 2; ++i) QTest::mouseClick(w.back_button(), Qt::LeftButton);
    const QString other = write_resume(elsewhere_.path(), "second.pdf", "second");
    dialogs::set_next_file_names({other});
    QTest::mouseClick(w.resume_button(), Qt::LeftButton);
    QVERIFY(!QFile::exists(FILES_PATH() + "/second.pdf"));
    // Two presses from the résumé page: the first only reaches preferences, the second leaves it
    // and saves again, which is why completed has now fired twice.
    press_next(w, 2);
    QCOMPARE(completed.size(), 2);
    QCOMPARE(test::read_file(FILES_PATH() + "/second.pdf"), QByteArray("second"));
  }

  void defaults_and_empty_box() {
    // An older description and a stored language are put in place to show that the wizard starts
    // from its own defaults and not from earlier choices.
    test::write_file(JOB_DESCRIPTION_FILE(), "an older description");
    settings_->set(keys::LANGUAGE, "fr");
    OnboardingWizard w(settings_.get());
    QVERIFY(w.job_box()->toPlainText().isEmpty());  // the file is not read
    QCOMPARE(w.language_combo()->currentText(), QString("Auto-detect"));
    press_next(w, 4);
    // An empty box counts as an answer: the older description is emptied and "fr" gives way to the
    // empty value of "Auto-detect".
    QCOMPARE(test::read_file(JOB_DESCRIPTION_FILE()), QByteArray());
    QCOMPARE(stored(keys::MODE), Json("interview"));
    QCOMPARE(stored(keys::LANGUAGE), Json(""));
    QCOMPARE(QDir(FILES_PATH()).entryList({"*.pdf", "*.docx"}), QStringList());
  }

  // A failed résumé copy or job description write is reported, and the rest
  // of the save still runs.
  void a_failed_file_does_not_stop_the_save_data() {
    QTest::addColumn<bool>("bad_resume");
    QTest::addColumn<QString>("message");
    QTest::newRow("resume") << true << "Resume: Failed to import: ";
    QTest::newRow("job description") << false << "Job description: Save failed: ";
  }

  void a_failed_file_does_not_stop_the_save() {
    QFETCH(bool, bad_resume);
    QFETCH(QString, message);
    OnboardingWizard w(settings_.get());
    QSignalSpy completed(&w, &OnboardingWizard::completed);
    w.show();
    press_next(w, 2);
    if (bad_resume) {
      // This file is never created. Choosing it works; the failure comes only when the copy is
      // tried on leaving the preferences page.
      dialogs::set_next_file_names({elsewhere_.filePath("gone.pdf")});
      QTest::mouseClick(w.resume_button(), Qt::LeftButton);
    } else {
      QVERIFY(QDir().mkpath(JOB_DESCRIPTION_FILE()));  // a folder where the file goes
    }
    w.job_box()->setPlainText("kept");
    // The failure opens a message box during the second press below, so its answer has to be
    // waiting beforehand.
    dialogs::set_next_answer(QMessageBox::Ok);
    press_next(w, 2);
    QCOMPARE(completed.size(), 1);
    QCOMPARE(w.current_page(), int(OnboardingWizard::PERMISSIONS_PAGE));
    QVERIFY2(dialogs::last_message().startsWith(message), qPrintable(dialogs::last_message()));
    QCOMPARE(stored(keys::ONBOARDING_COMPLETE), Json(true));
    // Checked only in the résumé row; in the other one a folder stands at this path.
    if (bad_resume) QCOMPARE(test::read_file(JOB_DESCRIPTION_FILE()), QByteArray("kept"));
  }

  // The files folder cannot be made: the wizard stays with a red subtitle
  // and saves nothing; once the obstacle is gone, Next goes on.
  void failed_save_stays_on_the_page() {
    // With a plain file in the folder's place, the folder cannot be created, whatever rights the
    // test runs with.
    QDir(FILES_PATH()).removeRecursively();
    QVERIFY(test::write_file(FILES_PATH(), "not a folder"));
    OnboardingWizard w(settings_.get());
    QSignalSpy completed(&w, &OnboardingWizard::completed);
    // Four presses would normally reach the permissions page; the last one is refused, so the
    // wizard is still on page 3.
    press_next(w, 4);
    QCOMPARE(w.current_page(), int(OnboardingWizard::PREFERENCES_PAGE));
    QVERIFY(w.subtitle()->text().startsWith("Could not save settings: "));
    QVERIFY(w.subtitle()->styleSheet().contains("#bf616a"));
    QCOMPARE(completed.size(), 0);
    QCOMPARE(stored(keys::ONBOARDING_COMPLETE), Json(false));

    QVERIFY(QFile::remove(FILES_PATH()));
    // The same wizard tries again: a single press now saves, moves on, sends the first completed
    // signal and puts the usual subtitle back.
    press_next(w, 1);
    QCOMPARE(w.current_page(), int(OnboardingWizard::PERMISSIONS_PAGE));
    QCOMPARE(completed.size(), 1);
    QCOMPARE(w.subtitle()->text(), QString("Let's set you up in three quick steps."));
  }

  // A newcomer who presses Return goes forward, whatever page he is on.
  void return_goes_forward() {
    OnboardingWizard w(settings_.get());
    w.show();
    // Without an active window there may be no focus widget, and the key press below would have no
    // target.
    QVERIFY(QTest::qWaitForWindowActive(&w));
    // Sent to whichever widget has the focus, as a real key press would be, and not to the Next
    // button directly.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(w.current_page(), 1);
    // Return in a dialog can press a default button; had that been Skip or the close mark, the
    // wizard would be gone.
    QVERIFY(w.isVisible());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(w.current_page(), 2);
  }

  // Pages are filled as they are reached; each shows its widgets at once and
  // Tab walks from the close mark through the page's fields to the footer.
  void later_pages_show_and_keep_the_tab_order() {
    OnboardingWizard w(settings_.get());
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    // The focus chain is a ring, so the walk begins after the close mark and ends on meeting it
    // again. It also runs through widgets of hidden pages, disabled buttons and labels; the three
    // conditions leave just the stops Tab would make.
    const auto tab_walk = [&w] {
      QList<QWidget*> order;
      QWidget* start = w.findChild<QToolButton*>();
      for (QWidget* at = start->nextInFocusChain(); at != start; at = at->nextInFocusChain()) {
        if (at->isVisible() && at->isEnabled() && (at->focusPolicy() & Qt::TabFocus)) order << at;
      }
      return order;
    };
    press_next(w, 2);
    QCOMPARE(w.current_page(), 2);
    QVERIFY(w.resume_button()->isVisible());
    QVERIFY(w.job_box()->isVisible());
    QCOMPARE(tab_walk(), (QList<QWidget*>{w.resume_button(), w.job_box(), w.skip_button(), w.back_button(),
                                          w.next_button()}));
    press_next(w, 1);
    QVERIFY(w.mode_combo()->isVisible());
    // The résumé button and the job box are still in the chain, but their page is hidden now, so
    // they must not appear.
    QCOMPARE(tab_walk(), (QList<QWidget*>{w.mode_combo(), w.language_combo(), w.skip_button(), w.back_button(),
                                          w.next_button()}));
    // Reached from outside the buttons too.
    w.stack()->setCurrentIndex(OnboardingWizard::DONE_PAGE);
    // The jump above goes past the Next button, so the page has to be filled by the change of page
    // itself.
    const QList<QLabel*> done = w.stack()->currentWidget()->findChildren<QLabel*>();
    QVERIFY(!done.isEmpty());
    QVERIFY(done.first()->isVisible());
    QVERIFY(done.first()->text().startsWith("You're all set"));
  }

  void skip_on_the_first_page() {
    // Differs from the "interview" that the wizard would save by default, so a skip that wrote the
    // combo's value would show.
    settings_->set(keys::MODE, "casual");
    OnboardingWizard w(settings_.get());
    QSignalSpy completed(&w, &OnboardingWizard::completed);
    QSignalSpy finished(&w, &QDialog::finished);
    w.show();
    QTest::mouseClick(w.skip_button(), Qt::LeftButton);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished[0][0].toInt(), int(QDialog::Rejected));
    // Skipping marks the onboarding as complete in the settings but does not send completed, which
    // goes with a save from the preferences page.
    QCOMPARE(completed.size(), 0);
    QCOMPARE(stored(keys::ONBOARDING_COMPLETE), Json(true));
    QCOMPARE(stored(keys::MODE), Json("casual"));
    QVERIFY(!QFile::exists(JOB_DESCRIPTION_FILE()));
  }

  // Closed on the permissions page: what the preferences page saved stays.
  void closing_after_preferences_keeps_the_save() {
    OnboardingWizard w(settings_.get());
    QSignalSpy completed(&w, &OnboardingWizard::completed);
    QSignalSpy finished(&w, &QDialog::finished);
    w.show();
    press_next(w, 3);
    // The third entry, stored as "casual"; the first two are "interview" and "meeting".
    w.mode_combo()->setCurrentIndex(2);
    press_next(w, 1);
    QCOMPARE(completed.size(), 1);
    QTest::mouseClick(w.findChild<QToolButton*>(), Qt::LeftButton);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished[0][0].toInt(), int(QDialog::Rejected));
    // Still one: closing neither saves again nor repeats the signal, and Rejected does not undo
    // what was stored.
    QCOMPARE(completed.size(), 1);
    QCOMPARE(stored(keys::MODE), Json("casual"));
    QCOMPARE(stored(keys::ONBOARDING_COMPLETE), Json(true));
  }

  void get_started_accepts() {
    OnboardingWizard w(settings_.get());
    QSignalSpy finished(&w, &QDialog::finished);
    w.show();
    // Five presses reach the last page, index 5, and the sixth is "Get started" itself.
    press_next(w, 6);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished[0][0].toInt(), int(QDialog::Accepted));
  }

  // The login window runs modally from the account page against a real
  // loopback website; its payload names the account.
  void sign_in_names_the_account_data() {
    QTest::addColumn<bool>("named");
    QTest::addColumn<QString>("status");
    QTest::newRow("stand-in service") << true << "Signed in as ann@example.com.";
    // The browser flow can sign in without learning a name.
    QTest::newRow("no user name") << false << "Signed in as your account.";
  }

  void sign_in_names_the_account() {
    QFETCH(bool, named);
    QFETCH(QString, status);
    test::DevServerProcess dev;
    QString error;
    QVERIFY2(dev.start(&error), qPrintable(error));
    // Set before the wizard and its login window exist, so that the sign-in goes to the loopback
    // website.
    qputenv("LUMORA_WEBSITE_URL", dev.url().toUtf8());

    OnboardingWizard w(settings_.get());
    w.show();
    press_next(w, 1);
    QCOMPARE(w.account_status()->text(), QString("Not signed in yet."));
    bool drove = false;
    // Runs inside the login window's own event loop, once it is open.
    QTimer::singleShot(0, &w, [&] {
      auto* login = w.findChild<LoginWindow*>();
      // A failed check in here returns from the lambda alone. drove then stays false, and the
      // check after the click stops the test itself.
      QVERIFY(login);
      drove = true;
      if (!named) {
        // Sends the signal by hand with an empty name, so this row needs no answer from the
        // website.
        Q_EMIT login->signed_in(QVariantMap{{"username", QString()}, {"token", "tok-1"}});
        login->accept();
        return;
      }
      login->username_edit()->setText("ann@example.com");
      login->password_edit()->setText("pw");
      login->sign_in_button()->click();
      QTimer::singleShot(20000, login, &QDialog::reject);  // never hang on a sign-in that fails
    });
    // Returns only once the modal login window has closed, so the checks below see the finished
    // sign-in.
    QTest::mouseClick(w.login_button(), Qt::LeftButton);
    qunsetenv("LUMORA_WEBSITE_URL");
    QVERIFY(drove);
    QCOMPARE(w.account_status()->text(), status);
    QVERIFY(w.account_status()->styleSheet().contains("#a3be8c"));
    QCOMPARE(w.login_button()->text(), QString("Switch account"));
    // Only this row signs in through the website; the other one just emits the signal, so stored
    // credentials are not expected there.
    if (named) QVERIFY(load_credentials().has_value());
  }
};

QTEST_MAIN(OnboardingTest)
#include "test_onboarding.moc"
