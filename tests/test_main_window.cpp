// The running window against a stand-in service, with credentials in the real
// Secret Service of the test environment.
#include "modules/audio/transcriber.h"
#include "modules/chat/chat_view.h"
#include "modules/chat/composer.h"
#include "modules/core/directory_setup.h"
#include "modules/core/settings_store.h"
#include "modules/dialogs/login_window.h"
#include "modules/dialogs/onboarding.h"
#include "modules/dialogs/session_summary.h"
#include "modules/look/toast.h"
#include "modules/service/api_client.h"
#include "modules/service/credentials.h"
#include "modules/window/control_bar.h"
#include "modules/window/main_window.h"
#include "support/service_stub.h"
#include "support/temp_home.h"
#include "support/ui_probe.h"

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QRawFont>
#include <QScreen>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <memory>

using namespace lumora;

namespace {

QStringList bubble_texts(ChatView* chat) {
  QStringList out;
  for (const auto& b : chat->bubbles()) out << b->sender + ": " + b->body;
  return out;
}

// Ending a session waits for its summary dialog; its "Close" lets the end call go.
void close_summary(MainWindow* w) {
  QTRY_VERIFY(w->session()->summary_dialog());
  QTest::mouseClick(w->session()->summary_dialog()->close_button(), Qt::LeftButton);
}

// Closes the next modal dialog as soon as it shows, and records its type.
void reject_next_modal(QString* seen) {
  auto* timer = new QTimer();
  QObject::connect(timer, &QTimer::timeout, [timer, seen] {
    if (QWidget* w = QApplication::activeModalWidget()) {
      *seen = QString::fromUtf8(w->metaObject()->className());
      if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start(10);
}

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<test::ServiceStub> service_;
  std::unique_ptr<test::TempHome> home_;

  std::unique_ptr<MainWindow> make_window() {
    auto w = std::make_unique<MainWindow>();
    w->show();
    return w;
  }

 private Q_SLOTS:
  void initTestCase() { QVERIFY2(test::in_test_env(), "run inside tests/support/test-env (scripts/test)"); }

  void init() {
    service_ = test::start_service_for_app();
    QVERIFY(service_);
    home_ = std::make_unique<test::TempHome>();
    QVERIFY(save_credentials("ann", "token-abc"));
  }

  void cleanup() {
    home_.reset();
    service_.reset();
    clear_credentials();
  }

  // The onboarding wizard's permission page suspends stay-on-top and its done
  // page restores it: the main window keeps its native window throughout, so it
  // is not mapped anew above the wizard that is still running.
  void stay_on_top_suspended_and_restored_in_place() {
    auto w = make_window();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    const WId id = w->winId();
    const bool wanted = w->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
    QVERIFY(wanted);
    w->suspend_always_on_top();
    QCOMPARE(w->winId(), id);
    QVERIFY(w->isVisible());
    QVERIFY(!w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    w->restore_always_on_top();
    QCOMPARE(w->winId(), id);
    QVERIFY(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  }

  void automatic_start_and_start_shortcut_while_connecting() {
    service_->hold_start(true);
    auto w = make_window();
    QCOMPARE(w->connection_label()->text(), QString("No session"));
    QTRY_COMPARE(w->connection_label()->text(), QString("Connecting…"));
    QVERIFY(!w->start_button()->isEnabled());
    // Pressing start again while connecting starts nothing more.
    QTest::keyClick(w.get(), Qt::Key_N, Qt::ControlModifier);
    w->on_start_session();
    service_->release_gate("start");
    QTRY_COMPARE(w->connection_label()->text(), QString("Session active · sess-012…"));
    QCOMPARE(service_->count("/start_session"), size_t(1));
    QVERIFY(!w->start_button()->isVisible());
    QVERIFY(w->end_button()->isVisible());
    QCOMPARE(w->end_button()->text(), QString("End"));
    QVERIFY(w->control_bar()->btn_end->isVisible());
    QVERIFY(w->heartbeat()->isActive());
    QVERIFY(bubble_texts(w->chat()).contains("Lumora: Session started — ready to listen."));
    const auto start = service_->requests_to("/start_session").front();
    QCOMPARE(start.header("Authorization"), std::string("Bearer token-abc"));
  }

  // On a bare X server nothing moves the windows: the bar sits at the top
  // centre of the work area and the main window under it, centred too.
  void control_bar_at_top_centre_main_window_under_it() {
    auto w = make_window();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    ControlBar* bar = w->control_bar();
    QTRY_COMPARE(bar->frameGeometry().topLeft(),
                 QPoint(area.left() + (area.width() - bar->width()) / 2, area.top() + 24));
    QTRY_COMPARE(w->frameGeometry().topLeft(),
                 QPoint(area.left() + (area.width() - w->width()) / 2, bar->frameGeometry().bottom() + 12));
  }

  // The status dot comes in the font the program picked among the installed
  // ones, as on this platform, whatever the sheet asks for first: a stand-in
  // font without the character sends the font system through every installed
  // font while the window first shows, and the dot keeps that font through
  // its changes of colour.
  void status_dot_is_in_a_font_that_has_it() {
    const QChar dot(0x25CF);
    const QFont picked(QStringLiteral("DejaVu Sans"), 10);
    if (!QRawFont::fromFont(picked).supportsCharacter(dot)) QSKIP("DejaVu Sans is not installed");
    const QFont before = QApplication::font();
    QApplication::setFont(picked);
    auto w = make_window();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QCOMPARE(w->connection_dot()->text(), QString(dot));
    QVERIFY(QRawFont::fromFont(w->connection_dot()->font()).supportsCharacter(dot));
    QTRY_COMPARE(w->connection_label()->text(), QString("Session active · sess-012…"));
    QVERIFY(QRawFont::fromFont(w->connection_dot()->font()).supportsCharacter(dot));
    w.reset();
    QApplication::setFont(before);
  }

  void credentials_are_read_after_the_first_paint() {
    MainWindow w;
    // Not shown, never painted: nothing reads the store, so nothing starts.
    QTest::qWait(500);
    QVERIFY(!w.client()->has_credentials());
    QCOMPARE(service_->count("/start_session"), size_t(0));
    w.show();
    QTRY_VERIFY(w.client()->has_credentials());
    QTRY_VERIFY(w.client()->session_id().has_value());
  }

  void refused_start_shows_sixty_characters() {
    const QString detail = QString("x").repeated(40) + QString("y").repeated(60);
    service_->fail_start(503, nlohmann::json{{"detail", detail.toStdString()}}.dump());
    auto w = make_window();
    QTRY_VERIFY(w->connection_label()->text().startsWith("xxxx"));
    QCOMPARE(w->connection_label()->text(), detail.left(60));
    QVERIFY(test::toast_texts(w->toasts()).contains(detail));
    QVERIFY(w->start_button()->isVisible());
    QVERIFY(w->start_button()->isEnabled());
    QVERIFY(!w->heartbeat()->isActive());
  }

  void unreachable_service() {
    qputenv("LUMORA_SERVER_API", "http://127.0.0.1:9");
    auto w = make_window();
    QTRY_VERIFY(w->start_button()->isEnabled() && w->connection_label()->text() != "Connecting…" &&
                w->connection_label()->text() != "No session");
    QVERIFY(!w->connection_label()->text().isEmpty());
    QVERIFY(w->connection_label()->text().size() <= 60);
    QVERIFY(!test::toast_texts(w->toasts()).isEmpty());
  }

  void ending_writes_transcript_and_notice() {
    auto w = make_window();
    QTRY_VERIFY(w->connection_label()->text().startsWith("Session active"));
    QTest::mouseClick(w->end_button(), Qt::LeftButton);
    close_summary(w.get());
    QTRY_COMPARE(w->connection_label()->text(), QString("No session"));
    QVERIFY(bubble_texts(w->chat()).contains("Lumora: Session ended. Transcript saved to past sessions."));
    const QStringList files = QDir(PAST_INTERVIEWS_PATH()).entryList({"conversation_*.json"});
    QCOMPARE(files.size(), 1);
    QVERIFY(test::read_file(PAST_INTERVIEWS_PATH() + "/" + files[0]).contains("déjà-vu"));
    QVERIFY(w->start_button()->isVisible());
    QVERIFY(!w->end_button()->isVisible());
    QVERIFY(!w->control_bar()->btn_end->isVisible());
    QVERIFY(!w->heartbeat()->isActive());
  }

  void failing_end_still_returns_to_no_session() {
    auto w = make_window();
    QTRY_VERIFY(w->connection_label()->text().startsWith("Session active"));
    w->client()->drop_idle_connections();  // or the server waits for the idle connection to time out
    service_.reset();                      // the service goes away
    w->on_end_session();
    // The summary says why it failed; closing it still ends the session.
    QTRY_VERIFY(w->session()->summary_dialog() && !w->session()->summary_dialog()->busy());
    QVERIFY(w->session()->summary_dialog()->body().startsWith("\n\n_(Error: ERROR:"));
    close_summary(w.get());
    QTRY_COMPARE(w->connection_label()->text(), QString("No session"));
    // Said as it is: the end failed and nothing was saved.
    QVERIFY(bubble_texts(w->chat()).contains("Lumora: Session ended. No transcript was saved."));
    bool told = false;
    for (const QString& t : test::toast_texts(w->toasts()))
      told |= t.startsWith("End session failed: Cannot reach the server: ");
    QVERIFY2(told, qPrintable(test::toast_texts(w->toasts()).join(" | ")));
    QVERIFY(w->client()->session_id() == std::nullopt);
    service_ = std::make_unique<test::ServiceStub>();
  }

  void heartbeat_pings_only_during_a_session() {
    auto w = make_window();
    QTRY_VERIFY(w->connection_label()->text().startsWith("Session active"));
    w->heartbeat()->setInterval(40);
    w->heartbeat()->start();
    QTRY_VERIFY(service_->count("/") >= 2);
    w->on_end_session();
    close_summary(w.get());
    QTRY_COMPARE(w->connection_label()->text(), QString("No session"));
    QVERIFY(!w->heartbeat()->isActive());
    QSignalSpy pings(w.get(), &MainWindow::heartbeat_sent);
    QTest::qWait(200);
    QCOMPARE(pings.size(), 0);
  }

  void signed_out_start_data() {
    QTest::addColumn<bool>("setup_done");
    QTest::addColumn<QString>("window");
    QTest::newRow("first run") << false << "lumora::OnboardingWizard";
    QTest::newRow("set up before") << true << "lumora::LoginWindow";
  }

  // Without credentials the first run opens the wizard, later runs the sign-in window.
  void signed_out_start() {
    QFETCH(bool, setup_done);
    QFETCH(QString, window);
    clear_credentials();
    if (setup_done) SettingsStore().set("onboarding_complete", true);
    QString modal;
    reject_next_modal(&modal);
    auto w = make_window();
    QTRY_COMPARE(modal, window);
    QCOMPARE(w->connection_label()->text(), QString("No session"));
  }

  // The wizard saves at its preferences page and says so while still open;
  // still signed out when it closes, the sign-in window follows it.
  void wizard_completes_then_sign_in_follows() {
    clear_credentials();
    QStringList seen;
    QList<QWidget*> handled;
    QString toast_while_open;
    // Declared after what it captures, so a failing check stops it before they go.
    QTimer driver_timer;
    auto* driver = &driver_timer;
    connect(driver, &QTimer::timeout, this, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal || handled.contains(modal)) return;
      handled << modal;
      seen << QString::fromLatin1(modal->metaObject()->className());
      if (auto* wizard = qobject_cast<OnboardingWizard*>(modal)) {
        wizard->mode_combo()->setCurrentIndex(wizard->mode_combo()->findData("meeting"));
        while (wizard->current_page() < OnboardingWizard::DONE_PAGE) wizard->next();
        if (auto* main = qobject_cast<MainWindow*>(wizard->parentWidget())) {
          const QStringList texts = test::toast_texts(main->toasts());
          if (!texts.isEmpty()) toast_while_open = texts.last();
        }
        wizard->next();
      } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
        dialog->reject();
      }
    });
    driver->start(10);
    auto w = make_window();
    QTRY_COMPARE(seen, QStringList({"lumora::OnboardingWizard", "lumora::LoginWindow"}));
    // Only one sign-in window, though both the wizard's finish and its closing ask for it.
    QTest::qWait(500);
    QCOMPARE(seen, QStringList({"lumora::OnboardingWizard", "lumora::LoginWindow"}));
    driver->stop();
    QCOMPARE(toast_while_open, QString("Setup complete — start a session when you're ready."));
    QVERIFY(w->settings()->get_bool("onboarding_complete"));
    QCOMPARE(w->settings()->get_string("mode"), QString("meeting"));
    QCOMPARE(w->connection_label()->text(), QString("No session"));
  }

  void listen_without_session_starts_one_then_listens() {
    clear_credentials();
    SettingsStore().set("onboarding_complete", true);
    QString modal;
    reject_next_modal(&modal);
    auto w = make_window();
    QTRY_COMPARE(modal, QString("lumora::LoginWindow"));
    QCOMPARE(w->connection_label()->text(), QString("No session"));
    QVERIFY(save_credentials("ann", "token-abc"));
    // Listen with no credentials: refused, but the request to listen is kept.
    QTest::mouseClick(w->control_bar()->btn_record, Qt::LeftButton);
    QTRY_VERIFY(test::toast_texts(w->toasts()).contains("Add credentials in Settings first."));
    // Nothing listens yet, and the bar says so.
    QCOMPARE(w->control_bar()->btn_record->text(), QString("  Listen"));
    QVERIFY(!w->control_bar()->recording());
    // A later sign-in starts the session and the listening.
    QVariantMap payload{{"username", "ann"}, {"token", "token-abc"}};
    QMetaObject::invokeMethod(w.get(), [&] { w->on_settings_saved(); });
    QTRY_VERIFY(w->connection_label()->text().startsWith("Session active"));
    QTRY_VERIFY(w->transcriber()->is_running());
    QVERIFY(w->control_bar()->recording());
    w->toggle_recording();
    QVERIFY(!w->transcriber()->is_running());
    QTRY_VERIFY(!w->control_bar()->recording());
  }

  // Listen without a session whose start then fails: the bar goes back to its
  // idle look.
  void listen_whose_start_fails_shows_idle_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::newRow("refused") << 403 << R"({"detail": "Subscription expired"})";
    QTest::newRow("reply not understood") << 200 << "not json";
  }
  void listen_whose_start_fails_shows_idle() {
    QFETCH(int, status);
    QFETCH(QString, body);
    auto w = make_window();
    QTRY_VERIFY(w->connection_label()->text().startsWith("Session active"));
    w->on_end_session();
    close_summary(w.get());
    QTRY_COMPARE(w->connection_label()->text(), QString("No session"));
    service_->fail_start(status, body.toStdString());
    const qsizetype toasts = test::toast_texts(w->toasts()).size();
    QTest::mouseClick(w->control_bar()->btn_record, Qt::LeftButton);
    QCOMPARE(w->control_bar()->btn_record->text(), QString("  Listening…"));
    QTRY_VERIFY(test::toast_texts(w->toasts()).size() > toasts);
    QTRY_COMPARE(w->control_bar()->btn_record->text(), QString("  Listen"));
    QVERIFY(!w->control_bar()->recording());
    QVERIFY(!w->transcriber()->is_running());
  }

  void mode_change_is_stored_and_announced() {
    auto w = make_window();
    QTRY_VERIFY(w->connection_label()->text().startsWith("Session active"));
    w->mode_combo()->setCurrentIndex(w->mode_combo()->findData("meeting"));
    QCOMPARE(w->settings()->get_string("mode"), QString("meeting"));
    QCOMPARE(w->client()->mode(), QString("meeting"));
    QVERIFY(test::toast_texts(w->toasts()).contains("Mode change applies on the next session start."));
  }
};

QTEST_MAIN(MainWindowTest)
#include "test_main_window.moc"
