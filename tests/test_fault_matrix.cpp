// Every call to the service and to the website through each way the far end
// can fail: unreachable, a refusal with a JSON detail, a server error with an
// empty body, a body that is not JSON, a body that breaks off, and a stall past
// the read time-out. Each time the user sees a clear message, nothing crashes,
// the interface thread keeps running during the call, and the program works
// afterwards. The stand-in service misbehaves once per row (--fault-times 1).
#include "modules/audio/segmenter.h"
#include "modules/audio/transcriber.h"
#include "modules/chat/chat_view.h"
#include "modules/chat/composer.h"
#include "modules/core/directory_setup.h"
#include "modules/dialogs/login_window.h"
#include "modules/dialogs/session_summary.h"
#include "modules/look/toast.h"
#include "modules/service/api_client.h"
#include "modules/service/auth.h"
#include "modules/service/credentials.h"
#include "modules/service/workers.h"
#include "modules/window/main_window.h"
#include "modules/window/session_controller.h"
#include "support/audio_fixtures.h"
#include "support/browser_standin.h"
#include "support/http_devserver.h"
#include "support/temp_home.h"
#include "support/ui_probe.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QUrlQuery>
#include <QtTest>

#include <memory>

using namespace lumora;
using namespace std::chrono_literals;
using test::DevServerProcess;

namespace {

// The client's read time-out in these tests; stalls last longer.
constexpr auto READ_TIMEOUT = 1s;

// A message the user sees: exactly this text, or, ending in "…", text that
// begins with what stands before it (the HTTP library's own failure text follows).
bool matches(const QString& seen, const QString& expected) {
  if (expected.endsWith(QChar(u'…'))) {
    const QString head = expected.chopped(1);
    return seen.startsWith(head) && seen.size() > head.size();
  }
  return seen == expected;
}

QString first_match(const QStringList& seen, const QString& expected) {
  for (const QString& s : seen) {
    if (matches(s, expected)) return s;
  }
  return QString();
}

// Counts the ticks of a timer on the interface thread.
class Ticker {
 public:
  Ticker() {
    QObject::connect(&timer_, &QTimer::timeout, [this] { ++ticks_; });
    timer_.start(20);
  }
  int ticks() const { return ticks_; }

 private:
  QTimer timer_;
  int ticks_ = 0;
};

// The stand-in service with one fault on one path; "unreachable" is no fault
// but a service that is down while the call is made and back afterwards.
class FaultyService {
 public:
  FaultyService(const QString& path, const QString& spec) : path_(path), spec_(spec) {}

  bool start(QString* why) {
    QStringList args{QStringLiteral("--delay-ms"), QStringLiteral("0"), QStringLiteral("--stall-seconds"),
                     QStringLiteral("60")};
    if (port_ > 0) args << QStringLiteral("--port") << QString::number(port_);
    if (!spec_.isEmpty() && !port_) {
      args << QStringLiteral("--fault") << path_ + QLatin1Char('=') + spec_ << QStringLiteral("--fault-times")
           << QStringLiteral("1");
    }
    server_ = std::make_unique<DevServerProcess>(args);
    if (!server_->start(why)) return false;
    port_ = server_->port();
    return true;
  }
  void stop() { server_->stop(); }
  QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
  int port() const { return port_; }

 private:
  QString path_;
  QString spec_;
  std::unique_ptr<DevServerProcess> server_;
  int port_ = 0;
};

#define START_SERVICE(service)                        \
  do {                                                \
    QString why;                                      \
    QVERIFY2((service).start(&why), qPrintable(why)); \
  } while (0)

// The rows every call goes through: the fault and its stand-in switch, for
// calls answered with JSON and for streamed answers (where any 200 body is
// the answer, so the body that is not JSON comes with an error status).
struct FaultKind {
  const char* name;
  const char* json_spec;
  const char* stream_spec;
};
const FaultKind FAULTS[] = {
    {"unreachable", "", ""},
    {"4xx with detail", "status:403", "status:403"},
    {"5xx empty", "status:503:empty", "status:503:empty"},
    {"not JSON", "not-json", "status:502:text"},
    {"breaks off", "break", "break"},
    {"stall", "stall", "stall"},
};

void add_rows(const char* call, bool json, const std::array<QString, 6>& messages) {
  for (size_t i = 0; i < std::size(FAULTS); ++i) {
    QTest::addRow("%s, %s", call, FAULTS[i].name)
        << QString::fromLatin1(FAULTS[i].name) << QString::fromLatin1(json ? FAULTS[i].json_spec : FAULTS[i].stream_spec)
        << messages[i];
  }
}

QString make_png(const QString& name) {
  QDir().mkpath(TEMP_PATH());
  const QString path = QDir(TEMP_PATH()).filePath(name);
  QImage img(8, 8, QImage::Format_RGB32);
  img.fill(Qt::blue);
  img.save(path, "PNG");
  return path;
}

QByteArray short_speech() {
  std::vector<float> tone;
  for (int i = 0; i < 8; ++i) {
    const auto block = test::sine_block(220.0, 0.3, BLOCK_SAMPLES);
    tone.insert(tone.end(), block.begin(), block.end());
  }
  return to_wav_bytes(tone);
}

// Ends the window's session as the user does: the end shows the summary as it
// arrives, and closing that window makes the end call.
void end_through_summary(MainWindow* w) {
  w->on_end_session();
  QTRY_VERIFY(w->session()->summary_dialog() != nullptr);
  SessionSummaryDialog* summary = w->session()->summary_dialog();
  QTRY_VERIFY_WITH_TIMEOUT(!summary->busy(), 20000);
  summary->accept();
}

}  // namespace

class FaultMatrixTest : public QObject {
  Q_OBJECT

 private:
  // The window's call for each row; the message it should show.
  void window_call(const QString& call) {
    QFETCH(QString, fault);
    QFETCH(QString, spec);
    QFETCH(QString, message);
    const QString path = call == "start"    ? "/start_session"
                         : call == "end"    ? "/end_session"
                         : call == "images" ? "/process_multi_images"
                                            : "/process_audio";
    FaultyService service(path, spec);
    START_SERVICE(service);
    const bool unreachable = fault == "unreachable";
    qputenv("LUMORA_SERVER_API", service.url().toUtf8());
    test::TempHome home;
    QVERIFY(save_credentials("ann", "token-of-the-fault-matrix"));
    if (unreachable && call == "start") service.stop();

    Ticker ticker;
    auto w = std::make_unique<MainWindow>();
    w->client()->set_timeouts_for_testing(READ_TIMEOUT);
    w->show();
    if (call != "start") {
      QTRY_VERIFY(w->client()->session_id().has_value());
      if (unreachable) {
        w->client()->drop_idle_connections();  // or the stand-in waits for them to time out
        service.stop();
      }
    }

    const int ticks_before = ticker.ticks();
    if (call == "end") {
      end_through_summary(w.get());
      if (QTest::currentTestFailed()) return;
    } else if (call == "text") {
      w->composer()->text_edit()->setPlainText("What went wrong?");
      w->composer_send();
    } else if (call == "images") {
      w->composer()->add_attachment(make_png("fault.png"));
      w->composer_send();
    } else if (call == "audio") {
      w->transcriber()->on_segment(short_speech(), QStringLiteral("speaker"));
    }
    QString shown;
    QTRY_VERIFY_WITH_TIMEOUT(!(shown = first_match(test::toast_texts(w->toasts()), message)).isEmpty(), 20000);
    qInfo("%s: \"%s\"", qPrintable(call), qPrintable(shown));
    // Stalls take a read time-out, which the interface thread spends running.
    if (fault == "stall") QVERIFY(ticker.ticks() - ticks_before >= 2);
    if (call == "end") QTRY_VERIFY(!w->client()->session_id());
    QTRY_VERIFY(w->pending_text().empty() && w->pending_voice().empty());

    // Afterwards: a session opens and a question gets its answer.
    if (unreachable) START_SERVICE(service);
    if (w->client()->session_id() && unreachable) {
      end_through_summary(w.get());  // the service that came back knows nothing of it
      if (QTest::currentTestFailed()) return;
      QTRY_VERIFY(!w->client()->session_id());
    }
    if (!w->client()->session_id()) {
      w->on_start_session();
      QTRY_VERIFY(w->client()->session_id().has_value());
    }
    w->composer()->text_edit()->setPlainText("And now?");
    w->composer_send();
    // The session's own greeting may land after the question; the answer names it.
    const auto answered = [&w] {
      for (const auto& bubble : w->chat()->bubbles()) {
        if (bubble->body.contains("Stand-in answer") && bubble->body.contains("And now?")) return true;
      }
      return false;
    };
    QTRY_VERIFY(answered());
    QTRY_VERIFY(w->pending_text().empty());
    w.reset();
    clear_credentials();
  }

  void sign_in_call(bool browser) {
    QFETCH(QString, fault);
    QFETCH(QString, spec);
    QFETCH(QString, message);
    FaultyService service(browser ? "/api/exchange-code" : "/api/login", spec);
    START_SERVICE(service);
    const bool unreachable = fault == "unreachable";
    if (unreachable && !browser) service.stop();
    test::TempHome home;
    const QString website = service.url();

    // The browser loads the sign-in page and follows it back to the listener;
    // for "unreachable" the website goes down in between.
    test::Browser standin([&](test::Browser& b, const QUrl& url) {
      const test::Visit page =
          b.visit(url.port(), "GET", url.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority).toStdString());
      if (page.status != 302) return;
      if (unreachable && b.visits().size() == 1) {
        QMetaObject::invokeMethod(qApp, [&service] { service.stop(); }, Qt::BlockingQueuedConnection);
      }
      const QUrl next(QString::fromStdString(page.location));
      b.visit(next.port(), "GET", next.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority).toStdString());
    });

    Ticker ticker;
    LoginWindow w;
    w.set_flows_for_testing(
        [website](const QString& user, const QString& password) {
          return login_password(user, password, website, std::chrono::duration<double>(READ_TIMEOUT).count());
        },
        [website](const std::function<void(const QString&)>& status) { return login_browser(website, status, 30.0); });
    QSignalSpy signed_in(&w, &LoginWindow::signed_in);
    w.show();
    w.username_edit()->setText("ann");
    w.password_edit()->setText("secret");
    const auto attempt = [&] {
      QTest::mouseClick(browser ? w.browser_button() : w.sign_in_button(), Qt::LeftButton);
    };
    const int ticks_before = ticker.ticks();
    attempt();
    // A stalled code exchange takes the website's own 15 s time-out.
    QTRY_VERIFY_WITH_TIMEOUT(matches(w.status_label()->text(), message), 30000);
    qInfo("%s: \"%s\"", browser ? "exchange" : "password", qPrintable(w.status_label()->text()));
    if (fault == "stall") QVERIFY(ticker.ticks() - ticks_before >= 2);
    QCOMPARE(signed_in.size(), 0);
    QVERIFY(!load_credentials());

    // Afterwards the same window signs in.
    if (unreachable) START_SERVICE(service);
    QTRY_VERIFY(w.sign_in_button()->isEnabled());
    attempt();
    QTRY_COMPARE_WITH_TIMEOUT(signed_in.size(), 1, 20000);
    QVERIFY(load_credentials().has_value());
    standin.join();
    clear_credentials();
  }

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY2(test::in_test_env(), "run inside tests/support/test-env (scripts/test)");
    QVERIFY(QFileInfo(DevServerProcess::executable()).isExecutable());
  }

  void cleanup() { qunsetenv("LUMORA_SERVER_API"); }

  void start_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("spec");
    QTest::addColumn<QString>("message");
    add_rows("start", true,
             {"Cannot reach the server: …", "Simulated failure (403)", "HTTP 503",
              "Start session failed: The server's reply to start_session is not a JSON object",
              "Cannot reach the server: …", "Cannot reach the server: Read timed out: no data from the server for 1 s"});
  }
  void start() { window_call("start"); }

  void end_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("spec");
    QTest::addColumn<QString>("message");
    add_rows("end", true,
             {"End session failed: Cannot reach the server: …", "End session failed: Simulated failure (403)",
              "End session failed: HTTP 503",
              "End session failed: The server's reply to end_session is not a JSON object",
              "End session failed: Cannot reach the server: …",
              "End session failed: Cannot reach the server: Read timed out: no data from the server for 1 s"});
  }
  void end() { window_call("end"); }

  // Typed questions, questions with images and speech segments fail alike: an
  // error reply becomes its "ERROR:" text, a failed transfer the failure's text.
  void question_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("spec");
    QTest::addColumn<QString>("message");
    for (const char* call : {"text", "images", "audio"}) {
      add_rows(call, false,
               {"Failed to connect to 127.0.0.1 port …", "ERROR:Simulated failure (403)", "ERROR:HTTP 503",
                "ERROR:Simulated failure (502)", "transfer closed with outstanding read data remaining",
                "Read timed out: no data from the server for 1 s"});
    }
  }
  void question() { window_call(QString::fromLatin1(QTest::currentDataTag()).section(',', 0, 0)); }

  // The heartbeat's ping drops its result and shows nothing: it answers false
  // in bounded time, and the next one succeeds.
  void heartbeat_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("spec");
    QTest::addColumn<QString>("message");
    add_rows("heartbeat", true, {"", "", "", "", "", ""});
  }
  void heartbeat() {
    QFETCH(QString, fault);
    QFETCH(QString, spec);
    FaultyService service("/", spec);
    START_SERVICE(service);
    if (fault == "unreachable") service.stop();
    LumoraClient client(service.url());
    client.set_timeouts_for_testing(READ_TIMEOUT);
    Ticker ticker;
    const auto ping = [&client] {
      auto* worker = new TaskWorker([&client] { return QVariant(client.ping()); });
      QSignalSpy done(worker, &TaskWorker::done);
      worker->start();
      const bool ok = done.wait(20000) && done.at(0).at(0).toBool();
      worker->deleteLater();
      return ok;
    };
    const int ticks_before = ticker.ticks();
    QVERIFY(fault == "not JSON" || !ping());  // a 200 that is not JSON still counts as an answer
    if (fault == "stall") QVERIFY(ticker.ticks() - ticks_before >= 2);
    if (fault == "unreachable") START_SERVICE(service);
    QVERIFY(ping());
  }

  // The end-of-session summary at the stream level: every failure reaches the
  // summary as one error, an error reply as its "ERROR:" text.
  void summary_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("spec");
    QTest::addColumn<QString>("message");
    add_rows("summary", false,
             {"ERROR:Failed to connect to 127.0.0.1 port …", "ERROR:Simulated failure (403)", "ERROR:HTTP 503",
              "ERROR:Simulated failure (502)", "transfer closed with outstanding read data remaining",
              "Read timed out: no data from the server for 1 s"});
  }
  void summary() {
    QFETCH(QString, fault);
    QFETCH(QString, spec);
    QFETCH(QString, message);
    FaultyService service("/session_summary", spec);
    START_SERVICE(service);
    LumoraClient client(service.url());
    client.set_timeouts_for_testing(READ_TIMEOUT);
    client.set_credentials("ann", "token-of-the-fault-matrix");
    QVERIFY(client.start_session());
    if (fault == "unreachable") {
      client.drop_idle_connections();
      service.stop();
    }
    Ticker ticker;
    const auto read_summary = [&client](QString* error) {
      auto* worker = new StreamWorker([&client] { return client.stream_session_summary(); });
      QSignalSpy chunks(worker, &StreamWorker::chunk);
      QSignalSpy errors(worker, &StreamWorker::error);
      QSignalSpy finished(worker, &StreamWorker::finished);
      worker->start();
      finished.wait(20000);
      worker->deleteLater();
      if (error && !errors.isEmpty()) *error = errors.at(0).at(0).toString();
      return finished.size() == 1 && errors.isEmpty() && !chunks.isEmpty();
    };
    const int ticks_before = ticker.ticks();
    QString error;
    QVERIFY(!read_summary(&error));
    qInfo("summary: \"%s\"", qPrintable(error));
    QVERIFY2(matches(error, message), qPrintable(error));
    if (fault == "stall") QVERIFY(ticker.ticks() - ticks_before >= 2);
    if (fault == "unreachable") {
      START_SERVICE(service);
      QVERIFY(client.end_session() == false);  // the service that came back knows nothing of it
      QVERIFY(client.start_session());
    }
    QVERIFY(read_summary(nullptr));
  }

  void password_sign_in_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("spec");
    QTest::addColumn<QString>("message");
    add_rows("password", true,
             {"Cannot reach the website: …", "Simulated failure (403)", "Login failed (503).",
              "Auth backend did not return a token.", "Cannot reach the website: …",
              "Cannot reach the website: no reply within 1 s"});
  }
  void password_sign_in() { sign_in_call(false); }

  void code_exchange_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("spec");
    QTest::addColumn<QString>("message");
    add_rows("exchange", true,
             {"Cannot reach the website: …", "Simulated failure (403)", "Exchange failed (503).",
              "Auth backend did not return a token.", "Cannot reach the website: …",
              "Cannot reach the website: no reply within 15 s"});
  }
  void code_exchange() { sign_in_call(true); }
};

QTEST_MAIN(FaultMatrixTest)
#include "test_fault_matrix.moc"
