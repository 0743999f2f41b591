// The summary dialog against a stand-in service: streaming, the ways out, the
// automatic save and its names, copy and save to a chosen file.
#include "modules/core/directory_setup.h"
#include "modules/core/logging.h"
#include "modules/dialogs/session_summary.h"
#include "modules/look/dialogs.h"
#include "modules/service/api_client.h"
#include "modules/service/transcript_store.h"
#include "support/http_test_server.h"
#include "support/service_stub.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <memory>

using namespace lumora;

namespace {

// The constant is UTF-8 bytes. Decoding it here lets the tests compare it with dialog text, and
// toUtf8() turns it back into the bytes expected on disk.
QString summary_text() { return QString::fromUtf8(test::ServiceStub::SUMMARY_TEXT); }

// Lists by name pattern, so other files in the folder do not count. A folder that does not exist
// gives an empty list, not an error.
QStringList summary_files() {
  return QDir(PAST_INTERVIEWS_PATH()).entryList({QStringLiteral("summary_*")}, QDir::Files, QDir::Name);
}

}  // namespace

// Qt Test calls init() and cleanup() around each test function and each data row, so a row starts
// with a new service, a new home and an open session. A test that needs another start, such as a
// held stream or no session, changes it before open_dialog().
class SessionSummaryTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<test::ServiceStub> service_;
  std::unique_ptr<test::TempHome> home_;
  std::unique_ptr<LumoraClient> client_;

  // The dialog works on client_, so it must be gone before cleanup() resets that client. Holding
  // the returned pointer in a local of the test ensures this, also when a failed check returns
  // early.
  std::unique_ptr<SessionSummaryDialog> open_dialog() {
    auto dialog = std::make_unique<SessionSummaryDialog>(*client_);
    dialog->show();
    return dialog;
  }

 private Q_SLOTS:
  void initTestCase() { QVERIFY2(test::in_test_env(), "run inside tests/support/test-env (scripts/test)"); }

  void init() {
    dialogs::reset_for_testing();
    service_ = std::make_unique<test::ServiceStub>();
    QVERIFY(service_->start());
    home_ = std::make_unique<test::TempHome>();
    client_ = std::make_unique<LumoraClient>(service_->url());
    client_->set_credentials(QStringLiteral("ann"), QStringLiteral("token-abc"));
    // Without an open session the dialog ends with an error instead of a summary, as the "no open
    // session" row shows.
    QVERIFY(client_->start_session());
  }

  void cleanup() {
    // Torn down against the order of init(): the client goes while the service it talks to is
    // still there.
    client_.reset();
    home_.reset();
    service_.reset();
  }

  void streams_renders_and_saves() {
    auto dialog = open_dialog();
    // Busy until the stream ends; the request goes out on the next turn of the event loop.
    QCOMPARE(dialog->status_label()->text(), QString("Generating…"));
    QVERIFY(!dialog->copy_button()->isEnabled());
    QVERIFY(!dialog->save_button()->isEnabled());
    QCOMPARE(dialog->viewer()->toPlainText(), QString("Generating…"));
    QCOMPARE(dialog->windowTitle(), QString("Session insights"));

    // The spy can be attached after show() because the request waits for the event loop, which
    // first runs inside wait(). wait() returns false if no signal comes within five seconds.
    QSignalSpy completed(dialog.get(), &SessionSummaryDialog::stream_completed);
    QVERIFY(completed.wait());
    // The character cut between two pieces arrives whole.
    QCOMPARE(dialog->body(), summary_text());
    QCOMPARE(dialog->status_label()->text(), QString("Done"));
    QVERIFY(dialog->copy_button()->isEnabled());
    QVERIFY(dialog->save_button()->isEnabled());
    const QString shown = dialog->viewer()->toPlainText();
    // Finding the words without "##" shows that the viewer rendered the Markdown. The raw text is
    // checked through body() instead.
    QVERIFY2(shown.contains("Clear answers, très bien.") && !shown.contains("##"), qPrintable(shown));

    // Saved beside the transcripts, exactly as received.
    QCOMPARE(summary_files().size(), 1);
    // The anchors rule out a suffix: summary_2025-03-07_14-05-09.md matches, the same name ending
    // in _001.md does not. In an empty folder the plain name must be free.
    QVERIFY(QRegularExpression(R"(^summary_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.md$)").match(summary_files().at(0)).hasMatch());
    QCOMPARE(dialog->saved_path(), QDir(PAST_INTERVIEWS_PATH()).filePath(summary_files().at(0)));
    QCOMPARE(test::read_file(dialog->saved_path()), summary_text().toUtf8());
    // The dialog asks for the summary only; the session stays open.
    QCOMPARE(service_->count("/session_summary"), size_t(1));
    QCOMPARE(service_->count("/end_session"), size_t(0));
    QVERIFY(dialog->isVisible());
  }

  void ways_out_data() {
    QTest::addColumn<QString>("way");
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("whole");
    // "Close" and Escape leave the stream running; any other close stops it.
    QTest::newRow("Close") << "close" << int(QDialog::Accepted) << true;
    QTest::newRow("Escape") << "escape" << int(QDialog::Rejected) << true;
    QTest::newRow("header close button") << "header" << int(QDialog::Rejected) << false;
    QTest::newRow("window close") << "window" << int(QDialog::Rejected) << false;
  }

  void ways_out() {
    QFETCH(QString, way);
    QFETCH(int, result);
    QFETCH(bool, whole);
    // Hold keeps back the rest of the summary until release_gate(). It must be set before the
    // dialog's request goes out, which happens once events run.
    service_->set_summary_mode(test::ServiceStub::SummaryMode::Hold);
    auto dialog = open_dialog();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    QSignalSpy finished(dialog.get(), &QDialog::finished);
    QSignalSpy completed(dialog.get(), &SessionSummaryDialog::stream_completed);
    // Waits for the first part, so that the dialog is closed in the middle of the stream. Closed
    // sooner, the partial text compared below might not be there yet.
    QTRY_VERIFY(dialog->body().contains("très bien."));

    if (way == "close") QTest::mouseClick(dialog->close_button(), Qt::LeftButton);
    if (way == "escape") QTest::keyClick(dialog.get(), Qt::Key_Escape);
    if (way == "header") QTest::mouseClick(dialog->header_close_button(), Qt::LeftButton);
    if (way == "window") dialog->close();
    // finished comes during the click, key press or close() itself, so it is checked without
    // waiting. The stream has not reported completion at this point, not even in the rows where
    // closing stops it.
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).toInt(), result);
    QVERIFY(!dialog->isVisible());
    QCOMPARE(completed.size(), 0);

    service_->release_gate("summary");
    // wait() looks only for signals that arrive after it is called. Had completion already come,
    // it would time out, hence the look at the count first.
    QVERIFY(completed.size() == 1 || completed.wait());
    const QString partial = "## Summary\n\n- Clear answers, très bien.\n";
    // For "header" and "window" the body stays at what came before the gate, although the gate is
    // now open. For "close" and "escape" the hidden dialog goes on reading to the end.
    QCOMPARE(dialog->body(), whole ? summary_text() : partial);
    QCOMPARE(dialog->status_label()->text(), QString("Done"));
    // Whatever arrived is saved, the partial text of a stopped stream too.
    QCOMPARE(test::read_file(dialog->saved_path()), dialog->body().toUtf8());
    QCOMPARE(finished.size(), 1);
  }

  void failures_end_as_an_error_paragraph_data() {
    QTest::addColumn<bool>("session");
    QTest::addColumn<bool>("breaks");
    QTest::addColumn<QString>("starts");
    QTest::addColumn<QString>("error");
    QTest::newRow("no open session") << false << false << "" << "ERROR:No active session";
    // An empty error column means that the wording after "(Error: " is not compared. The received
    // text before it and the closing ")_" still are.
    QTest::newRow("stream breaks midway") << true << true << "## Summary\n\n- Clear answers, très bien.\n" << "";
  }

  void failures_end_as_an_error_paragraph() {
    QFETCH(bool, session);
    QFETCH(bool, breaks);
    QFETCH(QString, starts);
    QFETCH(QString, error);
    if (!session) QVERIFY(client_->end_session());
    if (breaks) service_->set_summary_mode(test::ServiceStub::SummaryMode::Break);
    const size_t asked = service_->count("/session_summary");
    auto dialog = open_dialog();
    QSignalSpy completed(dialog.get(), &SessionSummaryDialog::stream_completed);
    QVERIFY(completed.wait());
    const QString body = dialog->body();
    // The error follows the received text after a blank line. With nothing received the whole body
    // is "\n\n_(Error: ERROR:No active session)_".
    QVERIFY2(body.startsWith(starts + "\n\n_(Error: ") && body.endsWith(")_"), qPrintable(body));
    if (!error.isEmpty()) QCOMPARE(body, starts + "\n\n_(Error: " + error + ")_");
    // With no session the count stays at its earlier value: the dialog fails without a request
    // reaching the service.
    QCOMPARE(service_->count("/session_summary"), asked + (session ? 1 : 0));
    QCOMPARE(dialog->status_label()->text(), QString("Done"));
    QVERIFY(dialog->viewer()->toPlainText().contains("(Error: "));
    // Even an error paragraph alone is kept as a summary file.
    QCOMPARE(test::read_file(dialog->saved_path()), body.toUtf8());
  }

  void an_empty_stream_saves_nothing() {
    // A server of its own, because this test needs a successful reply with an empty body. The
    // locals are destroyed in reverse order: the dialog first, then the client, then the server.
    test::HttpTestServer server;
    server.post("/start_session", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"session_id":"s-empty"})", "application/json");
    });
    server.post("/session_summary", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "text/markdown");
    });
    QVERIFY(server.start());
    LumoraClient client(server.url());
    client.set_credentials(QStringLiteral("ann"), QStringLiteral("token-abc"));
    QVERIFY(client.start_session());
    SessionSummaryDialog dialog(client);
    dialog.show();
    QSignalSpy completed(&dialog, &SessionSummaryDialog::stream_completed);
    QVERIFY(completed.wait());
    QCOMPARE(dialog.status_label()->text(), QString("Done"));
    QCOMPARE(dialog.viewer()->toPlainText(), QString("Generating…"));
    QVERIFY(summary_files().isEmpty());
    // Known text goes on the clipboard first. Copying an empty body must replace it with nothing,
    // whereas an ignored click would leave "before".
    QApplication::clipboard()->setText("before");
    QTest::mouseClick(dialog.copy_button(), Qt::LeftButton);
    QCOMPARE(QApplication::clipboard()->text(), QString());
  }

  void two_summaries_in_one_second_keep_both() {
    auto first = open_dialog();
    auto second = open_dialog();
    QSignalSpy one(first.get(), &SessionSummaryDialog::stream_completed);
    QSignalSpy two(second.get(), &SessionSummaryDialog::stream_completed);
    // Waiting for the first dialog also runs the events of the second, which may complete
    // meanwhile, so the count is looked at before waiting.
    QVERIFY(one.size() == 1 || one.wait());
    QVERIFY(two.size() == 1 || two.wait());
    QVERIFY(!first->saved_path().isEmpty());
    QVERIFY(!second->saved_path().isEmpty());
    // Names carry whole seconds. If both saves fall in the same second, one gets a suffix; if the
    // clock ticks over between them, the stamps differ. The check holds either way.
    QVERIFY(first->saved_path() != second->saved_path());
    QCOMPARE(summary_files().size(), 2);
    for (const QString& name : summary_files())
      QCOMPARE(test::read_file(QDir(PAST_INTERVIEWS_PATH()).filePath(name)), summary_text().toUtf8());
  }

  void taken_names_get_the_next_free_suffix_data() {
    QTest::addColumn<QStringList>("taken");
    QTest::addColumn<QString>("expected");
    QTest::newRow("free") << QStringList{} << "summary_2025-03-07_14-05-09.md";
    // The suffix has three digits, starts at _001 and goes before the extension.
    QTest::newRow("taken") << QStringList{"summary_2025-03-07_14-05-09.md"} << "summary_2025-03-07_14-05-09_001.md";
    QTest::newRow("taken twice") << QStringList{"summary_2025-03-07_14-05-09.md", "summary_2025-03-07_14-05-09_001.md"}
                                 << "summary_2025-03-07_14-05-09_002.md";
  }

  void taken_names_get_the_next_free_suffix() {
    QFETCH(QStringList, taken);
    QFETCH(QString, expected);
    QVERIFY(QDir().mkpath(PAST_INTERVIEWS_PATH()));
    const QDir dir(PAST_INTERVIEWS_PATH());
    for (const QString& name : taken) QVERIFY(test::write_file(dir.filePath(name), "earlier " + name.toUtf8()));
    QString error;
    // Called directly with a fixed stamp, which makes the collisions repeatable. It returns the
    // path it wrote, which is not the requested one when that name is taken.
    const QString written = write_under_free_name(dir.filePath("summary_2025-03-07_14-05-09.md"), "new", &error);
    QCOMPARE(written, dir.filePath(expected));
    QCOMPARE(test::read_file(written), QByteArray("new"));
    for (const QString& name : taken) QCOMPARE(test::read_file(dir.filePath(name)), "earlier " + name.toUtf8());
    // Nothing but the summaries is left behind.
    QCOMPARE(dir.entryList(QDir::Files | QDir::Hidden).size(), taken.size() + 1);
    // Newest first in descending name order.
    QStringList names = dir.entryList(QDir::Files, QDir::Name | QDir::Reversed);
    // "_" sorts after ".", so the name ending in _001.md comes after the plain one and a reversed
    // listing puts the highest suffix first.
    QCOMPARE(names.first(), expected);
  }

  void copy_gives_feedback() {
    auto dialog = open_dialog();
    QSignalSpy completed(dialog.get(), &SessionSummaryDialog::stream_completed);
    QVERIFY(completed.wait());
    QTest::mouseClick(dialog->copy_button(), Qt::LeftButton);
    QCOMPARE(QApplication::clipboard()->text(), summary_text());
    QCOMPARE(dialog->copy_button()->text(), QString("Copied"));
    // A second press starts the 900 ms over.
    QTimer* feedback = dialog->copy_feedback_timer();
    QVERIFY(feedback->isActive() && feedback->interval() == SessionSummaryDialog::COPY_FEEDBACK_MS);
    // Makes the restart visible: with more than 300 of the 900 ms gone, the remaining time is
    // below 600 before the second press and above it afterwards. Without a restart it could only
    // go on falling.
    QTRY_VERIFY(feedback->remainingTime() < 600);
    QTest::mouseClick(dialog->copy_button(), Qt::LeftButton);
    QCOMPARE(dialog->copy_button()->text(), QString("Copied"));
    QVERIFY(feedback->remainingTime() > 600);
    QTRY_COMPARE(dialog->copy_button()->text(), QString("Copy"));
  }

  void save_to_a_chosen_file() {
    auto dialog = open_dialog();
    QSignalSpy completed(dialog.get(), &SessionSummaryDialog::stream_completed);
    QVERIFY(completed.wait());
    const QString chosen = home_->file("elsewhere/my summary.md");
    QVERIFY(test::write_file(chosen, "old content"));
    // Stands in for the user's choice in the file dialog. The chosen file exists already, and its
    // old content must be replaced whole.
    dialogs::set_next_file_names({chosen});
    QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
    QCOMPARE(test::read_file(chosen), summary_text().toUtf8());
    QCOMPARE(dialog->status_label()->text(), QString("Done"));

    // Cancelled: nothing happens.
    dialogs::set_next_file_names({});
    QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
    QCOMPARE(dialog->status_label()->text(), QString("Done"));

    dialogs::set_next_file_names({home_->file("no such folder/x.md")});
    QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
    QVERIFY2(dialog->status_label()->text().startsWith("Save failed: "), qPrintable(dialog->status_label()->text()));
  }

  void a_failed_automatic_save_is_reported() {
    // A file where the folder should be: the folder cannot be made.
    QVERIFY(QDir(PAST_INTERVIEWS_PATH()).removeRecursively());
    QVERIFY(test::write_file(PAST_INTERVIEWS_PATH(), "in the way"));
    QVERIFY(setup_logging(LOG_FILE()));
    auto dialog = open_dialog();
    QSignalSpy completed(dialog.get(), &SessionSummaryDialog::stream_completed);
    QVERIFY(completed.wait());
    // Logging ends before the log file is read, so the check works on a finished file.
    shutdown_logging();
    QVERIFY(dialog->saved_path().isEmpty());
    const QString status = dialog->status_label()->text();
    // The fixed text is 28 characters long, so a longer status proves that a reason follows it.
    QVERIFY2(status.startsWith("Could not save the summary: ") && status.size() > 28, qPrintable(status));
    const QString log = QString::fromUtf8(test::read_file(LOG_FILE()));
    QVERIFY2(log.contains("[WARNING] modules.session_summary: Could not save the summary: "), qPrintable(log));
  }
};

QTEST_MAIN(SessionSummaryTest)
#include "test_session_summary.moc"
