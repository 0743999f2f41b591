/*
 * Runs the development server as a child process and drives it over HTTP, mostly through
 * `LumoraClient`, to show that the client's sessions, streams and error texts work against it.
 * Each test starts a server of its own, so sessions and simulated faults stay apart. Replies are
 * read either directly, with `read_text`, or through a `StreamWorker` whose signals are gathered
 * while the event loop runs. A session has to be started before questions are streamed, and faults
 * are asked for on the server's command line or inside the question.
 */
#include "modules/service/api_client.h"
#include "modules/core/directory_setup.h"
#include "modules/service/utf8_stream.h"
#include "modules/service/workers.h"
#include "support/http_devserver.h"
#include "support/temp_home.h"

#include <QDir>
#include <QTest>
#include <QUrlQuery>

#include <httplib.h>
#include <nlohmann/json.hpp>

using namespace lumora;
using lumora::test::DevServerProcess;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// The whole text of a reply and the number of pieces it came in, which tells a streamed answer
// from one sent in a single block.
struct Read {
  QString text;
  int pieces = 0;
};

Read read_text(ReplyStream stream) {
  Read r;
  // One decoder serves the whole stream because a character may begin in one piece and end in the
  // next; a new one per piece would lose the first half.
  Utf8StreamDecoder decoder;
  while (auto piece = stream.next()) {
    ++r.pieces;
    r.text += decoder.decode(*piece);
  }
  return r;
}

// A 44-byte header, 16 bytes of tags and 28 zero bytes, then 32000 bytes of silence, which the
// server reports as 1.0 s. The format fields stay zero, so no sample rate can be read from them.
QByteArray wav_of_one_second() {
  QByteArray wav("RIFF....WAVEfmt ", 16);
  wav.append(QByteArray(28, '\0'));
  wav.append(QByteArray(32000, '\0'));
  return wav;
}

// A macro because QVERIFY2 returns from the function it stands in: inside a helper function it
// would leave only the helper, and the test would go on without a server.
#define START_DEVSERVER(server)                      \
  do {                                               \
    QString why;                                     \
    QVERIFY2((server).start(&why), qPrintable(why)); \
  } while (0)

}  // namespace

class TestDevserver : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void whole_session();
  void pieces_cut_inside_characters();
  void faults_in_the_request_data();
  void faults_in_the_request();
  void fault_from_the_command_line();
  void stall_and_clean_stop();
  void website_sign_in();
  void refuses_bad_arguments_and_busy_port();
};

// Follows one session from start to end. The order matters: the summary and the saved conversation
// at the end are checked against the questions asked before them.
void TestDevserver::whole_session() {
  test::TempHome home;
  QVERIFY(test::write_file(JOB_DESCRIPTION_FILE(), "Build a stand-in."));
  DevServerProcess server({QStringLiteral("--delay-ms"), QStringLiteral("0")});
  START_DEVSERVER(server);
  LumoraClient client(server.url());
  QVERIFY(client.ping());
  client.set_credentials(QStringLiteral("ana"), QStringLiteral("any-token"));
  QVERIFY(client.start_session());
  QVERIFY(client.session_id()->startsWith(QStringLiteral("dev-")));

  const Read text = read_text(client.stream_text(QStringLiteral("How do caches work?"), false, QStringLiteral("p")));
  QVERIFY2(text.text.contains(QStringLiteral("How do caches work?")) &&
               text.text.contains(QStringLiteral("```python")) &&
               text.text.contains(QStringLiteral("目標を確認する")) && text.text.endsWith(QStringLiteral("🚀\n")),
           qPrintable(text.text));
  // The answer must arrive bit by bit, not as one block.
  QVERIFY(text.pieces > 20);

  const Read heard = read_text(client.stream_audio(wav_of_one_second(), QStringLiteral("speaker")));
  QVERIFY2(heard.text.startsWith(QStringLiteral("TRANSCRIPTION:")), qPrintable(heard.text));
  const QString first_line = heard.text.section(QLatin1Char('\n'), 0, 0);
  QVERIFY2(first_line.endsWith(QStringLiteral("(1.0 s from the speaker)")), qPrintable(first_line));

  const QString png = home.file(QStringLiteral("shot.png"));
  // Only the eight signature bytes of a PNG, with no image data behind them.
  QVERIFY(test::write_file(png, "\x89PNG\r\n\x1a\n"));
  // The same file is sent twice and still counts as two images.
  const Read images = read_text(client.stream_multi_images({png, png}, QString()));
  QVERIFY2(images.text.contains(QStringLiteral("2 image(s)")) && images.text.contains(QStringLiteral("`shot.png`")),
           qPrintable(images.text));

  const Read summary = read_text(client.stream_session_summary());
  QVERIFY2(summary.text.startsWith(QStringLiteral("## Session summary")) &&
               summary.text.contains(QStringLiteral("1. How do caches work?")),
           qPrintable(summary.text));

  QVERIFY(client.end_session());
  // Ending the session is what writes the conversation, one file for the whole session. The
  // summary asked for above adds no messages: with the text, audio and image questions and their
  // answers the count stays at 6.
  const QStringList files = QDir(PAST_INTERVIEWS_PATH()).entryList(QDir::Files);
  QCOMPARE(files.size(), 1);
  const Json doc = Json::parse(test::read_file(join_path(PAST_INTERVIEWS_PATH(), files[0])).toStdString());
  QCOMPARE(doc["username"].get<std::string>(), std::string("ana"));
  QCOMPARE(doc["messages"].size(), size_t(6));  // three questions, three answers; the system row dropped
  QCOMPARE(doc["messages"][0]["content"].get<std::string>(), std::string("How do caches work?"));

  // The session is gone on the service too.
  QCOMPARE(read_text(client.stream_session_summary()).text, QStringLiteral("ERROR:No active session"));
}

// Pieces of 3 bytes, cut without regard to characters. The rocket takes 4 bytes in UTF-8, so it
// can never fit in one piece, and two-byte letters such as é may be cut as well.
void TestDevserver::pieces_cut_inside_characters() {
  test::TempHome home;
  DevServerProcess server({QStringLiteral("--delay-ms"), QStringLiteral("1"), QStringLiteral("--piece-bytes"),
                           QStringLiteral("3"), QStringLiteral("--split-characters")});
  START_DEVSERVER(server);
  LumoraClient client(server.url());
  client.set_credentials(QStringLiteral("ana"), QStringLiteral("t"));
  QVERIFY(client.start_session());
  StreamWorker worker(text_stream(client, QStringLiteral("olá")));
  QString text;
  bool finished = false;
  connect(&worker, &StreamWorker::chunk, this, [&](const QString& c) { text += c; });
  connect(&worker, &StreamWorker::finished, this, [&] { finished = true; });
  worker.start();
  // Polling keeps the event loop running, so signals sent from another thread can be delivered.
  // The long limit allows for the many small, delayed pieces.
  QTRY_VERIFY_WITH_TIMEOUT(finished, 20000);
  QVERIFY2(text.contains(QStringLiteral("_olá_")) && text.contains(QStringLiteral("目標を確認する")) &&
               text.contains(QStringLiteral("résumé")) && text.endsWith(QStringLiteral("🚀\n")),
           qPrintable(text));
  // U+FFFD is what a decoder puts in place of broken bytes; a single one would mean that a
  // character was not joined again.
  QVERIFY(!text.contains(QChar(0xFFFD)));
}

// Different shapes of error body must end in the same kind of readable text. With an empty body
// only the status is left, hence "HTTP 502". The word "failure" in the last row is a marker for
// the test below, not a text to compare.
void TestDevserver::faults_in_the_request_data() {
  QTest::addColumn<QString>("fault");
  QTest::addColumn<QString>("expected");
  QTest::newRow("detail") << "status:403"
                          << "ERROR:Simulated failure (403)";
  QTest::newRow("message") << "status:400:message"
                           << "ERROR:Simulated failure (400)";
  QTest::newRow("json string") << "status:500:string"
                               << "ERROR:Simulated failure (500)";
  QTest::newRow("raw line break") << "status:422:raw-newline"
                                  << "ERROR:Simulated failure (422)";
  QTest::newRow("empty") << "status:502:empty"
                         << "ERROR:HTTP 502";
  QTest::newRow("plain text") << "status:503:text"
                              << "ERROR:Simulated failure (503)";
  QTest::newRow("error piece late") << "error-chunk"
                                    << "ERROR:Simulated failure in the middle of the answer";
  QTest::newRow("broken body") << "break"
                               << "failure";
}

void TestDevserver::faults_in_the_request() {
  QFETCH(QString, fault);
  QFETCH(QString, expected);
  test::TempHome home;
  DevServerProcess server({QStringLiteral("--delay-ms"), QStringLiteral("0")});
  START_DEVSERVER(server);
  LumoraClient client(server.url());
  client.set_credentials(QStringLiteral("ana"), QStringLiteral("t"));
  QVERIFY(client.start_session());
  // The fault travels inside the question: the first row sends "q [[dev:status:403]]".
  StreamWorker worker(text_stream(client, QStringLiteral("q [[dev:%1]]").arg(fault)));
  QStringList chunks, errors;
  bool finished = false;
  connect(&worker, &StreamWorker::chunk, this, [&](const QString& c) { chunks << c; });
  connect(&worker, &StreamWorker::error, this, [&](const QString& e) { errors << e; });
  connect(&worker, &StreamWorker::finished, this, [&] { finished = true; });
  worker.start();
  QTRY_VERIFY(finished);
  // However the reply fails, the worker reports it exactly once and still finishes.
  QCOMPARE(errors.size(), 1);
  if (expected == QLatin1String("failure")) {
    // A connection that breaks off gives an error without the "ERROR:" prefix that the server's
    // own messages have, and the text received before the break is still delivered.
    QVERIFY2(!errors[0].startsWith(QStringLiteral("ERROR:")) && !errors[0].isEmpty(), qPrintable(errors[0]));
    QVERIFY(!chunks.isEmpty());
  } else {
    QCOMPARE(errors[0], expected);
    // A status fault comes before any text, so there must be no chunks; "error-chunk" strikes in
    // mid-answer, so there must be some.
    QCOMPARE(chunks.isEmpty(), fault.startsWith(QStringLiteral("status")));
  }
}

void TestDevserver::fault_from_the_command_line() {
  test::TempHome home;
  DevServerProcess server({QStringLiteral("--fault"), QStringLiteral("/start_session=status:403")});
  START_DEVSERVER(server);
  LumoraClient client(server.url());
  client.set_credentials(QStringLiteral("ana"), QStringLiteral("t"));
  QVERIFY(!client.start_session());
  // Here the reason comes without the "ERROR:" prefix that streamed errors carry.
  QCOMPARE(client.last_start_error(), QStringLiteral("Simulated failure (403)"));
  QVERIFY(client.ping());  // other paths behave
}

void TestDevserver::stall_and_clean_stop() {
  test::TempHome home;
  // Text questions go to `/process_audio` too, so this fault reaches the `stream_text` call below.
  DevServerProcess server({QStringLiteral("--fault"), QStringLiteral("/process_audio=stall")});
  START_DEVSERVER(server);
  LumoraClient client(server.url());
  client.set_credentials(QStringLiteral("ana"), QStringLiteral("t"));
  QVERIFY(client.start_session());
  // Set only after the session has started, so the short limit applies just to the stalled reply.
  client.set_timeouts_for_testing(1000ms);
  ReplyStream stream = client.stream_text(QStringLiteral("q"));
  // The first piece still arrives; the stall comes after it, so it is the second read that times
  // out.
  QVERIFY(stream.next().has_value());
  try {
    stream.next();
    QFAIL("no time-out");
  } catch (const ClientError& e) {
    QVERIFY2(e.text().startsWith(QStringLiteral("Read timed out")), e.what());
  }
  // A stalled reply does not hold the stand-in up when it is told to stop.
  QCOMPARE(server.stop(), 0);
}

// Plays the browser's part with a plain HTTP client: sign in, get redirected to a local port with
// a code, then exchange the code for a token.
void TestDevserver::website_sign_in() {
  DevServerProcess server;
  START_DEVSERVER(server);
  httplib::Client web("127.0.0.1", server.port());

  auto login = web.Post("/api/login", R"({"username": "zoe", "password": "whatever"})", "application/json");
  QVERIFY(login);
  QCOMPARE(login->status, 200);
  Json reply = Json::parse(login->body);
  QCOMPARE(reply["status"].get<std::string>(), std::string("success"));
  QCOMPARE(reply["username"].get<std::string>(), std::string("zoe"));
  QVERIFY(!reply["token"].get<std::string>().empty());

  auto page = web.Get("/desktop-auth?port=43210&state=St4te-_x");
  QVERIFY(page);
  // The client does not follow redirects by default, so the 302 and its target can be examined.
  QCOMPARE(page->status, 302);
  const QUrl back(QString::fromStdString(page->get_header_value("Location")));
  QCOMPARE(back.host(), QStringLiteral("127.0.0.1"));
  QCOMPARE(back.port(), 43210);
  QCOMPARE(back.path(), QStringLiteral("/callback"));
  const QUrlQuery query(back);
  // The state must come back unchanged, since the receiver compares it with the one it sent.
  QCOMPARE(query.queryItemValue(QStringLiteral("state")), QStringLiteral("St4te-_x"));
  const QString code = query.queryItemValue(QStringLiteral("code"));
  QVERIFY(!code.isEmpty());
  QVERIFY(page->body.find("/callback?code=") != std::string::npos);

  // The same body is posted twice, so the second answer can differ only because the code is used
  // up.
  const std::string body = Json{{"code", code.toStdString()}}.dump();
  auto exchange = web.Post("/api/exchange-code", body, "application/json");
  QVERIFY(exchange);
  QCOMPARE(exchange->status, 200);
  reply = Json::parse(exchange->body);
  QVERIFY(!reply["token"].get<std::string>().empty());
  auto again = web.Post("/api/exchange-code", body, "application/json");
  QVERIFY(again);
  QCOMPARE(again->status, 400);  // a code works once

  // The port becomes part of the redirect address, so anything but a number is refused.
  auto bad = web.Get("/desktop-auth?port=http://evil&state=x");
  QVERIFY(bad);
  QCOMPARE(bad->status, 400);
}

void TestDevserver::refuses_bad_arguments_and_busy_port() {
  QProcess bad;
  bad.start(DevServerProcess::executable(), {QStringLiteral("--fault"), QStringLiteral("nonsense")});
  // Finishing at all is part of the check: a server that accepted the argument would keep running.
  // Exit code 2 stands for bad arguments, 1 for a port it can't listen on.
  QVERIFY(bad.waitForFinished(10000));
  QCOMPARE(bad.exitCode(), 2);

  DevServerProcess first;
  START_DEVSERVER(first);
  QProcess second;
  // `first` is still running and holds the port, so the second server can't bind it.
  second.start(DevServerProcess::executable(), {QStringLiteral("--port"), QString::number(first.port())});
  QVERIFY(second.waitForFinished(10000));
  QCOMPARE(second.exitCode(), 1);
  QVERIFY(second.readAllStandardError().contains("cannot listen"));
}

QTEST_GUILESS_MAIN(TestDevserver)
#include "test_devserver.moc"
