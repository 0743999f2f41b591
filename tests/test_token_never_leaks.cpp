// A whole session as a user has it — password sign-in, the session start, a
// typed question, a question with an image, speech from the system audio, the
// summary and the end — against the stand-in service, with the program's
// standard output captured. Afterwards the sign-in token is nowhere: not in any
// file of the data home (the log included) and not in the standard output.
#include "modules/chat/chat_view.h"
#include "modules/chat/composer.h"
#include "modules/core/directory_setup.h"
#include "modules/core/logging.h"
#include "modules/core/settings_keys.h"
#include "modules/core/settings_store.h"
#include "modules/dialogs/login_window.h"
#include "modules/dialogs/session_summary.h"
#include "modules/service/api_client.h"
#include "modules/service/credentials.h"
#include "modules/service/workers.h"
#include "modules/audio/transcriber.h"
#include "modules/window/main_window.h"
#include "modules/window/session_controller.h"
#include "support/audio_fixtures.h"
#include "support/http_devserver.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QDirIterator>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryFile>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include <cstdio>
#include <unistd.h>

using namespace lumora;

namespace {

// Sends this process's standard output to a file while alive. What was
// captured is echoed to standard error when the test failed meanwhile.
class StdoutCapture {
 public:
  StdoutCapture() {
    file_.open();
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(file_.handle(), STDOUT_FILENO);
  }
  ~StdoutCapture() {
    restore();
    if (QTest::currentTestFailed()) std::fprintf(stderr, "%s", text().constData());
  }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  QByteArray text() {
    std::fflush(stdout);
    return test::read_file(file_.fileName());
  }

 private:
  QTemporaryFile file_;
  int saved_ = -1;
};

// Answers the sign-in window the main window opens, as a user would.
void sign_in_when_asked() {
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, timer, [timer] {
    auto* login = qobject_cast<LoginWindow*>(QApplication::activeModalWidget());
    if (!login) return;
    timer->deleteLater();
    login->username_edit()->setText(QStringLiteral("ann"));
    login->password_edit()->setText(QStringLiteral("correct horse"));
    QTest::mouseClick(login->sign_in_button(), Qt::LeftButton);
  });
  timer->start(20);
}

}  // namespace

class TokenNeverLeaksTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() { QVERIFY2(test::in_test_env(), "run inside tests/support/test-env (scripts/test)"); }

  void whole_session() {
    test::DevServerProcess service({QStringLiteral("--delay-ms"), QStringLiteral("0")});
    QString why;
    QVERIFY2(service.start(&why), qPrintable(why));
    qputenv("LUMORA_SERVER_API", service.url().toUtf8());
    qputenv("LUMORA_WEBSITE_URL", service.url().toUtf8());
    test::TempHome home;
    clear_credentials();
    QVERIFY(ensure_all_directories());
    {
      SettingsStore settings;
      // A returning user: the sign-in window, not the first-run wizard.
      settings.set(keys::ONBOARDING_COMPLETE, true);
      settings.set(keys::SPEAKER_ENABLED, true);
      settings.set(keys::MIC_ENABLED, false);
    }
    const QString speech = test::make_speech_wav(QStringLiteral("Tell me about the hardest bug you fixed."),
                                                 home.path());
    QVERIFY(!speech.isEmpty());

    QString token;
    QByteArray output;
    {
      StdoutCapture capture;
      QVERIFY(setup_logging(LOG_FILE()));
      sign_in_when_asked();
      auto w = std::make_unique<MainWindow>();
      w->show();
      QTRY_VERIFY_WITH_TIMEOUT(w->client()->session_id().has_value(), 20000);
      const auto creds = load_credentials();
      QVERIFY(creds.has_value());
      token = creds->auth_token;
      QVERIFY(token.size() >= 16);

      w->composer()->text_edit()->setPlainText(QStringLiteral("Which of my projects fits best?"));
      w->composer_send();
      QTRY_VERIFY(w->pending_text().empty());

      const QString image = QDir(TEMP_PATH()).filePath(QStringLiteral("diagram.png"));
      QImage picture(16, 16, QImage::Format_RGB32);
      picture.fill(Qt::darkGreen);
      QVERIFY(picture.save(image, "PNG"));
      w->composer()->add_attachment(image);
      w->composer()->text_edit()->setPlainText(QStringLiteral("What does this show?"));
      w->composer_send();
      QTRY_VERIFY(w->pending_text().empty());

      QSignalSpy heard(w->transcriber(), &Transcriber::transcription_received);
      QSignalSpy answered(w->transcriber(), &Transcriber::tip_complete);
      if (!w->transcriber()->is_running()) QVERIFY(w->transcriber()->start());
      // Capturing once levels come in; speech played before would go unheard.
      QSignalSpy levels(w->transcriber(), &Transcriber::level_changed);
      QTRY_VERIFY_WITH_TIMEOUT(!levels.isEmpty(), 10000);
      QVERIFY(test::play_into_sink(speech));
      QTRY_VERIFY_WITH_TIMEOUT(!heard.isEmpty(), 20000);
      QTRY_VERIFY_WITH_TIMEOUT(!answered.isEmpty(), 20000);
      QTRY_VERIFY(w->pending_voice().empty());
      w->transcriber()->stop();

      // The end shows the summary as it arrives; closing it ends the session.
      w->on_end_session();
      QTRY_VERIFY(w->session()->summary_dialog() != nullptr);
      SessionSummaryDialog* summary = w->session()->summary_dialog();
      QTRY_VERIFY_WITH_TIMEOUT(!summary->busy(), 20000);
      QVERIFY(!summary->saved_path().isEmpty());
      summary->accept();
      QTRY_VERIFY(!w->client()->session_id().has_value());
      QTRY_COMPARE(QDir(PAST_INTERVIEWS_PATH()).entryList({QStringLiteral("conversation_*.json")}).size(), 1);
      w.reset();
      shutdown_logging();
      output = capture.text();
    }

    // The search can only pass for the right reason: it sees what was written.
    QVERIFY(output.contains("modules.") && output.contains("PERF StreamWorker"));
    QVERIFY(test::read_file(LOG_FILE()).contains("modules.api_client") ||
            test::read_file(LOG_FILE()).contains("PERF StreamWorker"));
    const QByteArray secret = token.toUtf8();
    QVERIFY2(!output.contains(secret), "the token reached the standard output");
    int files = 0;
    QDirIterator it(home.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      ++files;
      QVERIFY2(!test::read_file(path).contains(secret), qPrintable(QStringLiteral("the token is in ") + path));
    }
    QVERIFY(files >= 4);  // the log, the settings, the transcript and the summary at least
    clear_credentials();
    qunsetenv("LUMORA_SERVER_API");
    qunsetenv("LUMORA_WEBSITE_URL");
  }
};

QTEST_MAIN(TokenNeverLeaksTest)
#include "test_token_never_leaks.moc"
