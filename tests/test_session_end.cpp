// Ending a session from the running window: the summary streams while the
// session is still open, the end call follows the dialog, and an end runs once.
// The notes and past-sessions windows open modally from the control bar and
// their shortcuts.
#include "modules/chat/chat_view.h"
#include "modules/core/directory_setup.h"
#include "modules/dialogs/session_summary.h"
#include "modules/service/api_client.h"
#include "modules/service/credentials.h"
#include "modules/window/control_bar.h"
#include "modules/window/main_window.h"
#include "modules/window/session_controller.h"
#include "support/service_stub.h"
#include "support/temp_home.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <memory>

using namespace lumora;

namespace {

int notices(ChatView* chat) {
  int n = 0;
  for (const auto& b : chat->bubbles()) n += b->body == "Session ended. Transcript saved to past sessions.";
  return n;
}

QStringList files(const QString& pattern) { return QDir(PAST_INTERVIEWS_PATH()).entryList({pattern}, QDir::Files); }

// The service paths in the order they were asked for.
std::vector<std::string> paths(test::ServiceStub& service) {
  std::vector<std::string> out;
  for (const auto& r : service.server().requests()) {
    if (r.path != "/") out.push_back(r.path);
  }
  return out;
}

}  // namespace

class SessionEndTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<test::ServiceStub> service_;
  std::unique_ptr<test::TempHome> home_;
  std::unique_ptr<MainWindow> w_;

  SessionSummaryDialog* summary() const { return w_->session()->summary_dialog(); }

 private Q_SLOTS:
  void initTestCase() { QVERIFY2(test::in_test_env(), "run inside tests/support/test-env (scripts/test)"); }

  void init() {
    service_ = test::start_service_for_app();
    QVERIFY(service_);
    home_ = std::make_unique<test::TempHome>();
    QVERIFY(save_credentials("ann", "token-abc"));
    w_ = std::make_unique<MainWindow>();
    w_->show();
    // The client knows the session a moment before the window has shown it.
    QTRY_VERIFY(w_->connection_label()->text().startsWith("Session active"));
  }

  void cleanup() {
    w_.reset();
    home_.reset();
    service_.reset();
    clear_credentials();
  }

  void the_summary_comes_first_and_the_session_ends_after_it() {
    QTest::mouseClick(w_->end_button(), Qt::LeftButton);
    QVERIFY(summary());
    QVERIFY(summary()->isVisible());
    QVERIFY(!summary()->isModal());
    QCOMPARE(summary()->parentWidget(), static_cast<QWidget*>(w_.get()));
    QVERIFY(!w_->end_button()->isEnabled());
    QSignalSpy completed(summary(), &SessionSummaryDialog::stream_completed);
    QVERIFY(completed.wait());
    // Streamed from the open session; nothing has ended it yet.
    QCOMPARE(summary()->body(), QString::fromUtf8(test::ServiceStub::SUMMARY_TEXT));
    QVERIFY(w_->client()->session_id().has_value());
    QVERIFY(w_->connection_label()->text().startsWith("Session active"));
    QCOMPARE(service_->count("/end_session"), size_t(0));

    QTest::mouseClick(summary()->close_button(), Qt::LeftButton);
    QTRY_COMPARE(w_->connection_label()->text(), QString("No session"));
    QCOMPARE(notices(w_->chat()), 1);
    QCOMPARE(paths(*service_), std::vector<std::string>({"/start_session", "/session_summary", "/end_session"}));
    QCOMPARE(files("summary_*.md").size(), 1);
    QCOMPARE(files("conversation_*.json").size(), 1);
    QVERIFY(!w_->end_button()->isVisible());
    QVERIFY(!w_->heartbeat()->isActive());
  }

  void close_while_streaming_keeps_the_whole_summary() {
    service_->set_summary_mode(test::ServiceStub::SummaryMode::Hold);
    w_->control_bar()->btn_end->click();
    QPointer<SessionSummaryDialog> dialog = summary();
    QVERIFY(dialog);
    QTRY_VERIFY(dialog->body().contains("très bien."));
    QTest::mouseClick(dialog->close_button(), Qt::LeftButton);
    // The session ends while the rest of the summary is still on its way.
    QTRY_COMPARE(w_->connection_label()->text(), QString("No session"));
    QCOMPARE(paths(*service_), std::vector<std::string>({"/start_session", "/session_summary", "/end_session"}));
    QVERIFY(files("summary_*.md").isEmpty());
    service_->release_gate("summary");
    QTRY_COMPARE(files("summary_*.md").size(), 1);
    QCOMPARE(test::read_file(QDir(PAST_INTERVIEWS_PATH()).filePath(files("summary_*.md").at(0))),
             QByteArray(test::ServiceStub::SUMMARY_TEXT));
    // Its work done, the hidden dialog goes.
    QTRY_VERIFY(!dialog);
  }

  // Closed at once, before the service has even answered the summary request:
  // the end call still comes after it, so the summary is not refused for want
  // of a session.
  void closed_before_the_summary_answers() {
    QTest::mouseClick(w_->end_button(), Qt::LeftButton);
    SessionSummaryDialog* dialog = summary();
    QVERIFY(dialog);
    QTest::mouseClick(dialog->close_button(), Qt::LeftButton);
    QTRY_COMPARE(w_->connection_label()->text(), QString("No session"));
    QCOMPARE(paths(*service_), std::vector<std::string>({"/start_session", "/session_summary", "/end_session"}));
    QTRY_COMPARE(files("summary_*.md").size(), 1);
    QCOMPARE(notices(w_->chat()), 1);
  }

  void an_end_runs_once() {
    service_->set_summary_mode(test::ServiceStub::SummaryMode::Hold);
    QTest::mouseClick(w_->end_button(), Qt::LeftButton);
    SessionSummaryDialog* first = summary();
    QVERIFY(first);
    // While the summary is open: the control bar, the shortcut and the window's own operation.
    w_->control_bar()->btn_end->click();
    QTest::keyClick(w_.get(), Qt::Key_E, Qt::ControlModifier);
    w_->on_end_session();
    QCOMPARE(summary(), first);
    QCOMPARE(w_->findChildren<SessionSummaryDialog*>().size(), 1);

    // While the end call is on its way.
    QTRY_VERIFY(first->answered());
    QTest::mouseClick(first->close_button(), Qt::LeftButton);
    QVERIFY(w_->session()->end_in_flight());
    w_->control_bar()->btn_end->click();
    w_->on_end_session();
    QTRY_COMPARE(w_->connection_label()->text(), QString("No session"));
    service_->release_gate("summary");
    QTRY_COMPARE(files("summary_*.md").size(), 1);

    // And after it, with no session left.
    w_->on_end_session();
    QVERIFY(!summary());
    QCOMPARE(paths(*service_), std::vector<std::string>({"/start_session", "/session_summary", "/end_session"}));
    QCOMPARE(notices(w_->chat()), 1);
    QCOMPARE(files("conversation_*.json").size(), 1);
  }

  // Quitting while the summary is on screen: the quit's end call and the
  // dialog closing with the application make one end call between them.
  void quitting_with_the_summary_open_ends_once_data() {
    QTest::addColumn<bool>("closed_first");
    QTest::newRow("quit, then the dialog closes") << false;
    QTest::newRow("the dialog closes, then quit") << true;
  }

  void quitting_with_the_summary_open_ends_once() {
    QFETCH(bool, closed_first);
    QTest::mouseClick(w_->end_button(), Qt::LeftButton);
    QPointer<SessionSummaryDialog> dialog = summary();
    QVERIFY(dialog);
    QTRY_VERIFY(dialog->answered());
    if (closed_first) dialog->close();
    w_->on_quit();
    // As the application does with its windows when it quits.
    if (dialog) dialog->close();
    QTRY_COMPARE(files("conversation_*.json").size(), 1);
    QTRY_COMPARE(w_->connection_label()->text(), QString("No session"));
    QTRY_VERIFY(!w_->session()->end_in_flight());
    QCOMPARE(service_->count("/end_session"), size_t(1));
  }

  void records_windows_open_modally_data() {
    QTest::addColumn<QString>("trigger");
    QTest::addColumn<QString>("window");
    QTest::newRow("notes button") << "notes button" << "lumora::MyNotesWindow";
    QTest::newRow("notes shortcut") << "Ctrl+B" << "lumora::MyNotesWindow";
    QTest::newRow("past sessions button") << "past sessions button" << "lumora::PastSessionsWindow";
    QTest::newRow("past sessions shortcut") << "Ctrl+P" << "lumora::PastSessionsWindow";
  }

  void records_windows_open_modally() {
    QFETCH(QString, trigger);
    QFETCH(QString, window);
    QString seen;
    QWidget* parent = nullptr;
    // Runs inside the window's own event loop, once it is up.
    QTimer::singleShot(0, this, [&] {
      if (QWidget* modal = QApplication::activeModalWidget()) {
        seen = QString::fromUtf8(modal->metaObject()->className());
        parent = modal->parentWidget();
        if (auto* d = qobject_cast<QDialog*>(modal)) d->reject();
      }
    });
    if (trigger == "notes button") w_->control_bar()->btn_notes->click();
    if (trigger == "past sessions button") w_->control_bar()->btn_past_sessions->click();
    if (trigger == "Ctrl+B") QTest::keyClick(w_.get(), Qt::Key_B, Qt::ControlModifier);
    if (trigger == "Ctrl+P") QTest::keyClick(w_.get(), Qt::Key_P, Qt::ControlModifier);
    QCOMPARE(seen, window);
    QCOMPARE(parent, static_cast<QWidget*>(w_.get()));
    QVERIFY(!QApplication::activeModalWidget());
  }
};

QTEST_MAIN(SessionEndTest)
#include "test_session_end.moc"
