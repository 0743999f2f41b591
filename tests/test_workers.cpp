/*
 * Runs StreamWorker and TaskWorker against scripted byte pieces, a local HTTP server and throwing
 * callables, and compares the exact sequence of signals they deliver. A test builds a worker from
 * a factory or callable, attaches a Recorder, starts the worker and then spins the event loop
 * until the recorder reports the end. Tests that use the server register their routes before
 * starting it, and those that hold a reply open release it again at the end. The executable also
 * serves as its own child process: with LUMORA_QUIT_CHILD_URL set, main runs a small application
 * that quits mid-stream instead of the test suite.
 */
#include "modules/core/directory_setup.h"
#include "modules/core/logging.h"
#include "modules/service/workers.h"
#include "support/http_test_server.h"
#include "support/temp_home.h"

#include <QProcess>
#include <QTest>

#include <cstdio>

#include <stdexcept>

using namespace lumora;
using lumora::test::HttpTestServer;
using namespace std::chrono_literals;

namespace {

// Collects a worker's signals on the interface thread, in delivery order.
class Recorder : public QObject {
 public:
  // The signal name is put in front of the payload, so an error that came as reply text reads
  // "error:ERROR:..." while a failure raised on this side reads "error:No active session".
  QStringList events;
  // The tests poll this flag. For a stream only its finished signal sets it, because an error is
  // still followed by finished.
  bool finished = false;

  // Passing this recorder as the context object makes Qt run the lambdas in the recorder's thread,
  // whichever thread emits, so events needs no lock. The connections also end when the recorder is
  // destroyed. Call this before start(), or early signals could be missed.
  void watch(StreamWorker* w) {
    connect(w, &StreamWorker::chunk, this, [this](const QString& t) { events << QStringLiteral("chunk:") + t; });
    connect(w, &StreamWorker::error, this, [this](const QString& t) { events << QStringLiteral("error:") + t; });
    connect(w, &StreamWorker::finished, this, [this] {
      events << QStringLiteral("finished");
      finished = true;
    });
  }
  // A task ends with either done or error, so both handlers set the finished flag.
  void watch(TaskWorker* w) {
    connect(w, &TaskWorker::done, this, [this](const QVariant& v) {
      // QVariant turns a bool into the word "false" or "true", which is what the expected strings
      // rely on.
      events << QStringLiteral("done:") + v.toString();
      finished = true;
    });
    connect(w, &TaskWorker::error, this, [this](const QString& t) {
      events << QStringLiteral("error:") + t;
      finished = true;
    });
  }
};

// The list is captured by value, so the factory stays usable after a temporary argument such as
// the braced lists below is gone.
StreamFactory pieces(const QList<QByteArray>& list) {
  return [list] { return ReplyStream::from_pieces(list); };
}

QString log_text() { return QString::fromUtf8(test::read_file(LOG_FILE())); }

// Text streams need a session first: without one the result is the "No active session" error seen
// in failing_factory. This route gives every client the same id and checks nothing.
void add_session(HttpTestServer& server) {
  server.post("/start_session", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"session_id": "s-1"})", "application/json");
  });
}

}  // namespace

class TestWorkers : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Qt Test calls init and cleanup around each test function, and around each data row too, so no
  // row sees the home or the log of another.
  void init() { home_ = std::make_unique<test::TempHome>(); }
  // Teardown runs in the reverse order of setup: logging, begun inside a test, ends before the
  // home made in init goes away.
  void cleanup() {
    shutdown_logging();
    home_.reset();
  }
  void stream_sequences_data();
  void stream_sequences();
  void perf_lines();
  void failing_factory();
  void factories_stream_from_the_service();
  void cancel_before_first_piece();
  void stall_becomes_error();
  void destroyed_while_streaming();
  void task_worker_data();
  void task_worker();
  void quitting_with_work_in_flight_exits_cleanly();

 private:
  // Held through a pointer so that the same test object can drop it and make a new one for each
  // row.
  std::unique_ptr<test::TempHome> home_;
};

// Inputs are raw bytes as a transport might cut them; expected values are decoded text. The rows
// cover two things the worker must carry over from piece to piece: a possible "ERROR:" prefix and
// an incomplete UTF-8 character.
void TestWorkers::stream_sequences_data() {
  QTest::addColumn<QList<QByteArray>>("input");
  QTest::addColumn<QStringList>("expected");
  QTest::newRow("answer") << QList<QByteArray>{"Hel", "lo"} << QStringList{"chunk:Hel", "chunk:lo", "finished"};
  QTest::newRow("error first") << QList<QByteArray>{"ERROR:Session expired"}
                               << QStringList{"error:ERROR:Session expired", "finished"};
  // The error text is the whole rest of the reply, however the transport cut it.
  QTest::newRow("error split in two") << QList<QByteArray>{"ERROR:Session ", "expired"}
                                      << QStringList{"error:ERROR:Session expired", "finished"};
  // The prefix also counts at the start of a later piece. Text before it stays a normal chunk, and
  // " and more" joins the error instead of becoming another chunk.
  QTest::newRow("error after text") << QList<QByteArray>{"Part", "ERROR:late", " and more"}
                                    << QStringList{"chunk:Part", "error:ERROR:late and more", "finished"};
  // "ERR" could still become the prefix, so it must be held back. Sending it at once would put a
  // stray "chunk:ERR" before the error.
  QTest::newRow("error prefix cut at the start") << QList<QByteArray>{"ERR", "OR:", "Session expired"}
                                                 << QStringList{"error:ERROR:Session expired", "finished"};
  // The held "ERR" turns out to be ordinary text and comes out together with the piece that
  // settled it, as one chunk.
  QTest::newRow("answer that begins like an error") << QList<QByteArray>{"ERR", "ands to run"}
                                                    << QStringList{"chunk:ERRands to run", "finished"};
  // Here the end of the stream settles the question: the held "E" must be sent as text before
  // finished, not lost.
  QTest::newRow("only the start of the prefix") << QList<QByteArray>{"E"} << QStringList{"chunk:E", "finished"};
  // The bytes C3 A9 are one "é". Decoding the two pieces separately would damage it, so the error
  // text has to be decoded across the cut as well.
  QTest::newRow("character cut inside the error") << QList<QByteArray>{"ERROR:caf\xC3", "\xA9"}
                                                  << QStringList{QStringLiteral("error:ERROR:café"), "finished"};
  // Four pieces give three chunks: C3 waits for A9 and appears in "é!", while F0 9F completes no
  // character and so causes no event until 98 80 arrives.
  QTest::newRow("character cut between pieces")
      << QList<QByteArray>{"caf\xC3", "\xA9!", "\xF0\x9F", "\x98\x80"}
      << QStringList{"chunk:caf", QStringLiteral("chunk:é!"), QStringLiteral("chunk:😀"), "finished"};
  // No text means no chunk, but finished is still due; whoever waits for it would otherwise hang.
  QTest::newRow("empty stream") << QList<QByteArray>{} << QStringList{"finished"};
}

void TestWorkers::stream_sequences() {
  QFETCH(QList<QByteArray>, input);
  QFETCH(QStringList, expected);
  StreamWorker worker(pieces(input));
  Recorder rec;
  rec.watch(&worker);
  worker.start();
  // QTRY_VERIFY keeps the event loop running while it waits, which lets signals queued from
  // another thread reach the recorder.
  QTRY_VERIFY(rec.finished);
  // Comparing the whole list also catches extra, merged or reordered events.
  QCOMPARE(rec.events, expected);
}

void TestWorkers::perf_lines() {
  QVERIFY(setup_logging(LOG_FILE()));
  {
    // A reply that is nothing but an error has no first answer text, so it must log a total time
    // but no TTFB line.
    StreamWorker worker(pieces({"ERROR:Session expired"}));
    Recorder rec;
    rec.watch(&worker);
    worker.start();
    QTRY_VERIFY(rec.finished);
  }
  QVERIFY(!log_text().contains(QStringLiteral("TTFB")));
  QCOMPARE(log_text().count(QStringLiteral("[INFO] modules.workers: PERF StreamWorker total: ")), 1);
  {
    // The first piece holds only half a character: the first answer text comes later.
    StreamWorker worker(pieces({"\xC3", "\xA9", "b"}));
    Recorder rec;
    rec.watch(&worker);
    worker.start();
    QTRY_VERIFY(rec.finished);
  }
  const QString log = log_text();
  // The log holds both runs by now. One TTFB line in total means the second worker wrote it once,
  // although it received three pieces.
  QCOMPARE(log.count(QStringLiteral("PERF StreamWorker client TTFB: ")), 1);
  // The time must have exactly one decimal, as in "12.5 ms", and end the line.
  QVERIFY(QRegularExpression(QStringLiteral(R"(PERF StreamWorker client TTFB: \d+\.\d ms\n)")).match(log).hasMatch());
  // One total from the error run and one from the answer run.
  QCOMPARE(log.count(QStringLiteral("PERF StreamWorker total: ")), 2);
}

// Covers a factory that fails for lack of a session and one that throws directly. Both must end as
// an error followed by finished, with no exception leaving the worker.
void TestWorkers::failing_factory() {
  QVERIFY(setup_logging(LOG_FILE()));
  // start_session is not called on this client, and that is the failure the expected text names;
  // no test server runs here.
  LumoraClient client(QStringLiteral("http://127.0.0.1:1"));
  StreamWorker worker(text_stream(client, QStringLiteral("q")));
  Recorder rec;
  rec.watch(&worker);
  worker.start();
  QTRY_VERIFY(rec.finished);
  QCOMPARE(rec.events, QStringList({"error:No active session", "finished"}));
  QVERIFY(log_text().contains(QStringLiteral("[ERROR] modules.workers: StreamWorker failed")));

  // The return type has to be spelled out: a lambda that only throws would be deduced as returning
  // void and would not fit a factory of ReplyStream.
  StreamWorker thrower([]() -> ReplyStream { throw std::runtime_error("factory broke"); });
  Recorder rec2;
  rec2.watch(&thrower);
  thrower.start();
  QTRY_VERIFY(rec2.finished);
  // The exception's own message is passed on unchanged, without an "ERROR:" prefix.
  QCOMPARE(rec2.events, QStringList({"error:factory broke", "finished"}));
}

void TestWorkers::factories_stream_from_the_service() {
  HttpTestServer server;
  add_session(server);
  // The question text selects the behaviour: "fail" yields an error reply in two pieces with a
  // pause between them, anything else is echoed back.
  server.post("/process_audio", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("transcription") == "fail") {
      test::reply_in_pieces(res, {"ERROR:Subscription ", "expired"}, 50ms);
      return;
    }
    test::reply_in_pieces(res, {"you said ", req.get_param_value("transcription")});
  });
  server.post("/process_multi_images", [](const httplib::Request& req, httplib::Response& res) {
    // The reply reports how many file parts arrived and the text parameter, so the expected chunk
    // proves that both were sent.
    test::reply_in_pieces(res, {std::to_string(req.files.size()) + " image(s): " + req.get_param_value("text")});
  });
  QVERIFY(server.start());
  const QString image = home_->file(QStringLiteral("a.png"));
  // The three bytes are not a real image; this route counts the parts and does not look inside
  // them.
  QVERIFY(test::write_file(image, "png"));
  auto client = std::make_unique<LumoraClient>(server.url());
  client->set_credentials(QStringLiteral("ana"), QStringLiteral("t"));
  QVERIFY(client->start_session());

  StreamWorker text(text_stream(*client, QStringLiteral("olá"), true, QStringLiteral("p")));
  StreamWorker images(multi_stream(*client, {image}, QStringLiteral("what is this")));
  StreamWorker failing(text_stream(*client, QStringLiteral("fail")));
  client.reset();  // the factories do not need the client object any more
  Recorder rec_text, rec_images, rec_failing;
  rec_text.watch(&text);
  rec_images.watch(&images);
  rec_failing.watch(&failing);
  // The three streams run side by side. Each has its own recorder, because the order of events
  // between different workers is not fixed.
  text.start();
  images.start();
  failing.start();
  QTRY_VERIFY(rec_text.finished && rec_images.finished && rec_failing.finished);
  QCOMPARE(rec_text.events, QStringList({"chunk:you said ", QStringLiteral("chunk:olá"), "finished"}));
  QCOMPARE(rec_images.events, QStringList({"chunk:1 image(s): what is this", "finished"}));
  QCOMPARE(rec_failing.events, QStringList({"error:ERROR:Subscription expired", "finished"}));
}

void TestWorkers::cancel_before_first_piece() {
  HttpTestServer server;
  add_session(server);
  server.post("/process_audio", [&server](const httplib::Request&, httplib::Response& res) {
    // Holding the reply here guarantees that the cancel comes before the first piece, rather than
    // depending on timing.
    server.wait_for_release();
    test::reply_in_pieces(res, {"late ", "answer"});
  });
  QVERIFY(server.start());
  LumoraClient client(server.url());
  client.set_credentials(QStringLiteral("ana"), QStringLiteral("t"));
  QVERIFY(client.start_session());
  StreamWorker worker(text_stream(client, QStringLiteral("q")));
  Recorder rec;
  rec.watch(&worker);
  worker.start();
  // The two requests are /start_session and /process_audio. The size_t conversion is there because
  // QTRY_COMPARE wants both sides to have the same type.
  QTRY_COMPARE(server.request_count(), size_t(2));  // the question is in flight
  worker.cancel();
  QVERIFY(worker.is_cancelled());
  server.release();
  QTRY_VERIFY(rec.finished);
  // The "late answer" pieces sent after the release must not show up as chunks, yet a cancelled
  // stream still reports finished.
  QCOMPARE(rec.events, QStringList({"finished"}));
}

void TestWorkers::stall_becomes_error() {
  HttpTestServer server;
  add_session(server);
  server.post("/process_audio",
              [&server](const httplib::Request&, httplib::Response& res) { test::reply_first_then_hold(server, res); });
  QVERIFY(server.start());
  LumoraClient client(server.url());
  client.set_credentials(QStringLiteral("ana"), QStringLiteral("t"));
  QVERIFY(client.start_session());
  // This limit is what the expected message reports as "1 s"; change the two together.
  client.set_timeouts_for_testing(1000ms);
  StreamWorker worker(text_stream(client, QStringLiteral("q")));
  Recorder rec;
  rec.watch(&worker);
  worker.start();
  QTRY_VERIFY(rec.finished);
  // Lets the held handler return, so that the server can wind down when it leaves scope.
  server.release();
  QCOMPARE(rec.events.size(), 3);
  QCOMPARE(rec.events[0], QStringLiteral("chunk:first"));
  // Just the start of the message is fixed here; the received text is printed if it differs.
  QVERIFY2(rec.events[1].startsWith(QStringLiteral("error:Read timed out: no data from the server for 1 s")),
           qPrintable(rec.events[1]));
  QCOMPARE(rec.events[2], QStringLiteral("finished"));
}

void TestWorkers::destroyed_while_streaming() {
  HttpTestServer server;
  add_session(server);
  server.post("/process_audio", [&server](const httplib::Request&, httplib::Response& res) {
    // This reply has no end of its own: the provider does not call sink.done(), so it goes on
    // until the client drops the connection. The first call, at offset 0, writes at once; later
    // calls wait for the release. The last lambda runs when the reply is over and is how the test
    // learns that the stream was dropped.
    res.set_chunked_content_provider(
        "text/plain",
        [&server](size_t offset, httplib::DataSink& sink) {
          if (offset > 0) server.wait_for_release();
          return sink.write("piece ", 6);
        },
        [&server](bool) { server.note_reply_ended(); });
  });
  QVERIFY(server.start());
  LumoraClient client(server.url());
  client.set_credentials(QStringLiteral("ana"), QStringLiteral("t"));
  QVERIFY(client.start_session());
  Recorder rec;
  auto* worker = new StreamWorker(text_stream(client, QStringLiteral("q")));
  rec.watch(worker);
  worker->start();
  // One event means that the first piece has arrived and the stream is really under way before the
  // delete.
  QTRY_COMPARE(rec.events.size(), 1);
  delete worker;  // its owner went away mid-answer
  server.release();
  // The thread reads one more piece, sees it is cancelled and drops the stream.
  QTRY_COMPARE(server.replies_ended(), 1);
  // Delivers anything still queued for the recorder, so that a signal sent after the delete would
  // show up in the comparison.
  QCoreApplication::processEvents();
  QCOMPARE(rec.events, QStringList({"chunk:piece "}));
}

void TestWorkers::task_worker_data() {
  QTest::addColumn<int>("kind");
  QTest::addColumn<QString>("expected");
  // False must arrive as a result and not be taken for a missing value or a failure.
  QTest::newRow("false is a value") << 0 << "done:false";
  QTest::newRow("text value") << 1 << "done:s-1";
  QTest::newRow("failure") << 2 << "error:boom";
}

void TestWorkers::task_worker() {
  QFETCH(int, kind);
  QFETCH(QString, expected);
  QVERIFY(setup_logging(LOG_FILE()));
  // The kind is captured by value, so the callable does not depend on this function's locals while
  // it runs.
  TaskWorker worker([kind]() -> QVariant {
    if (kind == 0) return false;
    if (kind == 1) return QStringLiteral("s-1");
    throw std::runtime_error("boom");
  });
  Recorder rec;
  rec.watch(&worker);
  worker.start();
  QTRY_VERIFY(rec.finished);
  QCOMPARE(rec.events, QStringList({expected}));
  // Checks both directions: the failure line must be there for kind 2 and absent for kinds 0 and
  // 1.
  QCOMPARE(log_text().contains(QStringLiteral("[ERROR] modules.workers: TaskWorker failed")), kind == 2);
}

// Runs this same executable again as a child, with the server staying in this process. A separate
// process is needed because the subject is how a whole application exits, crash included.
void TestWorkers::quitting_with_work_in_flight_exits_cleanly() {
  HttpTestServer server;
  add_session(server);
  server.post("/process_audio", [&server](const httplib::Request&, httplib::Response& res) {
    test::reply_first_then_hold(server, res, /*break_after=*/true);
  });
  QVERIFY(server.start());
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The presence of this variable is what sends the child's main into quit_child.
  env.insert(QStringLiteral("LUMORA_QUIT_CHILD_URL"), server.url());
  env.insert(QStringLiteral("LUMORA_HOME"), home_->path());
  child.setProcessEnvironment(env);
  // Both output channels are merged so that a failed check can print all the child said.
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(), {});
  QVERIFY(child.waitForFinished(60000));
  const QByteArray output = child.readAll();
  QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
  // A clean exit alone is not enough: this line proves that the child quit from its chunk handler,
  // with the stream still open.
  QVERIFY2(output.contains("quitting with work in flight"), output.constData());
  server.release();
}

// The child of the test above: quits while a stream and a task are still waiting.
static int quit_child(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  LumoraClient client(qEnvironmentVariable("LUMORA_QUIT_CHILD_URL"));
  client.set_credentials(QStringLiteral("ana"), QStringLiteral("t"));
  if (!client.start_session()) return 3;
  // Both workers are children of the application object, so they are destroyed with it after
  // exec() returns. The client, declared later than app, is destroyed before them.
  auto* stream = new StreamWorker(text_stream(client, QStringLiteral("q")), &app);
  // The second request keeps a task busy as well. The callable owns its copy of the factory and
  // reads until the stream ends, throwing the pieces away.
  auto* task = new TaskWorker(
      [factory = text_stream(client, QStringLiteral("q2"))]() -> QVariant {
        ReplyStream s = factory();
        while (s.next()) {
        }
        return true;
      },
      &app);
  QObject::connect(stream, &StreamWorker::chunk, &app, [] {
    std::printf("quitting with work in flight\n");
    // Output to a pipe is buffered, and the line would be lost if the process crashed during
    // shutdown.
    std::fflush(stdout);
    QCoreApplication::quit();
  });
  stream->start();
  task->start();
  return app.exec();
}

int main(int argc, char** argv) {
  // Decided before any application object exists, since quit_child creates its own and Qt allows
  // one at a time.
  if (qEnvironmentVariableIsSet("LUMORA_QUIT_CHILD_URL")) return quit_child(argc, argv);
  QCoreApplication app(argc, argv);
  TestWorkers tests;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&tests, argc, argv);
}
#include "test_workers.moc"
