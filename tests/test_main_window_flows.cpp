// Questions, answers and window behaviour of the running window against a
// stand-in service.
#include "modules/service/api_client.h"
#include "modules/audio/audio_capture.h"
#include "modules/chat/chat_view.h"
#include "modules/chat/composer.h"
#include "modules/window/control_bar.h"
#include "modules/service/credentials.h"
#include "modules/core/directory_setup.h"
#include "modules/core/logging.h"
#include "modules/window/main_window.h"
#include "modules/dialogs/session_summary.h"
#include "modules/core/settings_store.h"
#include "modules/look/toast.h"
#include "modules/audio/transcriber.h"
#include "support/audio_fixtures.h"
#include "support/service_stub.h"
#include "support/temp_home.h"
#include "support/ui_probe.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QScreen>
#include <QTextEdit>
#include <QToolButton>
#include <QtTest>

#include <memory>

using namespace lumora;

namespace {

QString make_png(const QString& name) {
  const QString path = QDir(TEMP_PATH()).filePath(name);
  QImage img(8, 8, QImage::Format_RGB32);
  img.fill(Qt::red);
  img.save(path, "PNG");
  return path;
}

}  // namespace

// Qt Test calls init() before and cleanup() after each test slot, so each test has its own
// service, home and window, with a session already running. The start notice is bubble 0, which
// makes a first question bubble 1 and its answer bubble 2.
class MainWindowFlowsTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<test::ServiceStub> service_;
  std::unique_ptr<test::TempHome> home_;
  // Declared last, so the window is destroyed first even if cleanup() does not reset it. It must
  // not outlive the service and home it works with.
  std::unique_ptr<MainWindow> w_;

  QList<BubblePtr> bubbles() const { return w_->chat()->bubbles(); }
  // A negative index counts from the end: with three bubbles, bubble(-2) reads at(1). Right after
  // a send, -2 is the question and -1 its answer. The returned pointer stays on the same bubble
  // when later ones shift the indexes.
  BubblePtr bubble(int i) const {
    const auto all = bubbles();
    return all.at(i < 0 ? all.size() + i : i);
  }

 private Q_SLOTS:
  // Runs once before the tests; when it fails, Qt Test runs none of them, so the credential store
  // outside the test environment is not touched.
  void initTestCase() { QVERIFY2(test::in_test_env(), "run inside tests/support/test-env (scripts/test)"); }

  // The window starts a session by itself once shown, so the service, home and credentials have to
  // be in place before it is built.
  void init() {
    service_ = test::start_service_for_app();
    QVERIFY(service_);
    home_ = std::make_unique<test::TempHome>();
    QVERIFY(save_credentials("ann", "token-abc"));
    w_ = std::make_unique<MainWindow>();
    w_->show();
    QTRY_VERIFY(w_->client()->session_id().has_value());
    QTRY_COMPARE(bubbles().size(), 1);  // "Session started"
  }

  void cleanup() {
    // The window goes first, while its service and home still exist. The credentials go last, so
    // the next test starts from a cleared store.
    w_.reset();
    home_.reset();
    service_.reset();
    clear_credentials();
  }

  void typed_question_streams_into_its_bubble() {
    // The log has to be open before the question is sent, or the latency line checked below would
    // not reach the file.
    QVERIFY(setup_logging(LOG_FILE()));
    w_->settings()->set("short_answers", true);
    w_->settings()->set("custom_prompt", "Be kind");
    w_->composer()->text_edit()->setPlainText("  Why Qt?  ");
    w_->composer_send();
    // Checked without waiting: composer_send() adds the question and its empty, streaming answer
    // before it returns. The outer spaces of the typed text are gone from the question.
    QCOMPARE(bubble(-2)->sender, QString("You"));
    QCOMPARE(bubble(-2)->body, QString("Why Qt?"));
    QCOMPARE(w_->composer()->text_edit()->toPlainText(), QString());
    QTRY_VERIFY(!bubble(-1)->streaming);
    QCOMPARE(bubble(-1)->body, QString("Answer to: Why Qt? — fin."));
    const auto req = service_->requests_to("/process_audio").back();
    QVERIFY(req.query.find("short=true") != std::string::npos);
    // The match stops before the space in "Be kind", so it does not depend on how a space is
    // encoded in the query.
    QVERIFY(req.query.find("custom_prompt=Be") != std::string::npos);
    QVERIFY(w_->pending_text().empty());
    // The latency of every answer is logged once, when its first words are on screen.
    const QString log = QString::fromUtf8(test::read_file(LOG_FILE()));
    QCOMPARE(log.count(QRegularExpression(QStringLiteral(R"(\[INFO\] [\w.]+: PERF answer first piece after \d+ ms\n)"))), 1);
    shutdown_logging();
  }

  void no_session_keeps_the_composer() {
    // The client keeps its session id until the summary dialog is accepted, hence the two waits
    // before the send is tried.
    w_->on_end_session();
    QTRY_VERIFY(w_->session()->summary_dialog());
    w_->session()->summary_dialog()->accept();
    QTRY_VERIFY(!w_->client()->session_id().has_value());
    // Counted after the session has ended, because ending adds a notice of its own to the chat.
    const size_t before = bubbles().size();
    w_->composer()->text_edit()->setPlainText("keep me");
    w_->composer_send();
    QCOMPARE(w_->composer()->text_edit()->toPlainText(), QString("keep me"));
    QCOMPARE(bubbles().size(), before);
    QVERIFY(test::toast_texts(w_->toasts()).contains("Start a session first."));
  }

  void follow_up_prefix_names_questions_in_flight() {
    // The [hold:a] mark makes the service keep that answer open until release_gate("a"). A and B
    // are therefore still pending when C is sent.
    w_->composer()->text_edit()->setPlainText("A [hold:a]");
    w_->composer_send();
    w_->composer()->text_edit()->setPlainText("B [hold:b]");
    w_->composer_send();
    w_->composer()->text_edit()->setPlainText("C");
    w_->composer_send();
    QTRY_COMPARE(service_->count("/process_audio"), size_t(3));
    const auto reqs = service_->requests_to("/process_audio");
    // C has no hold mark, so its answer finishes while the two before it still wait.
    QTRY_VERIFY(!bubble(-1)->streaming);
    QCOMPARE(bubble(-2)->body, QString("C"));
    // The third question names the other two, in order.
    bool found = false;
    // The requests run side by side and may arrive in any order, so C's is searched for by its
    // text. B's own request may carry a prefix too, but does not contain "\n\nC".
    for (const auto& r : reqs) {
      httplib::Params params;
      httplib::detail::parse_query_text(r.query, params);
      const auto it = params.find("transcription");
      if (it != params.end() && it->second.find("\n\nC") != std::string::npos) {
        QCOMPARE(QString::fromStdString(it->second),
                 QString("(Follow-up: previous question(s) still being answered: A [hold:a] | B [hold:b])\n\nC"));
        found = true;
      }
    }
    QVERIFY(found);
    // Both gates must open, or pending_text() would keep its entries and the wait below would time
    // out.
    service_->release_gate("a");
    service_->release_gate("b");
    QTRY_VERIFY(w_->pending_text().empty());
  }

  void image_only_message() {
    const QString a = make_png("a.png");
    const QString b = make_png("b.png");
    w_->composer()->add_attachment(a);
    w_->composer()->add_attachment(b);
    w_->composer_send();
    QCOMPARE(bubble(-2)->body, QString("📎 attached"));
    QTRY_VERIFY(!bubble(-1)->streaming);
    QCOMPARE(bubble(-1)->body, QString("Seen 2 images."));
    // value() gives null for a missing button, so an absent one passes as well as a hidden one.
    // isHidden() asks about the button itself, not whether its parents are on screen.
    QVERIFY(!bubble(-1)->action_buttons.value("regenerate") || bubble(-1)->action_buttons.value("regenerate")->isHidden());
    const auto req = service_->requests_to("/process_multi_images").back();
    // The text goes along, empty, before the image count.
    QCOMPARE(QString::fromStdString(req.query), QString("text=&image_count=2"));
    QCOMPARE(req.files.size(), size_t(2));
    QVERIFY(w_->composer()->attachments().isEmpty());
  }

  void escape_stops_newest_typed_answer_first() {
    w_->composer()->text_edit()->setPlainText("old [hold:x]");
    w_->composer_send();
    // Held as a pointer, because the next send moves this answer from index -1 to -3.
    const auto old_answer = bubble(-1);
    w_->composer()->text_edit()->setPlainText("new [hold:y]");
    w_->composer_send();
    const auto new_answer = bubble(-1);
    // Both answers must show their first piece before anything is stopped; the bodies compared
    // below consist of exactly that piece.
    QTRY_VERIFY(new_answer->body.startsWith("Thinking about y"));
    QTRY_VERIFY(old_answer->body.startsWith("Thinking about x"));
    w_->cancel_or_blur();
    // Opening the gate lets the service send the rest of the stopped answer, which gives late text
    // a chance to appear if the stop did not hold.
    service_->release_gate("y");
    QTRY_VERIFY(!new_answer->streaming);
    QVERIFY(old_answer->streaming);
    QCOMPARE(new_answer->body, QString("Thinking about y… "));  // the chunk after the stop is not shown
    w_->cancel_or_blur();
    service_->release_gate("x");
    QTRY_VERIFY(!old_answer->streaming);
    QCOMPARE(old_answer->body, QString("Thinking about x… "));
    // Then the spoken answers: every segment in flight is cancelled.
    service_->set_transcript("Spoken [hold:s]");
    const std::vector<float> tone = test::sine_block(220.0, 0.3, 16000);
    // Handing the segment straight to the transcriber skips audio capture. What the tone sounds
    // like does not matter, since the service replies with the transcript set above.
    w_->transcriber()->on_segment(to_wav_bytes(tone), "speaker");
    QTRY_VERIFY(!w_->pending_voice().empty());
    QTRY_VERIFY(bubble(-1)->body.startsWith("Spoken answer"));
    const auto spoken = bubble(-1);
    w_->cancel_or_blur();
    service_->release_gate("s");
    QTRY_VERIFY(w_->pending_voice().empty());
    QVERIFY(!spoken->streaming);
    QCOMPARE(spoken->body, QString("Spoken answer… "));
    // Nothing in flight: Esc takes the focus from the composer.
    w_->composer()->focus_input();
    w_->activateWindow();
    w_->cancel_or_blur();
    QVERIFY(!w_->composer()->text_edit()->hasFocus());
  }

  void regenerate_and_edit() {
    w_->composer()->text_edit()->setPlainText("Q1");
    w_->composer_send();
    QTRY_VERIFY(!bubble(-1)->streaming);
    const auto user = bubble(-2);
    const auto answer = bubble(-1);
    w_->composer()->text_edit()->setPlainText("unsent draft");
    // Regenerate sends the question again as a new pair of bubbles, so the pointer differs
    // although the text is the same. The unsent draft is lost on the way.
    answer->action_buttons.value("regenerate")->click();
    QCOMPARE(bubble(-2)->body, QString("Q1"));
    QVERIFY(bubble(-2) != user);
    QCOMPARE(w_->composer()->text_edit()->toPlainText(), QString());
    QTRY_VERIFY(!bubble(-1)->streaming);
    // Counted after the new answer is complete, so the last check shows that edit only fills the
    // composer and sends nothing.
    const size_t count = bubbles().size();
    user->action_buttons.value("edit")->click();
    QCOMPARE(w_->composer()->text_edit()->toPlainText(), QString("Q1"));
    QCOMPARE(bubbles().size(), count);
  }

  void spoken_segment_from_system_audio() {
    w_->settings()->set("speaker_enabled", true);
    // With the microphone off, the segment can only come from system audio, which is what labels
    // it "Interviewer".
    w_->settings()->set("mic_enabled", false);
    service_->set_transcript("Where do you see yourself?");
    QVERIFY(w_->transcriber()->start());
    const QString wav = test::make_speech_wav("Tell me about a project you are proud of.", home_->path());
    QVERIFY(!wav.isEmpty());
    QVERIFY(test::play_into_sink(wav));
    // Three bubbles are the start notice, the question and its answer. The question's bubble can
    // appear before its transcript, so its text is waited for separately.
    QTRY_VERIFY_WITH_TIMEOUT(bubbles().size() >= 3, 20000);
    const auto user = bubble(1);
    const auto answer = bubble(2);
    QCOMPARE(user->sender, QString("Interviewer"));
    QCOMPARE(answer->sender, QString("Lumora"));
    QTRY_COMPARE_WITH_TIMEOUT(user->body, QString("Where do you see yourself?"), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!answer->streaming, 20000);
    QCOMPARE(answer->body, QString("Lead with a concrete examplé."));  // é arrived split in two pieces
    w_->transcriber()->stop();
  }

  // The sound server goes away while listening: the user sees why and the bar
  // goes back to its idle look; the server comes back and listening resumes by
  // itself, with a toast, and the other party's speech is heard again.
  void sound_server_lost_and_back_while_listening() {
    test::PrivateSoundServer server;
    QVERIFY(server.running());
    w_->settings()->set("speaker_enabled", true);
    w_->settings()->set("mic_enabled", false);
    service_->set_transcript("Where do you see yourself?");
    // Level signals show that audio is really arriving; more than five of them mean a steady flow
    // and not one stray block.
    QSignalSpy levels(w_->transcriber(), &Transcriber::level_changed);
    QTest::mouseClick(w_->control_bar()->btn_record, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(levels.size() > 5, 15000);
    QVERIFY(w_->control_bar()->recording());

    server.kill();
    QTRY_VERIFY_WITH_TIMEOUT(test::toast_texts(w_->toasts())
                                 .contains("System audio capture stopped: lost the connection to the sound server"),
                             15000);
    QTRY_VERIFY(!w_->control_bar()->recording());
    QCOMPARE(w_->control_bar()->btn_record->text(), QString("  Listen"));

    // Nothing is clicked after this: the transcriber has to notice the returned server by itself.
    QVERIFY(server.start());
    QTRY_VERIFY_WITH_TIMEOUT(test::toast_texts(w_->toasts()).contains("Listening resumed."), 20000);
    QVERIFY(w_->control_bar()->recording());
    QVERIFY(w_->transcriber()->is_running());
    // A server just started delivers after a moment.
    levels.clear();
    QTRY_VERIFY_WITH_TIMEOUT(levels.size() > 5, 15000);
    const QString wav = test::make_speech_wav("Tell me about a project you are proud of.", home_->path());
    QVERIFY(!wav.isEmpty());
    // The notice and any earlier bubbles are already there, so the new question lands at index
    // count and its answer at count + 1.
    const int count = int(bubbles().size());
    QVERIFY(test::play_into_sink(wav));
    QTRY_VERIFY_WITH_TIMEOUT(bubbles().size() >= count + 2, 20000);
    QCOMPARE(bubble(count)->sender, QString("Interviewer"));
    QTRY_COMPARE_WITH_TIMEOUT(bubble(count)->body, QString("Where do you see yourself?"), 20000);
    // Stopped while the test's own sound server still runs; the server is destroyed when this
    // function returns.
    w_->transcriber()->stop();
  }

  void microphone_segment_gives_only_a_me_bubble() {
    // Segments reach the window as the transcriber's signals.
    Q_EMIT w_->transcriber()->segment_started(77, "mic");
    QTRY_COMPARE(bubble(-1)->sender, QString("Me"));
    QCOMPARE(bubble(-1)->body, QString("(transcribing audio…)"));
    Q_EMIT w_->transcriber()->transcription_received(77, "", "mic");
    QTRY_COMPARE(bubble(-1)->body, QString("(silence)"));
    // Only this signal ends the segment. An empty transcript changes the bubble's text, and the
    // segment's pending entry has to be gone once this is handled.
    Q_EMIT w_->transcriber()->tip_complete(77);
    QTRY_VERIFY(w_->pending_voice().empty());
  }

  void screenshot_takes_the_lowest_free_number() {
    // A file's existence is enough to take a number, whatever it holds. With 1 taken the capture
    // gets 2; with 1 removed it gets 1 again; with both present the attachment gets 3.
    QVERIFY(test::write_file(get_screenshot_path(1), "x"));
    const auto second = w_->capture_screenshot();
    QVERIFY(second.has_value());
    QCOMPARE(*second, get_screenshot_path(2));
    QVERIFY(!QImage(*second).isNull());
    QFile::remove(get_screenshot_path(1));
    QCOMPARE(*w_->capture_screenshot(), get_screenshot_path(1));
    w_->attach_screenshot();
    QCOMPARE(w_->composer()->attachments(), QStringList{get_screenshot_path(3)});
  }

  void opacity_limits() {
    w_->settings()->set("ui_opacity", 0.92);
    // One step is 0.05: 0.92 becomes 0.97, and the next step would give 1.02 but stops at 1.0.
    w_->opacity_up();
    QCOMPARE(w_->settings()->get_double("ui_opacity"), 0.97);
    w_->opacity_up();
    QCOMPARE(w_->settings()->get_double("ui_opacity"), 1.0);
    w_->settings()->set("ui_opacity", 1.0);
    // At a limit the settings file must stay the same byte for byte, here at 1.0 and below at 0.3.
    const QByteArray before = test::read_file(SETTINGS_FILE());
    w_->opacity_up();
    QCOMPARE(test::read_file(SETTINGS_FILE()), before);
    w_->settings()->set("ui_opacity", 0.3);
    const QByteArray low = test::read_file(SETTINGS_FILE());
    w_->opacity_down();
    QCOMPARE(test::read_file(SETTINGS_FILE()), low);
  }

  void placed_under_the_control_bar() {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    ControlBar* bar = w_->control_bar();
    QCOMPARE(bar->pos().y(), area.top() + 24);
    // QRect::bottom() is the last row inside the rectangle, so adding 12 leaves 11 free rows. A
    // bar at y 24 with height 50 has bottom 73, which puts the window at 85.
    QCOMPARE(w_->pos(), QPoint(area.left() + (area.width() - w_->width()) / 2, bar->frameGeometry().bottom() + 12));
  }

  void move_limits() {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Sixty steps are meant to run past the edge, so the position shows the limit and not the
    // distance moved. On the left, MOVE_STEP columns of the window stay on screen.
    for (int i = 0; i < 60; ++i) w_->move_left();
    QCOMPARE(w_->pos().x(), area.left() - w_->width() + MainWindow::MOVE_STEP);
    for (int i = 0; i < 60; ++i) w_->move_down();
    // In an area from 0 with height 1080, bottom() is 1079, so the window stops at y 1019 and its
    // top rows stay reachable.
    QCOMPARE(w_->pos().y(), area.bottom() - 60);
    for (int i = 0; i < 60; ++i) w_->move_up();
    QCOMPARE(w_->pos().y(), area.top());
    for (int i = 0; i < 60; ++i) w_->move_right();
    QCOMPARE(w_->pos().x(), area.right() - MainWindow::MOVE_STEP);
  }

  void show_hide_restores_a_second_window() {
    QDialog extra;
    extra.show();
    QVERIFY(QTest::qWaitForWindowExposed(&extra));
    // Moved away on purpose, so the later check on y shows that showing the windows again puts the
    // bar back in its place.
    w_->control_bar()->move(5, 500);
    w_->toggle_visibility();
    QVERIFY(!w_->isVisible());
    QVERIFY(!w_->control_bar()->isVisible());
    QVERIFY(!extra.isVisible());
    w_->toggle_visibility();
    QVERIFY(w_->isVisible());
    QVERIFY(w_->control_bar()->isVisible());
    QVERIFY(extra.isVisible());
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QCOMPARE(w_->control_bar()->pos().y(), area.top() + 24);
    // Closing hides the application; it does not end it.
    w_->close();
    QVERIFY(!w_->isVisible());
  }

  void clearing_the_chat_while_an_answer_streams() {
    w_->composer()->text_edit()->setPlainText("long [hold:z]");
    w_->composer_send();
    QTRY_VERIFY(bubble(-1)->body.startsWith("Thinking"));
    w_->clear_chat();
    QVERIFY(bubbles().empty());
    // The rest of the answer now arrives for a bubble that is gone. The request must still finish
    // and leave pending_text(), without bringing a bubble back.
    service_->release_gate("z");
    QTRY_VERIFY(w_->pending_text().empty());
    QVERIFY(bubbles().empty());
  }
};

// Supplies main() with the QApplication that the widgets need. The .moc include after it is
// required because a Q_OBJECT class is defined in this source file.
QTEST_MAIN(MainWindowFlowsTest)
#include "test_main_window_flows.moc"
