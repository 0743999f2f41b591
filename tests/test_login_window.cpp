/*
 * Drives a real LoginWindow and checks what the user sees, what signed_in carries and what
 * load_credentials() finds afterwards. The password tests go over HTTP to a local server that
 * initTestCase() starts once and announces through LUMORA_WEBSITE_URL; the browser tests put in a
 * flow of their own with set_flows_for_testing(). Results arrive later through the event loop, so
 * the tests wait with the QTRY macros before they look. Each test has its own TempHome, and
 * cleanup() clears the credentials after it.
 */
#include "modules/service/auth.h"
#include "modules/service/credentials.h"
#include "modules/dialogs/login_window.h"
#include "support/http_test_server.h"
#include "support/temp_home.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QtTest>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>

using namespace lumora;

class LoginWindowTest : public QObject {
  Q_OBJECT

 private:
  test::HttpTestServer server_;

 private Q_SLOTS:
  void initTestCase() {
    // A failure here makes Qt Test skip the test functions, so none of them touches credentials
    // outside the prepared environment.
    QVERIFY2(test::in_test_env(), "run inside tests/support/test-env (scripts/test)");
    server_.post("/api/login", [](const httplib::Request& req, httplib::Response& res) {
      // The last argument turns parse exceptions off: a malformed body becomes a discarded value,
      // is_object() is false and the answer is 401.
      const auto body = nlohmann::json::parse(req.body, nullptr, false);
      // The spaces belong to the password, so a client that trims it gets the 401.
      if (body.is_object() && body.value("password", "") == " right pass ") {
        res.set_content(R"({"status":"success","token":"tok-123","username":"ann@example.com"})",
                        "application/json");
      } else {
        res.status = 401;
        res.set_content(R"({"status":"error","message":"Wrong name or password."})", "application/json");
      }
    });
    QVERIFY(server_.start());
    qputenv("LUMORA_WEBSITE_URL", server_.url().toUtf8());
  }

  void cleanup() { clear_credentials(); }

  void empty_fields_send_nothing_data() {
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("pass");
    QTest::newRow("empty user") << "" << "secret";
    // A user name made of spaces counts as empty, though the field is not.
    QTest::newRow("spaces only") << "   " << "secret";
    QTest::newRow("empty password") << "ann" << "";
  }

  void empty_fields_send_nothing() {
    QFETCH(QString, user);
    QFETCH(QString, pass);
    test::TempHome home;
    // The server is shared by the tests and keeps counting, so only the difference from this value
    // means anything.
    const size_t before = server_.request_count();
    LoginWindow w;
    w.show();
    w.username_edit()->setText(user);
    w.password_edit()->setText(pass);
    QTest::mouseClick(w.sign_in_button(), Qt::LeftButton);
    // Checked right after the click without waiting: the refusal has to happen inside the click
    // handler.
    QCOMPARE(w.status_label()->text(), QString("Enter both a username and a password."));
    QVERIFY(w.sign_in_button()->isEnabled());
    QCOMPARE(server_.request_count(), before);
  }

  void opens_ready_to_type() {
    test::TempHome home;
    LoginWindow w;
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w.username_edit()));
    auto* tabs = w.findChild<QTabWidget*>();
    // In a Qt label a doubled ampersand stands for a literal one; a single one would mark a
    // shortcut key.
    QCOMPARE(tabs->tabText(0), QString("Username && password"));
    QCOMPARE(tabs->tabText(1), QString("Sign in via browser"));
    QVERIFY(w.windowFlags() & Qt::FramelessWindowHint);
  }

  void password_success_saves_and_closes() {
    test::TempHome home;
    LoginWindow w;
    QSignalSpy signed_in(&w, &LoginWindow::signed_in);
    QSignalSpy accepted(&w, &QDialog::accepted);
    w.show();
    w.username_edit()->setText("  ann  ");
    w.password_edit()->setText(" right pass ");  // sent unchanged, spaces and all
    QTest::keyClick(w.password_edit(), Qt::Key_Return);
    // This is the state in between. The result is delivered only once the event loop runs, which
    // the QTRY wait below brings about.
    QCOMPARE(w.status_label()->text(), QString("Signing in…"));
    QVERIFY(!w.sign_in_button()->isEnabled());
    QTRY_COMPARE(signed_in.size(), 1);
    const QVariantMap payload = signed_in[0][0].toMap();
    // The name from the server replaces the typed "ann", in the payload as well as in the stored
    // credentials.
    QCOMPARE(payload.value("username").toString(), QString("ann@example.com"));
    QCOMPARE(payload.value("token").toString(), QString("tok-123"));
    QCOMPARE(payload.size(), 2);
    QCOMPARE(w.status_label()->text(), QString("Signed in. Welcome back!"));
    QVERIFY(w.sign_in_button()->isEnabled());
    const auto creds = load_credentials();
    QVERIFY(creds.has_value());
    QCOMPARE(creds->username, QString("ann@example.com"));
    QCOMPARE(creds->auth_token, QString("tok-123"));
    // Closing may come later than signed_in, so it gets a wait of its own.
    QTRY_COMPARE(accepted.size(), 1);
  }

  void password_failure_stays_open() {
    test::TempHome home;
    LoginWindow w;
    w.show();
    QSignalSpy signed_in(&w, &LoginWindow::signed_in);
    w.username_edit()->setText("ann");
    w.password_edit()->setText("wrong");
    QTest::mouseClick(w.sign_in_button(), Qt::LeftButton);
    // The button is enabled again only when the attempt is over, which makes it the signal that
    // the checks below may start.
    QTRY_VERIFY(w.sign_in_button()->isEnabled());
    QVERIFY(!w.status_label()->text().isEmpty());
    QVERIFY(w.status_label()->text() != QString("Signing in…"));
    QCOMPARE(signed_in.size(), 0);
    QVERIFY(!load_credentials().has_value());
  }

  void results_without_token_or_name_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("success without token") << "success" << "" << "" << "Sign-in failed.";
    // The token is set here on purpose: a status other than success must win over it.
    QTest::newRow("error with message") << "error" << "t" << "Timed out." << "Timed out.";
  }

  void results_without_token_or_name() {
    QFETCH(QString, status);
    QFETCH(QString, token);
    QFETCH(QString, message);
    QFETCH(QString, shown);
    test::TempHome home;
    LoginWindow w;
    w.set_flows_for_testing(nullptr, [=](const std::function<void(const QString&)>&) {
      SignInResult r;
      r.status = status;
      // With an empty column the field keeps its default, so the row tests a result that has no
      // token at all.
      if (!token.isEmpty()) r.token = token;
      r.message = message;
      return r;
    });
    QSignalSpy signed_in(&w, &LoginWindow::signed_in);
    w.show();
    QTest::mouseClick(w.browser_button(), Qt::LeftButton);
    QTRY_COMPARE(w.status_label()->text(), shown);
    QCOMPARE(signed_in.size(), 0);
  }

  void closing_while_the_browser_waits() {
    test::TempHome home;
    std::mutex m;
    std::condition_variable cv;
    bool browser_done = false;
    auto* w = new LoginWindow();
    // The flow uses the locals by reference. They must live until it has returned its result,
    // which the wait for signed_in below makes sure of.
    w->set_flows_for_testing(nullptr, [&](const std::function<void(const QString&)>& on_status) {
      on_status("Waiting for the browser…");
      std::unique_lock lock(m);
      // Blocks until the test sets browser_done. The flow therefore has to run off the GUI thread,
      // or the wait for the status text would never get its turn.
      cv.wait(lock, [&] { return browser_done; });
      SignInResult r;
      r.status = "success";
      r.token = "late-token";  // no user name: the typed one is used
      return r;
    });
    QSignalSpy signed_in(w, &LoginWindow::signed_in);
    w->username_edit()->setText(" typed ");
    w->show();
    QTest::mouseClick(w->browser_button(), Qt::LeftButton);
    QTRY_COMPARE(w->status_label()->text(), QString("Waiting for the browser…"));
    // Closing neither cancels the flow nor discards its result: the late token is still stored and
    // announced.
    w->reject();
    QVERIFY(!w->isVisible());
    {
      std::lock_guard lock(m);
      browser_done = true;
    }
    cv.notify_all();
    QTRY_COMPARE(signed_in.size(), 1);
    QCOMPARE(signed_in[0][0].toMap().value("username").toString(), QString("typed"));
    QCOMPARE(load_credentials()->auth_token, QString("late-token"));
    delete w;
  }

  void window_deleted_before_the_flow_ends() {
    test::TempHome home;
    struct Gate {
      std::mutex m;
      std::condition_variable cv;
      bool go = false;
      bool finished = false;
    };
    // Shared ownership, because the flow may outlast the window and even this function if a check
    // fails. The lambda holds its own copy of the pointer.
    auto gate = std::make_shared<Gate>();
    {
      // The inner block ends while go is still false, so the window is destroyed before the flow
      // can report. Its destructor must not wait for the flow, which would never end.
      LoginWindow w;
      w.set_flows_for_testing(nullptr, [gate](const std::function<void(const QString&)>& on_status) {
        {
          std::unique_lock lock(gate->m);
          gate->cv.wait(lock, [&] { return gate->go; });
        }
        on_status("late");  // the window is gone: this must reach nothing
        SignInResult r;
        r.status = "error";
        {
          // Set after the late status call, so seeing finished proves that the call came back.
          std::lock_guard lock(gate->m);
          gate->finished = true;
        }
        gate->cv.notify_all();
        return r;
      });
      w.show();
      QTest::mouseClick(w.browser_button(), Qt::LeftButton);
    }
    {
      std::lock_guard lock(gate->m);
      gate->go = true;
    }
    gate->cv.notify_all();
    std::unique_lock lock(gate->m);
    // The predicate is tested under the lock before waiting, so a notification sent earlier is not
    // missed. The limit turns a stuck flow into a failure instead of a hang.
    QVERIFY(gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->finished; }));
  }
};

QTEST_MAIN(LoginWindowTest)
#include "test_login_window.moc"
