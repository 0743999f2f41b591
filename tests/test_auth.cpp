// Both sign-in flows against a stand-in website on 127.0.0.1; the browser is a
// small script reached through the desktop's URL handling, so the real
// listener, state check and code exchange run.
#include "modules/service/auth.h"
#include "modules/core/logging.h"
#include "support/auth_website.h"
#include "support/browser_standin.h"
#include "support/temp_home.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QtTest>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

using lumora::SignInResult;
using lumora::test::AuthWebsite;
using lumora::test::Browser;
using lumora::test::ClosedPort;
using lumora::test::Visit;
using lumora::test::loopback_port_open;

namespace {

// The three progress texts of the browser flow, in the order it reports them. Tests compare whole
// lists of them, so the list shows how far a run got: only OPENING when no browser opens, OPENING
// and WAITING on a timeout, all three once a code is exchanged.
const QString OPENING = QStringLiteral("Opening your browser…");
const QString WAITING = QStringLiteral("Waiting for browser sign-in…");
const QString EXCHANGING = QStringLiteral("Exchanging code for token…");

// A missing or non-numeric port parses to 0, which is why callers check for a value above 0.
int port_of(const QUrl& sign_in) { return QUrlQuery(sign_in).queryItemValue("port").toInt(); }
std::string state_of(const QUrl& sign_in) { return QUrlQuery(sign_in).queryItemValue("state").toStdString(); }

// What one browser sign-in produced: its final result and the status texts in the order they were
// reported.
struct Run {
  SignInResult result;
  QStringList statuses;
};

// Blocks the calling thread until the flow ends, so a Browser that should answer must exist before
// this is called. The timeout is in seconds.
Run browser_sign_in(const QString& website, double timeout = 30.0) {
  Run run;
  run.result = lumora::login_browser(
      website, [&run](const QString& s) { run.statuses << s; }, timeout);
  return run;
}

// With exceptions turned off, a malformed body gives a discarded value instead of throwing, and
// comparing that with the expected object fails as an ordinary check.
nlohmann::json json_of(const std::string& body) { return nlohmann::json::parse(body, nullptr, false); }

}  // namespace

// Qt Test runs the slots in the order they are declared, and a slot ending in _data supplies the
// rows for the slot it is named after. The order matters because the final log check reads what
// the earlier flows wrote.
class AuthTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    // Must come before any sign-in, since log_holds_no_secrets later reads this same file.
    QVERIFY(lumora::setup_logging(log_home_.file("logs/app.log")));
    // The variable has to start out unset: password_request_goes_to_the_website sets it and then
    // removes it, rather than restoring an earlier value.
    QVERIFY(!qEnvironmentVariableIsSet("LUMORA_WEBSITE_URL"));
  }

  void cleanupTestCase() { lumora::shutdown_logging(); }

  // ------------------------------------------------------------ password

  void password_reply_data() {
    // Each row lists its values in the order of these columns, and password_reply fetches them by
    // name, so names, types and order must change together.
    QTest::addColumn<int>("http_status");
    QTest::addColumn<QString>("content_type");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("token");  // "" for none
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("message");

    const QString json = "application/json";
    // The reply has no status field; a 200 with a token is enough for success.
    QTest::newRow("auth_token only") << 200 << json << R"({"auth_token": "tok-a", "username": "ann"})"
                                     << "success"
                                     << "tok-a"
                                     << "ann"
                                     << "";
    // The empty "token" is skipped and "auth_token" is taken ahead of "api_key", so tok-b wins
    // over tok-c. The absent user name reads as empty.
    QTest::newRow("first non-empty token name")
        << 200 << json << R"({"token": "", "auth_token": "tok-b", "api_key": "tok-c"})"
        << "success"
        << "tok-b"
        << ""
        << "";
    // A null user name is treated like a missing one, not as a malformed reply.
    QTest::newRow("api_key only") << 200 << json << R"({"api_key": "tok-c", "username": null})"
                                  << "success"
                                  << "tok-c"
                                  << ""
                                  << "";
    // A 200 reply can still report an error, and its token is kept in the result. Callers
    // therefore can't take the presence of a token as success.
    QTest::newRow("status error keeps the token")
        << 200 << json << R"({"status": "error", "token": "tok-d", "message": "Account suspended."})"
        << "error"
        << "tok-d"
        << ""
        << "Account suspended.";
    // The reply's own claim of success doesn't count without a token. The user name is still
    // passed on.
    QTest::newRow("no token") << 200 << json << R"({"status": "success", "username": "ann"})"
                              << "error"
                              << ""
                              << "ann"
                              << "Auth backend did not return a token.";
    // Text supplied by the website replaces the default message about the missing token.
    QTest::newRow("no token, detail") << 200 << json << R"({"detail": "Confirm your e-mail first."})"
                                      << "error"
                                      << ""
                                      << ""
                                      << "Confirm your e-mail first.";
    // A body that can't be parsed is handled like a reply without a token, not like an unreachable
    // website.
    QTest::newRow("200 not JSON") << 200 << "text/html"
                                  << "<html>ok</html>"
                                  << "error"
                                  << ""
                                  << ""
                                  << "Auth backend did not return a token.";
    // Only a top-level object is read: the token inside the array's element is not picked up.
    QTest::newRow("200 JSON array") << 200 << json << R"([{"token": "tok-e"}])"
                                    << "error"
                                    << ""
                                    << ""
                                    << "Auth backend did not return a token.";
    QTest::newRow("401 not JSON") << 401 << "text/plain"
                                  << "Unauthorized"
                                  << "error"
                                  << ""
                                  << ""
                                  << "Login failed (401).";
    // "detail" wins over "message" whatever their order in the body.
    QTest::newRow("401 detail before message")
        << 401 << json << R"({"message": "second", "detail": "Invalid user name or password."})"
        << "error"
        << ""
        << ""
        << "Invalid user name or password.";
    // The token of a refused request is dropped, unlike that of a 200 reply with an error status.
    QTest::newRow("403 message") << 403 << json << R"({"message": "Too many attempts.", "token": "tok-f"})"
                                 << "error"
                                 << ""
                                 << ""
                                 << "Too many attempts.";
    // An empty detail counts as absent, so the message falls back to the one built from the HTTP
    // status.
    QTest::newRow("500 empty detail") << 500 << json << R"({"detail": ""})"
                                      << "error"
                                      << ""
                                      << ""
                                      << "Login failed (500).";
    // Only 200 is accepted. Another 2xx status is reported as a failure, even with a token in the
    // body.
    QTest::newRow("201 is not 200") << 201 << json << R"({"token": "tok-g"})"
                                    << "error"
                                    << ""
                                    << ""
                                    << "Login failed (201).";
  }

  void password_reply() {
    QFETCH(int, http_status);
    QFETCH(QString, content_type);
    QFETCH(QString, body);
    QFETCH(QString, status);
    QFETCH(QString, token);
    QFETCH(QString, username);
    QFETCH(QString, message);

    AuthWebsite website;
    website.set_login_reply({http_status, body.toStdString(), content_type.toStdString()});
    const SignInResult r = lumora::login_password("ann", "pw", website.url());
    QCOMPARE(r.status, status);
    // The table writes "no token" as an empty string, and value_or maps a missing token to the
    // same. The next check tells the two apart: for an empty column the optional must hold
    // nothing, not an empty string.
    QCOMPARE(r.token.value_or(QString()), token);
    QCOMPARE(r.token.has_value(), !token.isEmpty());
    QCOMPARE(r.username, username);
    QCOMPARE(r.message, message);
  }

  void password_request_goes_to_the_website() {
    AuthWebsite website;
    // Trailing slashes of the base are dropped.
    SignInResult r = lumora::login_password("zoë", "p@ss wörd \"x\"", website.url() + "//");
    QVERIFY(r.ok());
    // The token contains the user name, so the non-ASCII letter must survive both the request and
    // the reply.
    QCOMPARE(*r.token, QString("token-for-zoë"));
    QCOMPARE(r.username, QString("zoë"));
    QCOMPARE(r.message, QString());

    // Without a base the configured website is used.
    qputenv("LUMORA_WEBSITE_URL", website.url().toUtf8());
    r = lumora::login_password("bea", "pw");
    // Removed before the next check, because a failing QVERIFY leaves the slot at once and would
    // otherwise leave the variable set for the tests after it.
    qunsetenv("LUMORA_WEBSITE_URL");
    QVERIFY(r.ok());

    const auto posts = website.requests("/api/login");
    // Two requests under this path show that the base ending in "//" and the configured one lead
    // to the same address. The count is checked before the entries are indexed.
    QCOMPARE(posts.size(), size_t(2));
    QCOMPARE(posts[0].method, std::string("POST"));
    QCOMPARE(posts[0].content_type, std::string("application/json"));
    const nlohmann::json sent = json_of(posts[0].body);
    // Compared as parsed JSON, so key order and escaping don't matter, but the quotes and
    // non-ASCII letters must arrive intact and no further field may be sent.
    QCOMPARE(sent, nlohmann::json({{"username", "zoë"}, {"password", "p@ss wörd \"x\""}}));
    QCOMPARE(json_of(posts[1].body).value("username", ""), std::string("bea"));
  }

  void password_website_unreachable() {
    ClosedPort closed;
    QVERIFY(closed.port() > 0);
    const SignInResult r = lumora::login_password("ann", "pw", closed.url());
    QCOMPARE(r.status, QString("error"));
    QVERIFY(!r.token);
    // The prefix is 26 characters long, so a longer message means that a reason follows it.
    QVERIFY2(r.message.startsWith("Cannot reach the website: ") && r.message.size() > 26, qPrintable(r.message));
  }

  void password_website_never_answers() {
    AuthWebsite website;
    website.stall_login();
    // The limit is in seconds, and the error message repeats it as given.
    const SignInResult r = lumora::login_password("ann", "pw", website.url(), 0.4);
    QCOMPARE(r.status, QString("error"));
    QCOMPARE(r.message, QString("Cannot reach the website: no reply within 0.4 s"));
  }

  // ------------------------------------------------------------ browser

  void browser_sign_in_end_to_end() {
    AuthWebsite website;
    // While the flow waits, its listener answers on 127.0.0.1 and nowhere else.
    std::atomic<int> on_127_0_0_1{0}, on_127_0_0_2{0};
    // Runs for each address the flow opens. The probes come before follow, because completing the
    // redirect ends the wait and closes the listener.
    Browser browser([&](Browser& b, const QUrl& url) {
      // A bool adds 0 or 1, so after two sign-ins the totals are 2 if the port was open each time
      // and 0 if it never was.
      on_127_0_0_1 += loopback_port_open(port_of(url), "127.0.0.1");
      on_127_0_0_2 += loopback_port_open(port_of(url), "127.0.0.2");
      b.follow(url);
    });

    // This run uses a base with a trailing slash and the second one without; both must open the
    // same address further down.
    const Run first = browser_sign_in(website.url() + "/");
    // The second one as the application runs it: on a thread of its own while
    // the interface thread keeps its event loop going.
    Run second;
    // Polled by the main thread while the flow thread sets it, hence atomic. The rest of the
    // second run is not guarded and is checked only after the join.
    std::atomic<bool> done{false};
    std::atomic<bool> status_on_flow_thread{true};
    std::thread flow([&] {
      const std::thread::id me = std::this_thread::get_id();
      second.result = lumora::login_browser(
          website.url(),
          [&](const QString& s) {
            second.statuses << s;
            // Status texts must arrive on the thread that called login_browser, so a caller has to
            // pass them on to its interface thread itself.
            if (std::this_thread::get_id() != me) status_on_flow_thread = false;
          },
          30.0);
      done = true;
    });
    // Waits by processing events, where a plain join would stop the event loop. The 60 s exceed
    // the flow's own 30 s, so a stuck sign-in normally ends with its own timeout first.
    QTRY_VERIFY_WITH_TIMEOUT(done, 60000);
    flow.join();
    // Ends the browser's work before its recorded visits are read.
    browser.join();
    QVERIFY(status_on_flow_thread);

    for (const Run* run : std::initializer_list<const Run*>{&first, &second}) {
      QVERIFY2(run->result.ok(), qPrintable(run->result.message));
      QCOMPARE(run->result.username, QString("dev"));
      QCOMPARE(run->result.message, QString());
      QCOMPARE(run->statuses, QStringList({OPENING, WAITING, EXCHANGING}));
    }
    const std::vector<std::string> issued = website.issued_codes();
    QCOMPARE(issued.size(), size_t(2));
    // The sign-ins ran one after the other, so the first issued code belongs to the first run. The
    // token derives from the code, which ties each result to its own exchange.
    QCOMPARE(*first.result.token, QString::fromStdString(AuthWebsite::token_for(issued[0])));
    QCOMPARE(*second.result.token, QString::fromStdString(AuthWebsite::token_for(issued[1])));
    // Each issued code was exchanged exactly once and in the order of issue.
    QCOMPARE(website.exchanged_codes(), issued);
    const auto exchanges = website.requests("/api/exchange-code");
    QCOMPARE(exchanges[0].content_type, std::string("application/json"));
    // The exchange sends the code and nothing else; the state stays out of it.
    QCOMPARE(json_of(exchanges[0].body), nlohmann::json({{"code", issued[0]}}));

    // The sign-in address, and a fresh state for every sign-in.
    const QList<QUrl> opened = browser.opened();
    QCOMPARE(opened.size(), 2);
    // 24 bytes make 32 base64url characters without padding, as every 3 bytes become 4 characters.
    // The form is checked before decoding because fromBase64 skips invalid characters instead of
    // failing.
    const QRegularExpression state_form("^[A-Za-z0-9_-]{32}$");
    for (const QUrl& url : opened) {
      // Dropping the query takes the port and state away and leaves the bare page address. A
      // doubled slash from the first run's base would show here.
      QCOMPARE(url.toString(QUrl::RemoveQuery), website.url() + "/desktop-auth");
      QVERIFY(port_of(url) > 0);
      const QString state = QString::fromStdString(state_of(url));
      QVERIFY2(state_form.match(state).hasMatch(), qPrintable(state));
      QCOMPARE(QByteArray::fromBase64(state.toLatin1(), QByteArray::Base64UrlEncoding).size(), 24);
      // The listener is gone once the flow has returned.
      QVERIFY(!loopback_port_open(port_of(url)));
    }
    QVERIFY(state_of(opened[0]) != state_of(opened[1]));
    QCOMPARE(on_127_0_0_1.load(), 2);
    QCOMPARE(on_127_0_0_2.load(), 0);

    // What the browser was shown.
    const std::vector<Visit> visits = browser.visits();
    // Each sign-in makes two visits: the website's redirect, then the listener's callback page.
    // Entries 0 and 1 belong to the first sign-in.
    QCOMPARE(visits.size(), size_t(4));
    QCOMPARE(visits[0].status, 302);
    QCOMPARE(visits[1].status, 200);
    QCOMPARE(visits[1].content_type, std::string("text/html; charset=utf-8"));
    QVERIFY(visits[1].body.find("<title>Lumora - signed in</title>") != std::string::npos);
    QVERIFY(visits[1].body.find("You're signed in.") != std::string::npos);
    QVERIFY(visits[1].body.find("You can close this tab and return to Lumora.") != std::string::npos);
  }

  // Every answer of the listener; only a valid callback with a code ends the
  // wait, anything else leaves it waiting for the website's redirect.
  void listener_answers_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("target");  // {state} stands for the right state
    QTest::addColumn<int>("http_status");
    QTest::addColumn<QString>("page");       // "", "success" or "failure"
    // This column also steers the script: when it is empty, listener_answers lets the browser
    // follow the real redirect afterwards.
    QTest::addColumn<QString>("ends_with");  // the code that ends the wait, "" when it goes on

    QTest::newRow("favicon") << "GET"
                             << "/favicon.ico" << 404 << ""
                             << "";
    // Correct parameters under another path are ignored, so the path is decided before the state
    // and code matter.
    QTest::newRow("other path") << "GET"
                                << "/other?state={state}&code=x" << 404 << ""
                                << "";
    // The callback path must match as a whole; a longer path that starts with it is not accepted.
    QTest::newRow("below the callback") << "GET"
                                        << "/callback/x?state={state}&code=x" << 404 << ""
                                        << "";
    QTest::newRow("missing state") << "GET"
                                   << "/callback?code=x" << 400 << "failure"
                                   << "";
    QTest::newRow("wrong state") << "GET"
                                 << "/callback?state=wrong&code=x" << 400 << "failure"
                                 << "";
    QTest::newRow("empty state") << "GET"
                                 << "/callback?state=&code=x" << 400 << "failure"
                                 << "";
    // The state is compared in full, so the right value with one more character is refused.
    QTest::newRow("state with a suffix") << "GET"
                                         << "/callback?state={state}x&code=x" << 400 << "failure"
                                         << "";
    // The success page depends on the state alone. Without a code the user sees it, yet the flow
    // goes on waiting.
    QTest::newRow("right state, no code") << "GET"
                                          << "/callback?state={state}" << 200 << "success"
                                          << "";
    QTest::newRow("right state, empty code") << "GET"
                                             << "/callback?code=&state={state}" << 200 << "success"
                                             << "";
    // Other methods are turned down with 501 and an empty body, even when the query would be
    // valid.
    QTest::newRow("not a GET") << "POST"
                               << "/callback?state={state}&code=x" << 501 << ""
                               << "";
    // Decoding turns "+" into a space, %2F into a slash and the two UTF-8 bytes %C3%A9 into one é.
    QTest::newRow("code is form-decoded") << "GET"
                                          << "/callback?state={state}&code=a+b%2Fc%C3%A9" << 200 << "success"
                                          << "a b/cé";
    QTest::newRow("last repeated value wins") << "GET"
                                              << "/callback?code=first&state={state}&code=second" << 200 << "success"
                                              << "second";
    // The later empty state and code do not overwrite the earlier ones. Without that rule, "last
    // value wins" would leave both empty.
    QTest::newRow("empty values are ignored") << "GET"
                                              << "/callback?state={state}&state=&code=real&code=" << 200 << "success"
                                              << "real";
    // The byte FF is never valid in UTF-8 and becomes the replacement character, while the rest of
    // the code is kept.
    QTest::newRow("code that is not UTF-8") << "GET"
                                           << "/callback?state={state}&code=%FFok" << 200 << "success"
                                           << "\uFFFDok";
    QTest::newRow("HTTP/1.0 request") << "GET/1.0"
                                      << "/callback?state={state}&code=old-client" << 200 << "success"
                                      << "old-client";
    QTest::newRow("HTTP/1.0 wrong state") << "GET/1.0"
                                          << "/callback?state=nope&code=x" << 400 << "failure"
                                          << "";
  }

  void listener_answers() {
    QFETCH(QString, method);
    QFETCH(QString, target);
    QFETCH(int, http_status);
    QFETCH(QString, page);
    QFETCH(QString, ends_with);

    AuthWebsite website;
    Browser browser([&](Browser& b, const QUrl& url) {
      QString t = target;
      // The state is new for each sign-in, so it can be filled in only once the flow has opened
      // its address.
      t.replace("{state}", QString::fromStdString(state_of(url)));
      b.visit(port_of(url), method.toStdString(), t.toStdString());
      // Rows that leave the flow waiting are finished by the website's redirect; otherwise each
      // would last until the 30 s timeout.
      if (ends_with.isEmpty()) b.follow(url);
    });
    const Run run = browser_sign_in(website.url());
    browser.join();

    const std::vector<Visit> visits = browser.visits();
    QVERIFY(!visits.empty());
    // The row's own request is made first, so its answer is at the front even when the redirect
    // adds more visits.
    const Visit& v = visits.front();
    QCOMPARE(v.status, http_status);
    if (page.isEmpty()) {
      QCOMPARE(v.body, std::string());
    } else {
      QCOMPARE(v.content_type, std::string("text/html; charset=utf-8"));
      const char* heading = page == "success" ? "You're signed in." : "Login could not be completed.";
      QVERIFY2(v.body.find(heading) != std::string::npos, v.body.c_str());
      if (page == "failure") QVERIFY(v.body.find("Return to Lumora and try again.") != std::string::npos);
    }

    if (ends_with.isEmpty()) {
      // The wait went on until the website's redirect brought the real code.
      QVERIFY2(run.result.ok(), qPrintable(run.result.message));
      // The lists being equal also shows that the "x" from the refused callbacks was never sent
      // for exchange.
      QCOMPARE(website.exchanged_codes(), website.issued_codes());
    } else {
      // Exactly one exchange, carrying the decoded code. The sign-in's own result is not checked
      // in this branch.
      QCOMPARE(website.exchanged_codes(), std::vector<std::string>{ends_with.toStdString()});
    }
  }

  void browser_never_comes_back() {
    AuthWebsite website;
    // Opening the address succeeds but nothing visits it, so the flow gets as far as WAITING and
    // then times out.
    Browser browser([](Browser&, const QUrl&) {});
    const Run run = browser_sign_in(website.url(), 0.3);
    browser.join();
    QCOMPARE(run.result.status, QString("error"));
    QVERIFY(!run.result.token);
    QCOMPARE(run.result.message, QString("Timed out waiting for the browser to complete sign-in."));
    QCOMPARE(run.statuses, QStringList({OPENING, WAITING}));
    QVERIFY(website.requests("/api/exchange-code").empty());
    QCOMPARE(browser.opened().size(), 1);
    // A timeout must release the port just as a finished sign-in does.
    QVERIFY(!loopback_port_open(port_of(browser.opened().front())));
  }

  void browser_cannot_be_opened() {
    // No handler: the offscreen desktop cannot open addresses.
    AuthWebsite website;
    const Run run = browser_sign_in(website.url());
    const QString prefix = "Could not open your browser. Open this URL manually to continue: ";
    QCOMPARE(run.result.status, QString("error"));
    QVERIFY2(run.result.message.startsWith(prefix), qPrintable(run.result.message));
    // The address has to be the last part of the message, since everything after the prefix is
    // parsed as the URL.
    const QUrl address(run.result.message.mid(prefix.size()));
    QCOMPARE(address.toString(QUrl::RemoveQuery), website.url() + "/desktop-auth");
    // The address already names a port although no browser opened, and the last check shows that
    // this port is closed again by the time the flow returns.
    QVERIFY(port_of(address) > 0);
    QCOMPARE(state_of(address).size(), size_t(32));
    QCOMPARE(run.statuses, QStringList({OPENING}));
    QVERIFY(!loopback_port_open(port_of(address)));
  }

  // The exchange after a valid callback, against the website's replies.
  void code_exchange_replies_data() {
    // False points the sign-in at a closed port. Such a row ignores its HTTP columns, and its
    // message is compared only as a prefix.
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<int>("http_status");
    QTest::addColumn<QString>("content_type");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("message");

    const QString json = "application/json";
    QTest::newRow("api_key only") << true << 200 << json << R"({"api_key": "tok-k", "username": "u"})"
                                  << "success"
                                  << "tok-k"
                                  << "";
    QTest::newRow("refused with detail") << true << 400 << json << R"({"detail": "Code expired."})"
                                         << "error"
                                         << ""
                                         << "Code expired.";
    QTest::newRow("refused with message") << true << 403 << json << R"({"message": "Not allowed."})"
                                          << "error"
                                          << ""
                                          << "Not allowed.";
    // Without usable text the message is built from the HTTP status, with wording that differs
    // from the password flow's "Login failed".
    QTest::newRow("refused without text") << true << 500 << "text/plain"
                                          << "oops"
                                          << "error"
                                          << ""
                                          << "Exchange failed (500).";
    QTest::newRow("accepted without token") << true << 200 << json << R"({"username": "u"})"
                                            << "error"
                                            << ""
                                            << "Auth backend did not return a token.";
    // The same rule as for passwords: the token is kept although the status is an error.
    QTest::newRow("accepted, status error")
        << true << 200 << json << R"({"status": "error", "token": "tok-s", "message": "Suspended."})"
        << "error"
        << "tok-s"
        << "Suspended.";
    QTest::newRow("website unreachable") << false << 0 << json << ""
                                         << "error"
                                         << ""
                                         << "Cannot reach the website: ";
  }

  void code_exchange_replies() {
    QFETCH(bool, reachable);
    QFETCH(int, http_status);
    QFETCH(QString, content_type);
    QFETCH(QString, body);
    QFETCH(QString, status);
    QFETCH(QString, token);
    QFETCH(QString, message);

    AuthWebsite website;
    website.set_exchange_reply({http_status, body.toStdString(), content_type.toStdString()});
    ClosedPort closed;
    // The browser goes straight to the callback; the website is only asked for the exchange.
    Browser browser([](Browser& b, const QUrl& url) {
      // Takes the port and the fresh state from the opened address, so the callback is valid
      // although the website never issued this code.
      b.visit(port_of(url), "GET", "/callback?code=c0de&state=" + state_of(url));
    });
    const Run run = browser_sign_in(reachable ? website.url() : closed.url());
    browser.join();

    // EXCHANGING is expected for the unreachable website too, because the browser part never
    // contacts it and the failure comes only at the exchange.
    QCOMPARE(run.statuses, QStringList({OPENING, WAITING, EXCHANGING}));
    QCOMPARE(run.result.status, status);
    QCOMPARE(run.result.token.value_or(QString()), token);
    if (reachable) {
      QCOMPARE(run.result.message, message);
      QCOMPARE(website.exchanged_codes(), std::vector<std::string>{"c0de"});
    } else {
      // The reason after the prefix is left open; there only has to be one.
      QVERIFY2(run.result.message.startsWith(message) && run.result.message.size() > message.size(),
               qPrintable(run.result.message));
    }
  }

  // Runs last: nothing secret reached the log during all the flows above.
  void log_holds_no_secrets() {
    const QByteArray log = lumora::test::read_file(log_home_.file("logs/app.log"));
    // Shows that the flows did write to this file. With an empty log, the search below would pass
    // without proving anything.
    QVERIFY(log.contains("modules.auth"));
    // Fragments shared by many of the values used above: "tok-" covers the tokens of the reply
    // tables and "p@ss" the start of the password, so a partly logged secret is found as well.
    for (const char* secret : {"tok-", "token-", "code1", "c0de", "p@ss", "old-client"}) {
      QVERIFY2(!log.contains(secret), secret);
    }
  }

 private:
  // A member, so the directory lasts from initTestCase until the log has been read.
  lumora::test::TempHome log_home_;
};

int main(int argc, char** argv) {
  // The offscreen desktop has no browser: it is what the "cannot open" case relies on.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // The platform is chosen when this object is constructed, so the variable must be set before it.
  QGuiApplication app(argc, argv);
  AuthTest tc;
  return QTest::qExec(&tc, argc, argv);
}

#include "test_auth.moc"
