// Quitting the real program while work is in flight: an answer streaming, a
// session open, or a sign-in waiting. It must end with status 0 and without
// a sanitizer report.
#include "modules/service/credentials.h"
#include "support/service_stub.h"
#include "support/temp_home.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace lumora;

namespace {

bool xdotool(const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral("xdotool"), args);
  return p.waitForFinished(10000) && p.exitCode() == 0;
}

}  // namespace

class AppQuitTest : public QObject {
  Q_OBJECT

 private:
  void run_and_quit(bool with_credentials) {
    test::ServiceStub service;
    service.server().post("/api/login", [&service](const httplib::Request&, httplib::Response& res) {
      // Held until the test ends: the sign-in is still waiting when the program quits.
      service.server().wait_for_release(std::chrono::seconds(20));
      res.set_content(R"({"status":"success","token":"t","username":"u"})", "application/json");
    });
    QVERIFY(service.start());
    if (with_credentials) {
      QVERIFY(save_credentials("ann", "token-abc"));
    } else {
      clear_credentials();
    }
    QTemporaryDir home;
    // Set up before: a signed-out start opens the sign-in window, not the first-run wizard.
    QVERIFY(test::write_file(home.filePath("settings/settings.json"), R"({"onboarding_complete": true})"));
    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LUMORA_HOME", home.path());
    env.insert("LUMORA_SERVER_API", service.url());
    env.insert("LUMORA_WEBSITE_URL", service.url());
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(LUMORA_TEST_BINARY_DIR "/lumora"));
    QVERIFY(app.waitForStarted());

    if (with_credentials) {
      QTRY_VERIFY_WITH_TIMEOUT(service.count("/start_session") == 1, 20000);
      QTRY_VERIFY_WITH_TIMEOUT(test::read_file(home.filePath("logs/app.log")).contains("First paint"), 20000);
      // Type a question that the service holds open.
      QTest::qWait(600);
      QVERIFY(xdotool({"type", "--delay", "15", "Hold on [hold:q]"}));
      QVERIFY(xdotool({"key", "Return"}));
      QTRY_VERIFY_WITH_TIMEOUT(service.count("/process_audio") == 1, 20000);
    } else {
      // The sign-in window opens by itself; sign in with a name and password.
      QTRY_VERIFY_WITH_TIMEOUT(test::read_file(home.filePath("logs/app.log")).contains("First paint"), 20000);
      QTest::qWait(800);
      // Nothing was asked of the service, nothing listened to and no résumé
      // read yet, so none of those libraries is loaded; the sign-in below
      // loads the HTTP library.
      const auto maps = [&app] { return test::read_file(QStringLiteral("/proc/%1/maps").arg(app.processId())); };
      QVERIFY(!maps().isEmpty());
      for (const char* library : {"libcurl", "libpulse", "libportaudio", "libasound", "libzip", "libcrypto"}) {
        QVERIFY2(!maps().contains(library), library);
      }
      QVERIFY(xdotool({"type", "--delay", "15", "ann"}));
      QVERIFY(xdotool({"key", "Tab"}));
      QVERIFY(xdotool({"type", "--delay", "15", "secret"}));
      QVERIFY(xdotool({"key", "Return"}));
      QTRY_VERIFY_WITH_TIMEOUT(service.count("/api/login") == 1, 20000);
      QVERIFY(maps().contains("libcurl"));
    }

    ::kill(pid_t(app.processId()), SIGTERM);
    QVERIFY(app.waitForFinished(20000));
    const QByteArray err = app.readAllStandardError();
    QVERIFY2(app.exitStatus() == QProcess::NormalExit, err.right(6000).constData());
    QCOMPARE(app.exitCode(), 0);
    QVERIFY2(!err.contains("Sanitizer") && !err.contains("runtime error"), err.constData());
    QVERIFY(test::read_file(home.filePath("logs/app.log")).contains("Lumora exits with status 0"));
    service.server().release();
    clear_credentials();
  }

 private Q_SLOTS:
  void initTestCase() { QVERIFY2(test::in_test_env(), "run inside tests/support/test-env (scripts/test)"); }

  void quit_with_an_answer_streaming() { run_and_quit(true); }
  void quit_with_a_sign_in_waiting() { run_and_quit(false); }
};

QTEST_GUILESS_MAIN(AppQuitTest)
#include "test_app_quit.moc"
