// A child process saving user files is killed with SIGKILL at random moments,
// again and again: every file it leaves is the old content or the new one,
// whole and readable. LUMORA_CRASH_TRIALS sets the number of trials per file.
#include "modules/core/directory_setup.h"
#include "modules/core/settings_store.h"
#include "modules/dialogs/notes_storage.h"
#include "modules/service/transcript_store.h"
#include "support/save_contents.h"
#include "support/temp_home.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <QtTest>

#include <map>
#include <random>

using namespace lumora;
using Json = nlohmann::ordered_json;

namespace {

QString saver() { return QStringLiteral(LUMORA_TEST_BINARY_DIR "/tests/lumora_save_loop"); }

int trials() {
  bool ok = false;
  const int n = qEnvironmentVariableIntValue("LUMORA_CRASH_TRIALS", &ok);
  return ok && n > 0 ? n : 20;
}

Json parse(const QByteArray& bytes) { return Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false); }

}  // namespace

class CrashSafeFilesTest : public QObject {
  Q_OBJECT

 private:
  std::mt19937 random_{std::random_device{}()};

  // How long one save takes, as last seen; the kills are spread over it.
  std::map<QString, qint64> save_ns_;

  // Starts the saver on `kind`, lets it finish 0 to 2 saves, then kills it at
  // a random moment of the next one.
  void save_and_kill(const QString& kind) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(saver(), {kind});
    QVERIFY2(child.waitForStarted(10000), qPrintable(child.errorString()));
    const auto next_line = [&child] {
      while (!child.canReadLine()) {
        if (!child.waitForReadyRead(30000)) return QByteArray();
      }
      return child.readLine().trimmed();
    };
    QCOMPARE(next_line(), QByteArray("ready"));
    QElapsedTimer save;
    save.start();
    const int whole_saves = std::uniform_int_distribution<int>(0, 2)(random_);
    for (int i = 0; i < whole_saves; ++i) {
      QCOMPARE(next_line(), QByteArray("saved"));
      save_ns_[kind] = save.nsecsElapsed();
      save.restart();
    }
    const qint64 span_us = std::max<qint64>(save_ns_.count(kind) ? save_ns_[kind] / 1000 : 50000, 1000);
    // Deliberately random: somewhere inside the save under way.
    QThread::usleep(static_cast<unsigned long>(std::uniform_int_distribution<qint64>(0, span_us)(random_)));
    child.kill();
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
  }

 // What a save leaves behind when it is cut short (its temporary file): the
  // files of `folder` that match none of `ours`; they are removed, counted.
  int cut_writes(const QString& folder, const QStringList& ours) {
    const QDir dir(folder);
    int found = 0;
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden)) {
      if (QDir::match(ours, name)) continue;
      QFile::remove(dir.filePath(name));
      ++found;
    }
    return found;
  }

 private Q_SLOTS:
  void initTestCase() { QVERIFY2(QFileInfo(saver()).isExecutable(), qPrintable(saver() + " is not built")); }

  void settings_file() {
    test::TempHome home;
    QByteArray old_bytes;
    QByteArray new_bytes;
    {
      SettingsStore store;
      store.set(test::BIG_SETTING, test::settings_value(false));
      new_bytes = test::read_file(SETTINGS_FILE());
      store.set(test::BIG_SETTING, test::settings_value(true));
      old_bytes = test::read_file(SETTINGS_FILE());
    }
    QVERIFY(!old_bytes.isEmpty() && !new_bytes.isEmpty() && old_bytes != new_bytes);

    int seen[2] = {0, 0};
    int cut = 0;
    for (int trial = 0; trial < trials(); ++trial) {
      save_and_kill(QStringLiteral("settings"));
      if (QTest::currentTestFailed()) return;
      const QByteArray left = test::read_file(SETTINGS_FILE());
      QVERIFY2(left == old_bytes || left == new_bytes,
               qPrintable(QStringLiteral("trial %1 left %2 bytes").arg(trial).arg(left.size())));
      ++seen[left == new_bytes];
      cut += cut_writes(SETTINGS_PATH(), {QStringLiteral("settings.json")});
    }
    // The file the next start reads is taken as it is, nothing set aside.
    SettingsStore store;
    const Json value = store.get(test::BIG_SETTING);
    QVERIFY(value == test::settings_value(true) || value == test::settings_value(false));
    QCOMPARE(QDir(SETTINGS_PATH()).entryList({QStringLiteral("*.corrupt*")}, QDir::Files), QStringList());
    qInfo("settings: %d trials left the old file, %d the new one; %d kills cut a write short", seen[0], seen[1], cut);
  }

  // Saved by the settings window's Save, as the user does it.
  void job_description() {
    test::TempHome home;
    const QByteArray old_bytes = test::job_description(true).toUtf8();
    const QByteArray new_bytes = test::job_description(false).toUtf8();
    QVERIFY(test::write_file(JOB_DESCRIPTION_FILE(), old_bytes));
    // The settings file exists before the first kill, so each trial can check it.
    SettingsStore().set(test::BIG_SETTING, test::settings_value(true));
    QVERIFY(QFileInfo::exists(SETTINGS_FILE()));
    int seen[2] = {0, 0};
    int cut = 0;
    for (int trial = 0; trial < trials(); ++trial) {
      save_and_kill(QStringLiteral("job_description"));
      if (QTest::currentTestFailed()) return;
      const QByteArray left = test::read_file(JOB_DESCRIPTION_FILE());
      QVERIFY2(left == old_bytes || left == new_bytes,
               qPrintable(QStringLiteral("trial %1 left %2 bytes").arg(trial).arg(left.size())));
      ++seen[left == new_bytes];
      cut += cut_writes(FILES_PATH(), {QStringLiteral("job_description.txt")});
      // The window saves the settings with it; that file stays whole too.
      QVERIFY(parse(test::read_file(SETTINGS_FILE())).is_object());
      cut_writes(SETTINGS_PATH(), {QStringLiteral("settings.json")});
    }
    qInfo("job description: %d trials left the old text, %d the new one; %d kills cut a write short", seen[0], seen[1],
          cut);
  }

  void notes_file() {
    test::TempHome home;
    const auto notes_of = [](bool old_set) {
      Json all = Json::array();
      for (const Json& n : test::notes(old_set)) all.push_back(n);
      return all;
    };
    save_notes(test::notes(true));
    int seen[2] = {0, 0};
    int cut = 0;
    for (int trial = 0; trial < trials(); ++trial) {
      save_and_kill(QStringLiteral("notes"));
      if (QTest::currentTestFailed()) return;
      const Json doc = parse(test::read_file(NOTES_FILE()));
      QVERIFY2(doc.is_object(), qPrintable(QStringLiteral("trial %1 left a torn notes file").arg(trial)));
      const Json notes = doc.value("notes", Json());
      QVERIFY(notes == notes_of(true) || notes == notes_of(false));
      ++seen[notes == notes_of(false)];
      NotesLoadReport report;
      QCOMPARE(load_notes(&report).size(), test::notes(true).size());
      QVERIFY(!report.unreadable);
      cut += cut_writes(home.path(), {QStringLiteral("my_notes.json")});
    }
    qInfo("notes: %d trials left the old notes, %d the new ones; %d kills cut a write short", seen[0], seen[1], cut);
  }

  void transcript() {
    test::TempHome home;
    const QString first = save_conversation(QStringLiteral("saver"), test::transcript_rows());
    const Json expected = parse(test::read_file(first))["messages"];
    QVERIFY(expected.is_array() && !expected.empty());
    QVERIFY(QFile::remove(first));

    const QDir folder(PAST_INTERVIEWS_PATH());
    int files = 0;
    int cut = 0;
    for (int trial = 0; trial < trials(); ++trial) {
      save_and_kill(QStringLiteral("transcript"));
      if (QTest::currentTestFailed()) return;
      // Each save makes a file of its own: every one there is whole.
      for (const QString& name : folder.entryList({QStringLiteral("conversation_*.json")}, QDir::Files)) {
        const Json doc = parse(test::read_file(folder.filePath(name)));
        QVERIFY2(doc.is_object() && doc.value("messages", Json()) == expected,
                 qPrintable(QStringLiteral("trial %1: %2 is torn").arg(trial).arg(name)));
        QVERIFY(QFile::remove(folder.filePath(name)));
        ++files;
      }
      cut += cut_writes(folder.path(), {});
    }
    qInfo("transcript: %d whole files written before the kills, none torn; %d kills cut a write short", files, cut);
  }

  void summary() {
    test::TempHome home;
    const QByteArray body = test::summary().toUtf8();
    const QDir folder(PAST_INTERVIEWS_PATH());
    int files = 0;
    int cut = 0;
    for (int trial = 0; trial < trials(); ++trial) {
      save_and_kill(QStringLiteral("summary"));
      if (QTest::currentTestFailed()) return;
      for (const QString& name : folder.entryList({QStringLiteral("summary_*.md")}, QDir::Files)) {
        QVERIFY2(test::read_file(folder.filePath(name)) == body,
                 qPrintable(QStringLiteral("trial %1: %2 is torn").arg(trial).arg(name)));
        QVERIFY(QFile::remove(folder.filePath(name)));
        ++files;
      }
      cut += cut_writes(folder.path(), {});
    }
    qInfo("summary: %d whole files written before the kills, none torn; %d kills cut a write short", files, cut);
  }
};

QTEST_GUILESS_MAIN(CrashSafeFilesTest)
#include "test_crash_safe_files.moc"
