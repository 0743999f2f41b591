/*
 * Checks the HTTP client of the service from the outside: most tests register routes on an
 * HttpTestServer, start it, point a LumoraClient at its url, and compare both what the client
 * returns and the requests the server recorded. The order is routes, start, credentials,
 * start_session, then streams or end_session, because streaming and ending work on the session id
 * that start_session stored. Tests that touch documents, transcripts or the log create a TempHome
 * before they use paths such as FILES_PATH() or LOG_FILE(). A smaller group calls the error
 * formatter, the transcript writer, the resume reader and the connection pool directly, without a
 * server.
 */
#include "modules/core/directory_setup.h"
#include "modules/core/logging.h"
#include "modules/service/api_client.h"
#include "modules/service/http_pool.h"
#include "modules/service/resume_reader.h"
#include "modules/service/transcript_store.h"
#include "support/documents.h"
#include "support/http_test_server.h"
#include "support/temp_home.h"

#include <QDir>
#include <QRegularExpression>
#include <QTest>

#include <zip.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

using namespace lumora;
using lumora::test::HttpTestServer;
using lumora::test::make_pdf;
using lumora::test::RecordedRequest;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Keeps the pieces apart instead of joining them, so that a test can also check where the reply
// was cut. An empty optional from next() ends the loop; a ClientError passes through to the caller
// and the pieces read so far are lost.
QList<QByteArray> read_all(ReplyStream& stream) {
  QList<QByteArray> pieces;
  while (std::optional<QByteArray> piece = stream.next()) pieces.append(*piece);
  return pieces;
}

// A server that opens sessions and answers streamed questions.
void add_session_routes(HttpTestServer& server) {
  // The id s-1 is what open_session() expects and what later tests look for in the x-session-id
  // header, so the places change together.
  server.post("/start_session", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"session_id": "s-1"})", "application/json");
  });
  // Two pieces rather than one, so that a result of "Hel", "lo" proves the client hands pieces on
  // without joining them.
  const auto answer = [](const httplib::Request&, httplib::Response& res) {
    test::reply_in_pieces(res, {"Hel", "lo"});
  };
  // Several tests register one of these paths again after calling this helper and count on the
  // later handler to answer.
  server.post("/process_audio", answer);
  server.post("/process_multi_images", answer);
  server.post("/session_summary", answer);
}

// Leaves the client with credentials and the session s-1. A failed check returns from this helper
// only: the failure is recorded, but the calling test runs on.
void open_session(LumoraClient& client) {
  client.set_credentials(QStringLiteral("ana"), QStringLiteral("tok-secret-123"));
  QVERIFY(client.start_session());
  QCOMPARE(client.session_id().value_or(QString()), QStringLiteral("s-1"));
}

// Builds a docx with the single entry word/document.xml and nothing else a word processor would
// add. An existing file at the path is replaced. False means that no document was written.
bool make_docx(const QString& path, const QByteArray& document_xml) {
  int error = 0;
  zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) return false;
  // The last argument of zip_source_buffer, 1, hands the buffer over to libzip, which releases it
  // with free(). It therefore has to come from malloc and cannot be the byte array's own storage.
  auto* copy = static_cast<char*>(malloc(static_cast<size_t>(document_xml.size())));
  memcpy(copy, document_xml.constData(), static_cast<size_t>(document_xml.size()));
  zip_source_t* source = zip_source_buffer(archive, copy, static_cast<zip_uint64_t>(document_xml.size()), 1);
  if (!source || zip_file_add(archive, "word/document.xml", source, ZIP_FL_OVERWRITE) < 0) {
    // Frees the archive and drops the pending entry without writing a file.
    zip_discard(archive);
    return false;
  }
  // libzip writes the archive when it is closed, so this result, not that of zip_file_add, tells
  // whether the document exists.
  return zip_close(archive) == 0;
}

// One paragraph for each thing the reader has to handle: a plain run, two runs joined with a
// preserved space, a tab, a table cell, and an empty paragraph. The empty one comes last, so the
// text read from it ends in a line break. In "Z\xC3\xBCrich" the hex escape stops by itself at the
// r, which is not a hex digit.
const QByteArray DOCX_XML =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>\n"
    "<w:p><w:r><w:t>Ana Lima</w:t></w:r></w:p>\n"
    "<w:p><w:r><w:t xml:space=\"preserve\">Senior </w:t></w:r><w:r><w:t>engineer</w:t></w:r>"
    "<w:r><w:tab/><w:t>Z\xC3\xBCrich</w:t></w:r></w:p>\n"
    "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>in a table</w:t></w:r></w:p></w:tc></w:tr></w:tbl>\n"
    "<w:p/>\n"
    "<w:sectPr/></w:body></w:document>";

// The callers run shutdown_logging() first, so the file is read after logging has ended.
QString log_text() { return QString::fromUtf8(test::read_file(LOG_FILE())); }

}  // namespace

// Qt Test runs the private slots as tests; a slot whose name ends in _data fills the rows for the
// slot without that ending, which then runs once per row. The class has no fields and no init or
// cleanup slot: a test keeps its home, server and client as locals. They are declared in that
// order, so the client is destroyed before the server it talks to, and the home goes last.
class TestApiClient : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void format_http_error_table_data();
  void format_http_error_table();
  void base_drops_trailing_slashes();
  void profile_and_credentials();
  void ping_reports_status_and_failures();
  void start_session_without_credentials_sends_nothing();
  void start_session_sends_profile_and_documents();
  void start_session_failures_data();
  void start_session_failures();
  void start_session_reply_not_json_throws();
  void start_session_unreachable();
  void end_session_without_session();
  void end_session_writes_transcript();
  void end_session_nothing_to_save();
  void end_session_failures_drop_the_session_data();
  void end_session_failures_drop_the_session();
  void transcripts_in_the_same_second_never_collide();
  void stream_queries_data();
  void stream_queries();
  void stream_headers_are_session_only();
  void multi_images_parts();
  void multi_images_unreadable_file();
  void streams_without_session();
  void stream_error_status_is_one_piece();
  void stream_passes_pieces_and_late_error_chunk();
  void streams_when_unreachable();
  void stream_body_breaking_off_fails();
  void stall_ends_with_read_timeout();
  void sequential_requests_reuse_one_connection();
  void pool_limits();
  void abandoned_stream_releases_connection();
  void concurrent_streams_stay_apart();
  void sent_request_is_read_on_another_thread();
  void token_never_in_logs_or_errors();
  void resume_prefers_pdf_and_reads_docx();
  void resume_unparsable_is_logged();
  void docx_paragraphs_data();
  void docx_paragraphs();
  void job_description();
};

// The rows fix the order of choice: text from detail, message or error, then a body that is itself
// a JSON string, then the body as plain text, and "HTTP <status>" when only blanks are left. An
// empty detail counts as missing.
void TestApiClient::format_http_error_table_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<QString>("body");
  QTest::addColumn<QString>("expected");
  QTest::newRow("detail") << 403 << R"({"detail": "Subscription expired"})"
                          << "Subscription expired";
  QTest::newRow("message when detail empty") << 400 << R"({"detail": "", "message": "Bad input"})"
                                             << "Bad input";
  QTest::newRow("error last") << 500 << R"({"error": "Boom"})"
                              << "Boom";
  QTest::newRow("json string") << 418 << R"("just text")"
                               << "just text";
  // A raw line break inside a string is not valid JSON, yet the field has to be found, and the
  // break becomes a space.
  QTest::newRow("raw line break in detail") << 400 << "{\"detail\": \"line one\nline two\"}"
                                            << "line one line two";
  QTest::newRow("escapes decoded") << 400 << "{\"detail\": \"say \\\"hi\\\" \\u00e9\", "
                                   << "say \"hi\" \u00e9";
  // The message stands before detail in the text, and the body does not parse because a comma and
  // the closing brace are missing. The expected "d" shows that detail outranks message here too,
  // whatever their places.
  QTest::newRow("first field in text wins") << 400 << "{\"message\": \"m\"\n\"detail\": \"d\" broken"
                                            << "d";
  QTest::newRow("empty body") << 502 << ""
                              << "HTTP 502";
  QTest::newRow("blank body") << 503 << "  \r\n "
                              << "HTTP 503";
  // Blanks at both ends go, and \r and \n each become one space, which is why two spaces stand
  // between the words.
  QTest::newRow("plain text") << 500 << "  Internal\r\nServer Error  "
                              << "Internal  Server Error";
  // Valid JSON without a usable field is shown as it was received: the space after the comma
  // stays, so the value is not written out anew.
  QTest::newRow("other json value") << 500 << "[1, 2]"
                                    << "[1, 2]";
  QTest::newRow("empty object") << 404 << "{}"
                                << "{}";
  // Here the field is found but holds an array, which is written out as compact JSON: the space
  // after the colon in the body is gone from the result.
  QTest::newRow("detail not text") << 422 << R"({"detail": [{"loc": "q"}]})"
                                   << R"([{"loc":"q"}])";
  QTest::newRow("html") << 502 << "<html>\n<b>Bad gateway</b>\n</html>"
                        << "<html> <b>Bad gateway</b> </html>";
}

// The result depends on status and body alone, so no server or client is needed.
void TestApiClient::format_http_error_table() {
  QFETCH(int, status);
  QFETCH(QString, body);
  QFETCH(QString, expected);
  QCOMPARE(format_http_error(status, body), expected);
}

void TestApiClient::base_drops_trailing_slashes() {
  HttpTestServer server;
  server.get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  QVERIFY(server.start());
  // Request paths begin with a slash themselves. If the base kept its own, the ping below would
  // ask for more than the single "/" that the recorded target must be.
  LumoraClient client(server.url() + QStringLiteral("//"));
  QCOMPARE(client.base(), server.url());
  QVERIFY(client.ping());
  QCOMPARE(server.last_request().target, std::string("/"));

  // A client built without an address takes it from this variable. The variable is removed before
  // the comparison, since a failed check returns at once and would leave it set for the tests that
  // follow.
  qputenv("LUMORA_SERVER_API", (server.url() + "///").toUtf8());
  LumoraClient from_config;
  qunsetenv("LUMORA_SERVER_API");
  QCOMPARE(from_config.base(), server.url());
}

void TestApiClient::profile_and_credentials() {
  // Nothing in this test sends a request, so it does not matter whether anything answers at this
  // address.
  LumoraClient client(QStringLiteral("http://127.0.0.1:9"));
  QVERIFY(!client.has_credentials());
  client.set_credentials(QStringLiteral("ana"), QString());
  // A name with an empty token does not count as credentials.
  QVERIFY(!client.has_credentials());
  client.set_credentials(QStringLiteral("ana"), QStringLiteral("t"));
  QVERIFY(client.has_credentials());

  QCOMPARE(client.mode(), QStringLiteral("interview"));
  client.set_profile(QStringLiteral("31"), QStringLiteral("f"), QStringLiteral("de"), QStringLiteral("meeting"));
  // Null and empty mean different things for the profile. A null age or language leaves the stored
  // "31" and "de" alone, while an empty gender clears it to null. An empty mode goes back to the
  // default "interview" and does not stay "meeting".
  client.set_profile(std::nullopt, QString(), std::nullopt, QString());
  QCOMPARE(client.age(), std::optional<QString>(QStringLiteral("31")));
  QCOMPARE(client.gender(), std::nullopt);
  QCOMPARE(client.language(), std::optional<QString>(QStringLiteral("de")));
  QCOMPARE(client.mode(), QStringLiteral("interview"));
}

void TestApiClient::ping_reports_status_and_failures() {
  HttpTestServer server;
  // Atomic because the handler reads it on a server thread while the test changes it between two
  // pings.
  std::atomic<int> status{200};
  server.get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content("{}", "application/json");
  });
  QVERIFY(server.start());
  LumoraClient client(server.url());
  QVERIFY(client.ping());
  status = 503;
  QVERIFY(!client.ping());
  // The test counts on nothing listening on port 1. A failed connection must come back as false,
  // just like the 503 above, and not as an exception.
  LumoraClient nowhere(QStringLiteral("http://127.0.0.1:1"));
  QVERIFY(!nowhere.ping());
}

void TestApiClient::start_session_without_credentials_sends_nothing() {
  HttpTestServer server;
  // The routes are there so that a request sent by mistake would succeed and be counted, instead
  // of failing for another reason.
  add_session_routes(server);
  QVERIFY(server.start());
  LumoraClient client(server.url());
  QVERIFY(!client.start_session());
  // Missing credentials are found before anything is sent, and the text for the user comes from
  // the client itself.
  QCOMPARE(client.last_start_error(), QStringLiteral("Sign in first."));
  QCOMPARE(server.request_count(), size_t(0));
}

void TestApiClient::start_session_sends_profile_and_documents() {
  test::TempHome home;
  // The blanks around the text are there to be trimmed: the request must carry "Build things —
  // well." with the dash unchanged.
  QVERIFY(test::write_file(JOB_DESCRIPTION_FILE(), "\n  Build things — well.  \n"));
  // The text of the two pages arrives in resume_txt with one line break between them.
  QVERIFY(test::write_file(join_path(FILES_PATH(), QStringLiteral("cv.pdf")), make_pdf({"Page one", "Page two"})));
  HttpTestServer server;
  add_session_routes(server);
  QVERIFY(server.start());
  LumoraClient client(server.url());
  // The empty gender must still go out as "", the empty mode as "interview". The language "pt" is
  // set to show that it is not part of this body; stream_queries() shows it going out with audio
  // questions instead.
  client.set_profile(QStringLiteral("40"), QString(), QStringLiteral("pt"), QString());
  open_session(client);
  QCOMPARE(client.last_start_error(), QString());

  const RecordedRequest r = server.last_request();
  QCOMPARE(r.path, std::string("/start_session"));
  // Starting a session is authorised by token and user name. The later session requests turn this
  // round: they carry x-session-id and neither of these two.
  QCOMPARE(r.header("Authorization"), std::string("Bearer tok-secret-123"));
  QCOMPARE(r.header("x-username"), std::string("ana"));
  QCOMPARE(r.header("Content-Type"), std::string("application/json"));
  QCOMPARE(r.header("Connection"), std::string("keep-alive"));
  QVERIFY(!r.has_header("x-session-id"));
  // Json is the ordered variant, so dump() keeps the keys in the order received, and the
  // comparison as text also fixes the order of the fields.
  const Json body = Json::parse(r.body);
  QCOMPARE(QString::fromStdString(body.dump()),
           QStringLiteral(R"({"resume_txt":"Page one\nPage two","job_desc":"Build things — well.","age":"40",)"
                          R"("gender":"","mode":"interview"})"));
}

void TestApiClient::start_session_failures_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<QString>("body");
  QTest::addColumn<QString>("expected");
  QTest::newRow("403 detail") << 403 << R"({"detail": "Subscription expired"})"
                              << "Subscription expired";
  QTest::newRow("502 empty") << 502 << ""
                             << "HTTP 502";
  // A 200 reply without a usable id is still a failed start, but it leaves last_start_error()
  // empty. Callers therefore have to go by the return value and not by whether there is a text.
  QTest::newRow("200 without id") << 200 << R"({"status": "ok"})"
                                  << "";
  QTest::newRow("200 null id") << 200 << R"({"session_id": null})"
                               << "";
}

void TestApiClient::start_session_failures() {
  QFETCH(int, status);
  QFETCH(QString, body);
  QFETCH(QString, expected);
  test::TempHome home;
  HttpTestServer server;
  // The handler reads status and body by reference on a server thread. Both are declared before
  // the server and so outlive it.
  server.post("/start_session", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body.toStdString(), "application/json");
  });
  QVERIFY(server.start());
  LumoraClient client(server.url());
  client.set_credentials(QStringLiteral("ana"), QStringLiteral("t"));
  QVERIFY(!client.start_session());
  QCOMPARE(client.last_start_error(), expected);
  QCOMPARE(client.session_id(), std::nullopt);
}

void TestApiClient::start_session_reply_not_json_throws() {
  test::TempHome home;
  HttpTestServer server;
  server.post("/start_session", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>maintenance</html>", "text/html");
  });
  QVERIFY(server.start());
  LumoraClient client(server.url());
  client.set_credentials(QStringLiteral("ana"), QStringLiteral("t"));
  // A success status with a body that is not JSON throws, whereas a refused start or a missing id
  // returns false. Callers of start_session() have to be ready for both.
  QVERIFY_THROWS_EXCEPTION(ClientError, client.start_session());
  QCOMPARE(client.session_id(), std::nullopt);
}

void TestApiClient::start_session_unreachable() {
  test::TempHome home;
  LumoraClient client(QStringLiteral("http://127.0.0.1:1"));
  client.set_credentials(QStringLiteral("ana"), QStringLiteral("t"));
  // A failed connection is an ordinary false with a text in last_start_error(), not an exception.
  QVERIFY(!client.start_session());
  QVERIFY2(client.last_start_error().startsWith(QStringLiteral("Cannot reach the server: ")),
           qPrintable(client.last_start_error()));
  // The fixed prefix is 25 characters long with its closing space, so a longer text means that a
  // reason follows it.
  QVERIFY(client.last_start_error().size() > 25);
}

void TestApiClient::end_session_without_session() {
  HttpTestServer server;
  QVERIFY(server.start());
  LumoraClient client(server.url());
  // Ending when no session is open counts as success and sends nothing, so callers need not check
  // first.
  QVERIFY(client.end_session());
  QCOMPARE(server.request_count(), size_t(0));
}

void TestApiClient::end_session_writes_transcript() {
  test::TempHome home;
  HttpTestServer server;
  add_session_routes(server);
  server.post("/end_session", [](const httplib::Request&, httplib::Response& res) {
    // Of these seven rows three reach the file. The first is dropped for its place, the second
    // system row for its role, the fourth because its content is blank, and the last because its
    // content is null. The content that stays is trimmed. A missing time in ts is filled in, while
    // the number 17 is kept as a number.
    res.set_content(R"({"conversation_history": [
      {"role": "system", "content": "first row, always dropped"},
      {"role": "user", "content": "  Olá, como vai? 😀 \n", "ts": "2025-01-02T03:04:05Z"},
      {"role": "system", "content": "hidden"},
      {"role": "assistant", "content": "   "},
      {"role": "assistant", "content": "Bem!", "ts": ""},
      {"role": "assistant", "content": "Number ts", "ts": 17},
      {"content": null, "role": "user"}
    ]})",
                    "application/json");
  });
  QVERIFY(server.start());
  LumoraClient client(server.url());
  open_session(client);
  QVERIFY(client.end_session());
  // The id is cleared once the session has ended, so a second end_session() would have nothing to
  // send.
  QCOMPARE(client.session_id(), std::nullopt);

  const RecordedRequest r = server.last_request();
  QCOMPARE(r.path, std::string("/end_session"));
  QCOMPARE(r.header("x-session-id"), std::string("s-1"));
  QVERIFY(!r.has_header("Authorization"));
  QVERIFY(!r.has_header("x-username"));

  const QStringList files = QDir(PAST_INTERVIEWS_PATH()).entryList(QDir::Files);
  QCOMPARE(files.size(), 1);
  // With no other transcript in the folder, the name is just date and time, with nothing added to
  // set it apart.
  QVERIFY(QRegularExpression(QStringLiteral(R"(^conversation_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.json$)"))
              .match(files.first())
              .hasMatch());
  const QByteArray bytes = test::read_file(join_path(PAST_INTERVIEWS_PATH(), files.first()));
  QVERIFY2(bytes.contains("Olá, como vai? 😀"), bytes.constData());  // written as is, not escaped
  const Json doc = Json::parse(bytes.toStdString());
  // The time of saving cannot be known beforehand. Its form is checked here, and the value is then
  // copied into the expected document.
  const QString saved_at = QString::fromStdString(doc["saved_at"].get<std::string>());
  QVERIFY(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)")).match(saved_at).hasMatch());
  // The empty saved_at and the empty ts of "Bem!" are placeholders filled in below. Both get the
  // same string, because a row with an empty ts takes the time of saving.
  Json expected = Json::parse(R"({"version": 1, "saved_at": "", "username": "ana", "messages": [
      {"role": "user", "content": "Olá, como vai? 😀", "ts": "2025-01-02T03:04:05Z"},
      {"role": "assistant", "content": "Bem!", "ts": ""},
      {"role": "assistant", "content": "Number ts", "ts": 17}]})");
  expected["saved_at"] = saved_at.toStdString();
  expected["messages"][1]["ts"] = saved_at.toStdString();
  // Comparing the text and not the parsed documents also fixes the order of the keys, the indent
  // of two, the unescaped characters and the absence of a final line break.
  QCOMPARE(QString::fromUtf8(bytes), QString::fromStdString(expected.dump(2, ' ', false)));
}

void TestApiClient::end_session_nothing_to_save() {
  test::TempHome home;
  HttpTestServer server;
  add_session_routes(server);
  server.post("/end_session", [](const httplib::Request&, httplib::Response& res) {
    // The first row goes although it is a user's, so its place decides and not its role. The
    // system row goes too, and with no messages left no file is written, yet ending the session
    // still succeeds.
    res.set_content(R"({"conversation_history": [{"role": "user", "content": "dropped"},
                                                 {"role": "system", "content": "s"}]})",
                    "application/json");
  });
  QVERIFY(server.start());
  LumoraClient client(server.url());
  open_session(client);
  QVERIFY(client.end_session());
  QVERIFY(QDir(PAST_INTERVIEWS_PATH()).entryList(QDir::Files).isEmpty());
}

// In each case end_session() returns false and forgets the session all the same. The logged column
// holds only the start of what follows the logger's name, because the row is searched for within
// the log.
void TestApiClient::end_session_failures_drop_the_session_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<QString>("body");
  QTest::addColumn<QString>("logged");
  QTest::addColumn<QString>("reason");  // what last_end_error() says
  QTest::newRow("error status") << 500 << "oops"
                                << "end_session failed 500: oops"
                                << "oops";
  QTest::newRow("error with detail") << 403 << R"({"detail": "Session closed elsewhere"})"
                                     << "end_session failed 403: "
                                     << "Session closed elsewhere";
  // Unlike start_session(), which throws on a reply that is not JSON, end_session() turns it into
  // false and a reason. The next row shows that valid JSON of another kind, here an array, is
  // treated alike.
  QTest::newRow("not json") << 200 << "<html>"
                            << "end_session exception: "
                            << "The server's reply to end_session is not a JSON object";
  QTest::newRow("not an object") << 200 << "[1]"
                                 << "end_session exception: "
                                 << "The server's reply to end_session is not a JSON object";
}

void TestApiClient::end_session_failures_drop_the_session() {
  QFETCH(int, status);
  QFETCH(QString, body);
  QFETCH(QString, logged);
  QFETCH(QString, reason);
  test::TempHome home;
  QVERIFY(setup_logging(LOG_FILE()));
  HttpTestServer server;
  add_session_routes(server);
  server.post("/end_session", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body.toStdString(), "application/json");
  });
  QVERIFY(server.start());
  LumoraClient client(server.url());
  open_session(client);
  QVERIFY(!client.end_session());
  QCOMPARE(client.session_id(), std::nullopt);
  QCOMPARE(client.last_end_error(), reason);
  QVERIFY(client.end_session());  // nothing left to end: no second request
  // The call that had nothing to end also clears the reason left by the failed one.
  QCOMPARE(client.last_end_error(), QString());
  // One request started the session and one tried to end it.
  QCOMPARE(server.request_count(), size_t(2));
  shutdown_logging();
  QVERIFY2(log_text().contains(QStringLiteral("[ERROR] modules.api_client: ") + logged), qPrintable(log_text()));
}

void TestApiClient::transcripts_in_the_same_second_never_collide() {
  test::TempHome home;
  const Json rows = Json::parse(R"([{"role": "user", "content": "one"}])");
  QStringList written;
  for (int i = 0; i < 3; ++i) {
    // A different text per file lets the loop below prove that no later save wrote over an earlier
    // one.
    Json r = rows;
    r[0]["content"] = "turn " + std::to_string(i);
    written.append(save_conversation(QStringLiteral("ana"), r));
  }
  // Possibly across a second boundary; the names must differ in any case.
  QCOMPARE(QSet<QString>(written.begin(), written.end()).size(), 3);
  for (int i = 0; i < 3; ++i) {
    const Json doc = Json::parse(test::read_file(written.at(i)).toStdString());
    QCOMPARE(doc["messages"][0]["content"].get<std::string>(), "turn " + std::to_string(i));
  }
  // Descending name order lists the newest first.
  QStringList sorted = written;
  // The names are compared character by character, without looking at file times. Whatever sets
  // apart names from the same second therefore has to sort upwards in the order of writing, or the
  // newest would not come first.
  std::sort(sorted.begin(), sorted.end(), std::greater<QString>());
  QCOMPARE(sorted, QStringList({written.at(2), written.at(1), written.at(0)}));
  // No temporary file is left behind.
  QCOMPARE(QDir(PAST_INTERVIEWS_PATH()).entryList(QDir::Files | QDir::Hidden).size(), 3);

  // Sessions ending at the same moment on several threads.
  std::vector<QString> parallel(4);
  // The vector of results has its full size before the threads start, so each thread assigns to
  // its own element and no lock is needed. The index is captured by value because the loop goes on
  // changing it.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { parallel[i] = save_conversation(QStringLiteral("ana"), rows); });
  for (auto& t : threads) t.join();
  QSet<QString> all(written.begin(), written.end());
  for (const QString& p : parallel) all.insert(p);
  // Three from the loop above and four from the threads, all with different names. The count of
  // files that follows includes hidden ones, so a leftover temporary file would show.
  QCOMPARE(all.size(), 7);
  QCOMPARE(QDir(PAST_INTERVIEWS_PATH()).entryList(QDir::Files | QDir::Hidden).size(), 7);
}

void TestApiClient::stream_queries_data() {
  QTest::addColumn<QString>("call");
  QTest::addColumn<bool>("short_answer");
  QTest::addColumn<QString>("prompt");
  QTest::addColumn<QString>("language");
  QTest::addColumn<QString>("expected");
  // Long enough to be cut, short enough for the test server's URI limit.
  const QString long_prompt = QString(1995, QLatin1Char('a')) + QString(505, QChar(0xE9));
  // 1990 letters and 20 emoji are 2010 characters, and the limit of 2000 leaves 10 emoji. Each
  // emoji takes two UTF-16 units in a QString, so cutting by units would leave only 5.
  QString emoji_prompt = QString(1990, QLatin1Char('b'));
  for (int i = 0; i < 20; ++i) emoji_prompt += QStringLiteral("😀");
  // The prompt has 1995 + 505 = 2500 characters and is cut to 2000, which leaves 5 of the accented
  // letters. Each of those becomes six characters in the URL, so the limit applies before
  // encoding.
  const QString encoded_long = QString(1995, QLatin1Char('a')) + QStringLiteral("%C3%A9").repeated(5);
  const QString encoded_emoji = QString(1990, QLatin1Char('b')) + QStringLiteral("%F0%9F%98%80").repeated(10);

  // What is not set is left out of the query altogether: no short=false, no empty custom_prompt
  // and no empty language.
  QTest::newRow("audio plain") << "audio" << false << ""
                               << ""
                               << "is_audio=true&source=mic";
  // The full set, in the order in which the parameters are sent. A space becomes a plus sign, so a
  // real plus or ampersand has to be percent-encoded.
  QTest::newRow("audio all") << "audio" << true << "be brief & kind"
                             << "pt-BR"
                             << "is_audio=true&source=mic&short=true&custom_prompt=be+brief+%26+kind&language=pt-BR";
  QTest::newRow("audio long prompt") << "audio" << false << long_prompt << ""
                                     << "is_audio=true&source=mic&custom_prompt=" + encoded_long;
  // The language is set to "de" but missing from the expected query: it goes out with audio and
  // not with text.
  QTest::newRow("text plain") << "text" << false << ""
                              << "de"
                              << "is_audio=false&transcription=what+is+2%2B2%3F+a%26b%3Dc+%C3%BC";
  QTest::newRow("text short, emoji prompt cut by characters")
      << "text" << true << emoji_prompt << "de"
      << "is_audio=false&transcription=what+is+2%2B2%3F+a%26b%3Dc+%C3%BC&short=true&custom_prompt=" + encoded_emoji;
}

void TestApiClient::stream_queries() {
  QFETCH(QString, call);
  QFETCH(bool, short_answer);
  QFETCH(QString, prompt);
  QFETCH(QString, language);
  QFETCH(QString, expected);
  test::TempHome home;
  HttpTestServer server;
  add_session_routes(server);
  QVERIFY(server.start());
  LumoraClient client(server.url());
  // Rows without a language pass an empty string here, which must lead to no language parameter at
  // all.
  client.set_profile(std::nullopt, std::nullopt, language);
  open_session(client);
  // Both calls post to /process_audio, and is_audio in the query tells the service which kind it
  // got. The text holds +, ?, &, = and a non-ASCII letter, so a lapse in encoding would change the
  // query.
  ReplyStream stream = call == QLatin1String("audio")
                           ? client.stream_audio("RIFFwav", QStringLiteral("mic"), short_answer, prompt)
                           : client.stream_text(QStringLiteral("what is 2+2? a&b=c ü"), short_answer, prompt);
  QCOMPARE(read_all(stream), QList<QByteArray>({"Hel", "lo"}));
  const RecordedRequest r = server.last_request();
  QCOMPARE(r.path, std::string("/process_audio"));
  QCOMPARE(QString::fromStdString(r.query), expected);
  // Audio travels as one file of a multipart form. A text question is carried by the query alone,
  // and its body is empty.
  if (call == QLatin1String("audio")) {
    QCOMPARE(r.files.size(), size_t(1));
    QCOMPARE(r.files[0].name, std::string("audio_file"));
    QCOMPARE(r.files[0].filename, std::string("audio.wav"));
    QCOMPARE(r.files[0].content_type, std::string("audio/wav"));
    QCOMPARE(r.files[0].content, std::string("RIFFwav"));
  } else {
    QVERIFY(r.files.empty());
    QVERIFY(r.body.empty());
  }
}

void TestApiClient::stream_headers_are_session_only() {
  test::TempHome home;
  HttpTestServer server;
  add_session_routes(server);
  QVERIFY(server.start());
  LumoraClient client(server.url());
  open_session(client);
  ReplyStream text = client.stream_text(QStringLiteral("q"));
  read_all(text);
  ReplyStream summary = client.stream_session_summary();
  QCOMPARE(read_all(summary), QList<QByteArray>({"Hel", "lo"}));
  // The first recorded request is the session start, which does carry the credentials, so the loop
  // begins with the second.
  const auto requests = server.requests();
  QCOMPARE(requests.size(), size_t(3));
  for (size_t i = 1; i < 3; ++i) {
    QCOMPARE(requests[i].header("x-session-id"), std::string("s-1"));
    QCOMPARE(requests[i].header("Connection"), std::string("keep-alive"));
    QVERIFY(!requests[i].has_header("Authorization"));
    QVERIFY(!requests[i].has_header("x-username"));
    // An Expect header would have the client wait for the server's go-ahead before it sends a
    // body.
    QVERIFY(!requests[i].has_header("Expect"));
  }
  QCOMPARE(requests[2].target, std::string("/session_summary"));
}

void TestApiClient::multi_images_parts() {
  test::TempHome home;
  const QString png = home.file(QStringLiteral("a.png"));
  const QString jpg = home.file(QStringLiteral("photo one.jpg"));
  // A folder, quotes and an upper-case ending in one path: the part's file name must be the last
  // component only, with the quotes escaped and the case kept.
  const QString third = home.file(QStringLiteral("dir/say \"hi\".PNG"));
  QVERIFY(test::write_file(png, "png-bytes"));
  // The same bytes with the same explicit length are expected back below. They are not valid
  // UTF-8, so file contents must travel as raw bytes and not as text.
  QVERIFY(test::write_file(jpg, QByteArray("\xFF\xD8jpeg\x00bytes", 12)));
  // Lines that look like a form's own boundaries stay part of the file.
  const QByteArray lookalike = "third\r\n--------------------------\r\n------------------------0123456789abcdef--\r\n";
  QVERIFY(test::write_file(third, lookalike));
  HttpTestServer server;
  add_session_routes(server);
  QVERIFY(server.start());
  LumoraClient client(server.url());
  open_session(client);
  ReplyStream stream = client.stream_multi_images({png, jpg, third});
  QCOMPARE(read_all(stream), QList<QByteArray>({"Hel", "lo"}));
  const RecordedRequest r = server.last_request();
  // An empty text is still sent as a parameter here, unlike the empty custom_prompt of the other
  // questions.
  QCOMPARE(r.target, std::string("/process_multi_images?text=&image_count=3"));
  QCOMPARE(r.files.size(), size_t(3));
  const std::vector<std::pair<std::string, std::string>> expected{
      {"a.png", "png-bytes"},
      {"photo one.jpg", std::string("\xFF\xD8jpeg\x00bytes", 12)},
      // Quotes in a name are escaped as curl's own forms escape them.
      {"say %22hi%22.PNG", lookalike.toStdString()}};
  for (size_t i = 0; i < 3; ++i) {
    // The parts are numbered from 0 in the order of the list passed in.
    const auto* part = r.file("image_" + std::to_string(i));
    QVERIFY(part);
    QCOMPARE(part->filename, expected[i].first);
    // The type sent is image/png for all three, including the file that ends in .jpg.
    QCOMPARE(part->content_type, std::string("image/png"));
    QCOMPARE(part->content, expected[i].second);
  }
}

void TestApiClient::multi_images_unreadable_file() {
  test::TempHome home;
  const QString png = home.file(QStringLiteral("a.png"));
  QVERIFY(test::write_file(png, "png"));
  HttpTestServer server;
  add_session_routes(server);
  QVERIFY(server.start());
  LumoraClient client(server.url());
  open_session(client);
  // Making the stream does not report the missing file; the failure comes with the first next().
  // One unreadable image stops the whole request, even though the first one could be read.
  ReplyStream stream = client.stream_multi_images({png, home.file(QStringLiteral("missing.png"))}, QStringLiteral("x"));
  try {
    stream.next();
    QFAIL("no failure");
  } catch (const ClientError& e) {
    QVERIFY2(e.text().contains(QStringLiteral("missing.png")), e.what());
  }
  // A failed stream counts as finished, so a loop that tests at_end() stops.
  QVERIFY(stream.at_end());
  QCOMPARE(server.request_count(), size_t(1));  // only the session start
}

void TestApiClient::streams_without_session() {
  HttpTestServer server;
  add_session_routes(server);
  QVERIFY(server.start());
  LumoraClient client(server.url());
  client.set_credentials(QStringLiteral("ana"), QStringLiteral("t"));
  ReplyStream summary = client.stream_session_summary();
  // The summary reports a missing session as a piece of the reply that begins with "ERROR:". The
  // three kinds of question below throw a ClientError from next() for the same cause.
  QCOMPARE(read_all(summary), QList<QByteArray>({"ERROR:No active session"}));
  for (ReplyStream* stream :
       {new ReplyStream(client.stream_text(QStringLiteral("q"))), new ReplyStream(client.stream_audio("wav")),
        new ReplyStream(client.stream_multi_images({}))}) {
    // The elements of an initializer list are const and could not be moved from, so the list holds
    // pointers and each pass takes ownership of its own.
    std::unique_ptr<ReplyStream> owned(stream);
    // Sending ahead changes nothing: the read reports it.
    owned->send();
    try {
      owned->next();
      QFAIL("no failure");
    } catch (const ClientError& e) {
      QCOMPARE(e.text(), QStringLiteral("No active session"));
    }
  }
  QCOMPARE(server.request_count(), size_t(0));
}

void TestApiClient::stream_error_status_is_one_piece() {
  test::TempHome home;
  HttpTestServer server;
  add_session_routes(server);
  server.post("/process_multi_images", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    // The error body is valid JSON only when its three parts are put together. With an error
    // status the stream has to collect the whole body before it formats a message, and then gives
    // a single piece.
    test::reply_in_pieces(res, {"{\"detail\": ", "\"Session ", "expired\"}"});
  });
  server.post("/session_summary", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  QVERIFY(server.start());
  LumoraClient client(server.url());
  open_session(client);
  ReplyStream images = client.stream_multi_images({});
  QCOMPARE(read_all(images), QList<QByteArray>({"ERROR:Session expired"}));
  ReplyStream summary = client.stream_session_summary();
  // With an empty body the status itself becomes the message, as in the rows for
  // format_http_error().
  QCOMPARE(read_all(summary), QList<QByteArray>({"ERROR:HTTP 500"}));
}

void TestApiClient::stream_passes_pieces_and_late_error_chunk() {
  test::TempHome home;
  HttpTestServer server;
  add_session_routes(server);
  server.post("/process_audio", [](const httplib::Request&, httplib::Response& res) {
    // The two bytes of one UTF-8 letter, C3 and A9, fall into different pieces, so a reader must
    // not decode a piece by itself. The last piece looks like an error but came with a success
    // status, and it is passed on as ordinary text.
    test::reply_in_pieces(res, {"caf\xC3", "\xA9 ok", "ERROR:late"});
  });
  QVERIFY(server.start());
  LumoraClient client(server.url());
  open_session(client);
  ReplyStream stream = client.stream_text(QStringLiteral("q"));
  // Pieces come as the transfer delivers them, cut where they were cut.
  QCOMPARE(read_all(stream), QList<QByteArray>({"caf\xC3", "\xA9 ok", "ERROR:late"}));
  QVERIFY(stream.at_end());
  // Reading on after the end is allowed and gives an empty optional again.
  QCOMPARE(stream.next(), std::nullopt);
}

void TestApiClient::streams_when_unreachable() {
  test::TempHome home;
  // Held by pointer so that the server can be destroyed in the middle of the test while the client
  // keeps its session.
  auto server = std::make_unique<HttpTestServer>();
  add_session_routes(*server);
  QVERIFY(server->start());
  LumoraClient client(server->url());
  open_session(client);
  server.reset();  // the service goes away with the session open

  ReplyStream text = client.stream_text(QStringLiteral("q"));
  // With no connection a question throws, while the summary turns the same failure into one
  // "ERROR:" piece.
  QVERIFY_THROWS_EXCEPTION(ClientError, text.next());
  ReplyStream summary = client.stream_session_summary();
  const QList<QByteArray> pieces = read_all(summary);
  QCOMPARE(pieces.size(), 1);
  // The prefix takes 6 characters, so a size above 10 makes sure that some reason follows it.
  QVERIFY2(pieces[0].startsWith("ERROR:") && pieces[0].size() > 10, pieces[0].constData());
}

void TestApiClient::stream_body_breaking_off_fails() {
  test::TempHome home;
  HttpTestServer server;
  add_session_routes(server);
  const auto broken = [](const httplib::Request&, httplib::Response& res) {
    // The provider is called repeatedly, and copies of it have to share one flag, hence the shared
    // pointer. It is made anew for each request, so both streams get the same reply.
    auto sent = std::make_shared<bool>(false);
    // The header promises 1000 bytes and 7 are sent. This lets the client tell a broken reply from
    // a complete one.
    res.set_content_provider(1000, "text/plain", [sent](size_t, size_t, httplib::DataSink& sink) {
      if (*sent) return false;  // drops the connection mid-body
      *sent = true;
      return sink.write("partial", 7);
    });
  };
  server.post("/process_audio", broken);
  server.post("/session_summary", broken);
  QVERIFY(server.start());
  LumoraClient client(server.url());
  open_session(client);
  ReplyStream text = client.stream_text(QStringLiteral("q"));
  ReplyStream summary = client.stream_session_summary();
  for (ReplyStream* stream : {&text, &summary}) {
    QCOMPARE(stream->next(), std::optional<QByteArray>("partial"));
    // Once part of the reply has been handed out, the summary throws as well and gives no "ERROR:"
    // piece. Its callers have to handle both ways of failing.
    QVERIFY_THROWS_EXCEPTION(ClientError, stream->next());
    QVERIFY(stream->at_end());
  }
}

void TestApiClient::stall_ends_with_read_timeout() {
  test::TempHome home;
  HttpTestServer server;
  add_session_routes(server);
  server.post("/process_audio",
              [&server](const httplib::Request&, httplib::Response& res) { test::reply_first_then_hold(server, res); });
  QVERIFY(server.start());
  LumoraClient client(server.url());
  open_session(client);
  // Shortened after the session has been opened, so that the stalled reply costs the test about a
  // second and the start is not affected.
  client.set_timeouts_for_testing(1000ms);
  ReplyStream stream = client.stream_text(QStringLiteral("q"));
  // What arrived before the stall is still delivered; the time-out is reported by the following
  // read.
  QCOMPARE(stream.next(), std::optional<QByteArray>("first"));
  try {
    stream.next();
    QFAIL("no time-out");
  } catch (const ClientError& e) {
    QVERIFY2(e.text().contains(QStringLiteral("timed out")), e.what());
  }
  // Lets the handler that is holding the reply go on before the server is destroyed.
  server.release();
}

void TestApiClient::sequential_requests_reuse_one_connection() {
  test::TempHome home;
  HttpTestServer server;
  add_session_routes(server);
  server.get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  QVERIFY(server.start());
  LumoraClient client(server.url());
  open_session(client);
  for (int i = 0; i < 5; ++i) {
    QVERIFY(client.ping());
    // This stream still exists when the audio request starts. One connection is enough only if it
    // goes back to the pool when the reply has been read to its end, and not when the stream is
    // destroyed.
    ReplyStream stream = client.stream_text(QStringLiteral("q"));
    QCOMPARE(read_all(stream).size(), 2);
    ReplyStream audio = client.stream_audio("wav");
    QCOMPARE(read_all(audio).size(), 2);
  }
  // One session start plus five rounds of a ping and two streams: 1 + 5 * 3 = 16.
  QCOMPARE(server.request_count(), size_t(16));
  QCOMPARE(server.connection_count(), size_t(1));
}

void TestApiClient::pool_limits() {
  http::Pool pool;
  // A key is made of scheme, host and port. Path, query, user name and the brackets of an IPv6
  // address are left out, letters are lower-cased, and a missing or empty port becomes 80 or 443
  // by scheme. Addresses that differ only in these ways share their connections.
  const std::pair<const char*, const char*> keys[] = {
      {"http://127.0.0.1:8787/x?y", "http://127.0.0.1:8787"},
      {"https://example.org/", "https://example.org:443"},
      {"HTTP://Example.ORG", "http://example.org:80"},
      {"http://user:pw@host:81?x=1", "http://host:81"},
      {"http://[::1]:8787/a", "http://::1:8787"},
      {"https://[::1]/a", "https://::1:443"},
      {"http://host:/a", "http://host:80"},
  };
  for (const auto& [url, key] : keys) QCOMPARE(http::host_key_of(url), std::string(key));
  // Ten at once for one host: eight stay for reuse, the rest are closed.
  std::vector<std::unique_ptr<http::PoolEntry>> busy;
  // All ten are taken out before the first goes back, so none can be a reused one.
  for (int i = 0; i < 10; ++i) busy.push_back(pool.checkout("http://a:1"));
  for (auto& e : busy) pool.checkin(std::move(e));
  QCOMPARE(pool.idle_count("http://a:1"), size_t(8));
  // A fifth host pushes out the one used least recently.
  for (const char* host : {"http://b:1", "http://c:1", "http://d:1", "http://e:1"}) pool.checkin(pool.checkout(host));
  // With four hosts at most, the fifth removes the first host together with all eight of its idle
  // entries.
  QCOMPARE(pool.host_count(), size_t(4));
  QCOMPARE(pool.idle_count("http://a:1"), size_t(0));
  QCOMPARE(pool.idle_count("http://e:1"), size_t(1));
  // Checking out takes an idle entry instead of making one.
  auto entry = pool.checkout("http://e:1");
  // An entry that is in use does not count as idle; it belongs to the caller until checkin() takes
  // it back.
  QCOMPARE(pool.idle_count("http://e:1"), size_t(0));
  pool.checkin(std::move(entry));
  QCOMPARE(pool.idle_count("http://e:1"), size_t(1));
}

void TestApiClient::abandoned_stream_releases_connection() {
  test::TempHome home;
  HttpTestServer server;
  add_session_routes(server);
  server.post("/process_audio", [&server](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "text/plain",
        [](size_t, httplib::DataSink& sink) {
          // Endless answer: only the client going away ends it.
          std::this_thread::sleep_for(5ms);
          // The write fails once the client is gone, and that ends the reply and leads to the
          // callback below.
          return sink.write("more ", 5);
        },
        [&server](bool) { server.note_reply_ended(); });
  });
  QVERIFY(server.start());
  LumoraClient client(server.url());
  open_session(client);
  {
    // The block destroys the stream after one piece. The rest of the reply is endless, so the
    // connection cannot be read empty for reuse and has to be closed.
    ReplyStream stream = client.stream_text(QStringLiteral("q"));
    QVERIFY(stream.next().has_value());
  }
  // The server notices the closed connection at one of its next writes, some time after the stream
  // is gone, so the check is repeated until it holds or times out.
  QTRY_COMPARE(server.replies_ended(), 1);
  // The next request still works, on a fresh connection.
  ReplyStream summary = client.stream_session_summary();
  QCOMPARE(read_all(summary), QList<QByteArray>({"Hel", "lo"}));
}

void TestApiClient::concurrent_streams_stay_apart() {
  test::TempHome home;
  HttpTestServer server;
  add_session_routes(server);
  server.post("/process_audio", [](const httplib::Request& req, httplib::Response& res) {
    // The question comes back in each piece, so text that strays from one stream into another
    // shows in the comparison.
    const std::string q = req.get_param_value("transcription");
    std::vector<std::string> pieces;
    for (int i = 0; i < 20; ++i) pieces.push_back(q + ":" + std::to_string(i) + ";");
    // The pause between pieces makes the replies last long enough to overlap.
    test::reply_in_pieces(res, pieces, 2ms);
  });
  QVERIFY(server.start());
  LumoraClient client(server.url());
  open_session(client);
  constexpr int N = 6;
  std::vector<QByteArray> results(N);
  std::vector<std::thread> threads;
  for (int t = 0; t < N; ++t) {
    // All threads share the one client. Each writes to its own element of results, which already
    // has its full size, and the results are compared after the threads have been joined.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        ReplyStream stream = client.stream_text(QStringLiteral("q%1").arg(t));
        QByteArray all;
        while (auto piece = stream.next()) all += *piece;
        results[t] += all;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < N; ++t) {
    // For the second thread this is "q1:0;q1:1;" and so on up to "q1:19;", three times over, so a
    // lost, doubled or misplaced piece is found.
    QByteArray expected;
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 20; ++i) expected += "q" + QByteArray::number(t) + ":" + QByteArray::number(i) + ";";
    }
    QCOMPARE(results[t], expected);
  }
  // At most one connection per stream running at once.
  QVERIFY(server.connection_count() <= size_t(N));
}

// A request sent ahead is on its way before anything reads it; the thread
// that reads it later gets the whole reply.
void TestApiClient::sent_request_is_read_on_another_thread() {
  test::TempHome home;
  HttpTestServer server;
  add_session_routes(server);
  server.post("/process_audio", [](const httplib::Request& req, httplib::Response& res) {
    test::reply_in_pieces(res, {"heard " + std::to_string(req.get_file_value("audio_file").content.size()), " bytes"});
  });
  QVERIFY(server.start());
  LumoraClient client(server.url());
  open_session(client);
  const size_t before = server.request_count();
  ReplyStream stream = client.stream_audio(QByteArray(4000, 'w'));
  stream.send();
  // Nothing has called next() yet, so the request must be under way because of send() alone.
  QTRY_COMPARE(server.request_count(), before + 1);
  QList<QByteArray> pieces;
  // The stream is moved into the lambda and belongs to the reader thread from then on. The lambda
  // is mutable because reading changes the stream.
  std::thread reader([&pieces, moved = std::move(stream)]() mutable { pieces = read_all(moved); });
  reader.join();
  QCOMPARE(pieces.join(), QByteArray("heard 4000 bytes"));
  // Reading a request that was sent ahead must not send it again.
  QCOMPARE(server.request_count(), before + 1);
}

void TestApiClient::token_never_in_logs_or_errors() {
  test::TempHome home;
  QVERIFY(setup_logging(LOG_FILE()));
  const std::string token = "tok-secret-123";
  HttpTestServer server;
  // A careless service that echoes the credentials back in its errors.
  server.post("/start_session", [&](const httplib::Request& req, httplib::Response& res) {
    // The user name picks the case: "ana" is refused, so the failed start can be checked, and
    // "bob" gets the session that the later calls need.
    if (req.get_header_value("x-username") == "bob") {
      res.set_content(R"({"session_id": "s-2"})", "application/json");
      return;
    }
    res.status = 401;
    res.set_content(R"({"detail": "bad )" + req.get_header_value("Authorization") + "\"}", "application/json");
  });
  server.post("/process_audio", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content(R"({"detail": "token )" + token + " refused\"}", "application/json");
  });
  server.post("/end_session", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("trace: " + token, "text/plain");
  });
  QVERIFY(server.start());
  LumoraClient client(server.url());
  client.set_credentials(QStringLiteral("ana"), QString::fromStdString(token));
  QVERIFY(!client.start_session());
  QVERIFY2(!client.last_start_error().contains(QLatin1String("tok-secret")), qPrintable(client.last_start_error()));
  // Just the token may disappear from the message; the words around it have to stay readable.
  QVERIFY(client.last_start_error().startsWith(QStringLiteral("bad Bearer ")));

  client.set_credentials(QStringLiteral("bob"), QString::fromStdString(token));
  QVERIFY(client.start_session());
  ReplyStream stream = client.stream_text(QStringLiteral("q"));
  const QList<QByteArray> pieces = read_all(stream);
  QCOMPARE(pieces.size(), 1);
  QVERIFY2(pieces[0].startsWith("ERROR:token ") && !pieces[0].contains("tok-secret"), pieces[0].constData());
  QVERIFY(!client.end_session());

  shutdown_logging();
  const QString log = log_text();
  // These two lines must be in the log. Without them, the check for the missing token would also
  // pass on an empty log.
  QVERIFY(log.contains(QStringLiteral("start_session failed 401")));
  QVERIFY(log.contains(QStringLiteral("end_session failed 500")));
  QVERIFY2(!log.contains(QLatin1String("tok-secret")), qPrintable(log));
}

void TestApiClient::resume_prefers_pdf_and_reads_docx() {
  test::TempHome home;
  QCOMPARE(read_resume(), std::nullopt);
  const QString docx = join_path(FILES_PATH(), QStringLiteral("a_cv.docx"));
  // libzip does not create missing folders, so the folder has to exist before the archive is
  // written.
  QVERIFY(QDir().mkpath(FILES_PATH()));
  QVERIFY(make_docx(docx, DOCX_XML));
  QCOMPARE(read_resume(), std::optional<QString>(QStringLiteral("Ana Lima\nSenior engineer\tZürich\nin a table\n")));
  // By name this file sorts after a_cv.docx, so it is chosen for its type and not for its place in
  // the folder.
  QVERIFY(test::write_file(join_path(FILES_PATH(), QStringLiteral("z_cv.pdf")), make_pdf({"Resume text", "More"})));
  QCOMPARE(read_resume(), std::optional<QString>(QStringLiteral("Resume text\nMore")));
}

// Every paragraph in document order, wherever it stands: table cells (nested
// too), content controls and text boxes.
void TestApiClient::docx_paragraphs_data() {
  QTest::addColumn<QByteArray>("body");
  QTest::addColumn<QString>("expected");
  // One paragraph with a single run. Starting from a QByteArray matters, because two plain string
  // literals or pointers cannot be joined with +.
  const auto p = [](const char* text) { return QByteArray("<w:p><w:r><w:t>") + text + "</w:t></w:r></w:p>"; };
  const auto cell = [](const QByteArray& inner) { return "<w:tc><w:tcPr/>" + inner + "</w:tc>"; };
  // Cells are read row by row and from left to right. A cell with two paragraphs gives two lines,
  // and nothing in the text marks where a cell or a row ends.
  QTest::newRow("two-column table") << p("Ana Lima") + "<w:tbl><w:tblPr/><w:tr>" +
                                           cell(p("Experience") + p("2019 to 2024")) +
                                           cell(p("Acme, Senior engineer")) + "</w:tr><w:tr>" + cell(p("Skills")) +
                                           cell(p("C++, Qt")) + "</w:tr></w:tbl>" + p("References on request")
                                    << "Ana Lima\nExperience\n2019 to 2024\nAcme, Senior engineer\nSkills\nC++, Qt\n"
                                       "References on request";
  // The paragraph of the outer cell comes before those of the table inside it, and both are read
  // once.
  QTest::newRow("nested table") << "<w:tbl><w:tr>" +
                                       cell(p("outer") + "<w:tbl><w:tr>" + cell(p("inner")) + "</w:tr></w:tbl>") +
                                       "</w:tr></w:tbl>"
                                << "outer\ninner";
  QTest::newRow("content control") << "<w:sdt><w:sdtPr/><w:sdtContent>" + p("Contact") + "</w:sdtContent></w:sdt>" +
                                          p("after")
                                   << "Contact\nafter";
  // A text box is written twice, as a drawing and as its older fallback; it is read once.
  QTest::newRow("text box")
      << QByteArray(
             "<w:p><w:r><w:t>Profile</w:t></w:r><w:r><mc:AlternateContent><mc:Choice "
             "Requires=\"wps\"><w:drawing><wps:txbx><w:txbxContent>") +
             p("Boxed line") +
             "</w:txbxContent></wps:txbx></w:drawing></mc:Choice><mc:Fallback><w:pict><v:textbox>"
             "<w:txbxContent>" +
             p("Boxed line") + "</w:txbxContent></v:textbox></w:pict></mc:Fallback></mc:AlternateContent></w:r></w:p>"
      << "Profile\nBoxed line";
  // Tab stops in a paragraph's properties are layout, not text.
  QTest::newRow("tab stops") << QByteArray(
                                    "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>"
                                    "<w:r><w:t>Name</w:t><w:tab/><w:t>Role</w:t></w:r></w:p>")
                             << "Name\tRole";
}

void TestApiClient::docx_paragraphs() {
  QFETCH(QByteArray, body);
  QFETCH(QString, expected);
  test::TempHome home;
  // Declares the prefixes that the rows use, since an XML parser that knows namespaces refuses an
  // undeclared one. A new row with another prefix needs its declaration here.
  const QByteArray xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
      "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
      "xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\" "
      "xmlns:v=\"urn:schemas-microsoft-com:vml\"><w:body>" +
      body + "<w:sectPr/></w:body></w:document>";
  QVERIFY(QDir().mkpath(FILES_PATH()));
  QVERIFY(make_docx(join_path(FILES_PATH(), QStringLiteral("cv.docx")), xml));
  QCOMPARE(read_resume(), std::optional<QString>(expected));
}

void TestApiClient::resume_unparsable_is_logged() {
  test::TempHome home;
  QVERIFY(setup_logging(LOG_FILE()));
  const QString pdf = join_path(FILES_PATH(), QStringLiteral("cv.pdf"));
  QVERIFY(test::write_file(pdf, "not a pdf at all"));
  QCOMPARE(read_resume(), std::nullopt);
  // PDF files are preferred, so the broken one has to go before the docx is tried.
  QVERIFY(QFile::remove(pdf));
  const QString docx = join_path(FILES_PATH(), QStringLiteral("cv.docx"));
  QVERIFY(test::write_file(docx, "not a zip"));
  QCOMPARE(read_resume(), std::nullopt);
  shutdown_logging();
  const QString log = log_text();
  // An unreadable resume is a warning, not an exception: read_resume() returns null and the log
  // names the file.
  QVERIFY2(log.contains(QStringLiteral("[WARNING] modules.api_client: Failed to parse resume ") + pdf + ": "),
           qPrintable(log));
  QVERIFY(log.contains(QStringLiteral("Failed to parse resume ") + docx + ": "));
}

void TestApiClient::job_description() {
  test::TempHome home;
  QCOMPARE(read_job_description(), std::nullopt);
  // A file that holds nothing but blanks counts as no job description, the same as a missing one.
  QVERIFY(test::write_file(JOB_DESCRIPTION_FILE(), " \n\t "));
  QCOMPARE(read_job_description(), std::nullopt);
  QVERIFY(test::write_file(JOB_DESCRIPTION_FILE(), "\n Café role \n"));
  QCOMPARE(read_job_description(), std::optional<QString>(QStringLiteral("Café role")));
}

// Supplies main() with a core application that needs no display. The class is declared in this
// source file, so the moc output for it has to be included below.
QTEST_GUILESS_MAIN(TestApiClient)
#include "test_api_client.moc"
