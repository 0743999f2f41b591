/*
 * Exercises the data-folder code on real temporary folders: which base folder follows from the
 * platform and environment, what is created under it, and how an older lumora-data folder in the
 * working directory is copied in. Each test first arranges process-wide state, such as environment
 * variables, the platform override or the working directory, and then calls the code under test.
 * Tests that set LUMORA_HOME by hand call init_paths() before ensure_all_directories(), so that
 * the paths follow the new value. Local guards undo environment changes when a test returns, and
 * cleanup() then computes the paths again.
 */
#include "modules/core/directory_setup.h"
#include "platform/os.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>
#include <optional>

using namespace lumora;
using platform::Os;

namespace {

// Sets or clears environment variables for one test and restores them after.
class EnvGuard {
 public:
  // Records the present value before changing it; nullopt means "not set", which stays distinct
  // from set but empty. Only the name's pointer is kept, so it must outlive the guard, as string
  // literals do.
  void set(const char* name, const std::optional<QByteArray>& value) {
    saved_.push_back({name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
    if (value) {
      qputenv(name, *value);
    } else {
      qunsetenv(name);
    }
  }
  ~EnvGuard() {
    // Undoing in reverse lets the oldest saved value win when one name was set twice: with A=1,
    // then set to 2 and 3, the list holds 1, 2, and restoring writes 2, then 1.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        qputenv(it->first, *it->second);
      } else {
        qunsetenv(it->first);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<QByteArray>>> saved_;
};

}  // namespace

class DirectorySetupTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Qt Test calls this after each test function and data row, when the test's locals are already
  // destroyed, so init_paths() sees the restored environment.
  void cleanup() {
    platform::set_os_override(std::nullopt);
    init_paths();
  }

  void default_base_dir_rules_data() {
    QTest::addColumn<int>("os");
    QTest::addColumn<QVariant>("lumora_home");
    QTest::addColumn<QVariant>("localappdata");
    QTest::addColumn<QVariant>("userprofile");
    QTest::addColumn<QVariant>("xdg");
    QTest::addColumn<QString>("expected");  // "~" stands for the home folder

    // An invalid QVariant marks a variable as unset, while QVariant("") sets it to an empty value;
    // the rows need both cases.
    const QVariant unset;
    // LUMORA_HOME beats LOCALAPPDATA even under Windows rules, and neither "Lumora" is appended
    // nor are its slashes converted.
    QTest::newRow("override wins everywhere") << int(Os::Windows) << QVariant("/data/x") << QVariant("C:\\L")
                                               << unset << unset << "/data/x";
    QTest::newRow("relative override verbatim") << int(Os::Linux) << QVariant("rel/home") << unset << unset
                                                << QVariant("/xdg") << "rel/home";
    QTest::newRow("empty override is unset") << int(Os::Linux) << QVariant("") << unset << unset << unset
                                             << "~/.local/share/Lumora";
    QTest::newRow("windows localappdata") << int(Os::Windows) << unset << QVariant("C:\\Users\\ann\\AppData\\Local")
                                          << QVariant("C:\\Users\\ann") << unset
                                          << "C:\\Users\\ann\\AppData\\Local\\Lumora";
    QTest::newRow("windows userprofile") << int(Os::Windows) << unset << unset << QVariant("C:\\Users\\ann") << unset
                                         << "C:\\Users\\ann\\AppData\\Local\\Lumora";
    // An empty LOCALAPPDATA counts as missing, so the result is built from USERPROFILE instead.
    QTest::newRow("windows empty localappdata") << int(Os::Windows) << unset << QVariant("")
                                                << QVariant("C:\\Users\\bo") << unset
                                                << "C:\\Users\\bo\\AppData\\Local\\Lumora";
    // XDG_DATA_HOME is set here to show that the macOS rule ignores it.
    QTest::newRow("macos") << int(Os::MacOS) << unset << unset << unset << QVariant("/xdg")
                           << "~/Library/Application Support/Lumora";
    QTest::newRow("linux xdg") << int(Os::Linux) << unset << unset << unset << QVariant("/xdg/data")
                               << "/xdg/data/Lumora";
    QTest::newRow("linux empty xdg") << int(Os::Linux) << unset << unset << unset << QVariant("")
                                     << "~/.local/share/Lumora";
  }

  void default_base_dir_rules() {
    QFETCH(int, os);
    QFETCH(QVariant, lumora_home);
    QFETCH(QVariant, localappdata);
    QFETCH(QVariant, userprofile);
    QFETCH(QVariant, xdg);
    QFETCH(QString, expected);

    auto val = [](const QVariant& v) {
      return v.isValid() ? std::optional<QByteArray>(v.toString().toUtf8()) : std::nullopt;
    };
    // All four variables are set or cleared on every row, so values from the machine running the
    // test cannot influence the result.
    EnvGuard env;
    env.set("LUMORA_HOME", val(lumora_home));
    env.set("LOCALAPPDATA", val(localappdata));
    env.set("USERPROFILE", val(userprofile));
    env.set("XDG_DATA_HOME", val(xdg));
    platform::set_os_override(static_cast<Os>(os));
    expected.replace(QStringLiteral("~"), QDir::homePath());
    QCOMPARE(default_base_dir(), expected);
  }

  void windows_without_userprofile_uses_home() {
    EnvGuard env;
    env.set("LUMORA_HOME", std::nullopt);
    env.set("LOCALAPPDATA", std::nullopt);
    env.set("USERPROFILE", std::nullopt);
    platform::set_os_override(Os::Windows);
    // On a Unix host toNativeSeparators() changes nothing, so the expected text mixes both styles:
    // a home of /home/ann gives /home/ann\AppData\Local\Lumora.
    QCOMPARE(default_base_dir(), QDir::toNativeSeparators(QDir::homePath()) + "\\AppData\\Local\\Lumora");
  }

  void ensure_all_directories_creates_tree() {
    test::TempHome home;
    QVERIFY(ensure_all_directories());
    for (const char* name : {"logs", "settings", "temp", "past_interviews", "files"}) {
      QVERIFY2(QFileInfo(home.file(name)).isDir(), name);
    }
    QCOMPARE(SETTINGS_FILE(), home.file("settings/settings.json"));
    QCOMPARE(LOG_FILE(), home.file("logs/app.log"));
    QCOMPARE(JOB_DESCRIPTION_FILE(), home.file("files/job_description.txt"));
    QCOMPARE(get_screenshot_path(12), home.file("temp/screenshot_12.png"));
  }

  void ensure_all_directories_failure_writes_error_file() {
    QTemporaryDir fake_home;
    EnvGuard env;
    // The error file is looked for in the home folder, so HOME is redirected to keep the real one
    // untouched.
    env.set("HOME", QFile::encodeName(fake_home.path()));
    // A file where the data home should be: no folder can be made there.
    const QString blocker = fake_home.filePath("blocker");
    QVERIFY(test::write_file(blocker, "x"));
    env.set("LUMORA_HOME", QFile::encodeName(blocker + "/home"));
    init_paths();
    QVERIFY(!ensure_all_directories());
    const QString text = QString::fromUtf8(test::read_file(fake_home.filePath("lumora_error.txt")));
    const QStringList lines = text.split('\n', Qt::SkipEmptyParts);
    // SkipEmptyParts drops the empty piece after a final newline, leaving just the reason and the
    // attempted path.
    QCOMPARE(lines.size(), 2);
    // Only the prefix is compared, because the reason after it depends on the system.
    QVERIFY(lines[0].startsWith("Failed to create directories: "));
    QCOMPARE(lines[1], "Attempted base directory: " + blocker + "/home");
  }

  void conversation_path_stamp() {
    test::TempHome home;
    const QString path = get_conversation_path();
    QVERIFY(path.startsWith(home.file("past_interviews/conversation_")));
    // The clock is not fixed, so only the stamp's shape is checked, as in
    // conversation_2024-01-31_09-05-07.json.
    QVERIFY(QRegularExpression(R"(conversation_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.json$)").match(path).hasMatch());
  }

  void legacy_migration() {
    QTemporaryDir work;
    const QString old_cwd = QDir::currentPath();
    // The old folder is found relative to the working directory, so this must come before
    // ensure_all_directories().
    QVERIFY(QDir::setCurrent(work.path()));
    const QString legacy = work.filePath("lumora-data");
    QVERIFY(test::write_file(legacy + "/settings/settings.json", "{\"theme\": \"light\"}"));
    QVERIFY(test::write_file(legacy + "/past_interviews/conversation_x.json", "{}"));
    QVERIFY(test::write_file(legacy + "/my_notes.json", "[1]"));
    QVERIFY(test::write_file(legacy + "/extra/deep/file.txt", "deep"));
    // The execute bit is unusual for a JSON file, so a copy made with default permissions would be
    // noticed.
    QFile::setPermissions(legacy + "/my_notes.json", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // A link pointing out of the legacy folder must not be followed.
    QVERIFY(test::write_file(work.filePath("outside/secret.txt"), "outside"));
    QVERIFY(QFile::link(work.filePath("outside"), legacy + "/outlink"));
    // A whole-second time far in the past cannot be confused with the time of copying, nor lose a
    // fraction on a coarse file system.
    const QDateTime mtime = QDateTime::fromSecsSinceEpoch(1600000000);
    {
      // setFileTime() needs an open file; the block closes it before the migration reads it.
      QFile f(legacy + "/my_notes.json");
      QVERIFY(f.open(QIODevice::ReadWrite));
      QVERIFY(f.setFileTime(mtime, QFileDevice::FileModificationTime));
    }

    test::TempHome home;
    QVERIFY(ensure_all_directories());

    QCOMPARE(test::read_file(home.file("my_notes.json")), QByteArray("[1]"));
    QCOMPARE(QFileInfo(home.file("my_notes.json")).lastModified(), mtime);
    QVERIFY(QFileInfo(home.file("my_notes.json")).permissions() & QFile::ExeOwner);
    QCOMPARE(test::read_file(home.file("extra/deep/file.txt")), QByteArray("deep"));
    // Old settings and conversations are deliberately expected to be absent, while other files and
    // nested folders are copied.
    QVERIFY(!QFile::exists(home.file("settings/settings.json")));
    QVERIFY(!QFile::exists(home.file("past_interviews/conversation_x.json")));
    // The link itself is recreated with its old target, instead of the target's contents being
    // copied.
    QVERIFY(QFileInfo(home.file("outlink")).isSymLink());
    QCOMPARE(QFileInfo(home.file("outlink")).symLinkTarget(), work.filePath("outside"));
    QCOMPARE(test::read_file(home.file(".legacy_migrated")), QByteArray("migrated\n"));

    // The marker stops a second copy; removing it copies again what is missing.
    QFile::remove(home.file("my_notes.json"));
    QVERIFY(ensure_all_directories());
    QVERIFY(!QFile::exists(home.file("my_notes.json")));
    QFile::remove(home.file(".legacy_migrated"));
    QVERIFY(ensure_all_directories());
    QVERIFY(QFile::exists(home.file("my_notes.json")));

    QDir::setCurrent(old_cwd);
  }

  // When lumora-data is itself the data home, there is nothing to copy, and the missing marker
  // shows that no migration ran.
  void legacy_folder_equal_to_home_is_left_alone() {
    QTemporaryDir work;
    const QString old_cwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(work.path()));
    QVERIFY(QDir().mkpath(work.filePath("lumora-data")));
    EnvGuard env;
    env.set("LUMORA_HOME", QFile::encodeName(work.filePath("lumora-data")));
    init_paths();
    QVERIFY(ensure_all_directories());
    QVERIFY(!QFile::exists(work.filePath("lumora-data/.legacy_migrated")));
    // Leaves the temporary folder before work's destructor removes it.
    QDir::setCurrent(old_cwd);
  }
};

QTEST_GUILESS_MAIN(DirectorySetupTest)
#include "test_directory_setup.moc"
