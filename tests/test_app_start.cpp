// Starts the real program with an empty data home and checks what it leaves.
#include "support/app_process.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

// Runs the built program as a child process on an empty temporary home and judges it by what
// reaches the disk and standard output. The start line in the log is the sync point: the
// directory, settings and log format checks after it do not wait, so everything they look at must
// be in place once that line is written.
class AppStartTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() { QVERIFY2(lumora::test::in_test_env(), "run inside tests/support/test-env (scripts/test)"); }

  void fresh_data_home() {
    QTemporaryDir home;
    QTemporaryDir cwd;
    QProcess app;
    QVERIFY(lumora::test::start_app(app, QStringLiteral(LUMORA_TEST_BINARY_DIR "/lumora"), home.path(), cwd.path()));

    const QString log_file = home.filePath("logs/app.log");
    QTRY_VERIFY_WITH_TIMEOUT(lumora::test::read_file(log_file).contains("Starting Lumora"), 20000);
    for (const char* name : {"logs", "settings", "temp", "past_interviews", "files"}) {
      QVERIFY2(QFileInfo(home.filePath(name)).isDir(), name);
    }
    QVERIFY(!QFile::exists(home.filePath("settings/settings.json")));

    const QString first = QString::fromUtf8(lumora::test::read_file(log_file)).section('\n', 0, 0);
    // The milliseconds follow a comma, and the logger name is one word after "modules.", so
    // "modules.a.b: " would not match.
    QVERIFY2(QRegularExpression(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \[INFO\] modules\.\w+: )")
                 .match(first)
                 .hasMatch(),
             qPrintable(first));

    // The program keeps running until it is told to quit.
    QTest::qWait(500);
    // qWait runs the event loop, so an early exit would show in state() by now.
    QCOMPARE(app.state(), QProcess::Running);
    QVERIFY(app.readAllStandardOutput().contains("Starting Lumora"));
    app.terminate();
    QVERIFY(app.waitForFinished(10000));
  }
};

QTEST_GUILESS_MAIN(AppStartTest)
#include "test_app_start.moc"
