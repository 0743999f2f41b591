// The credential store against the real Secret Service of the test environment.
#include "modules/service/credentials.h"
#include "modules/core/logging.h"
#include "platform/credential_store.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <libsecret/secret.h>

#include <cstdio>

using lumora::clear_credentials;
using lumora::Credentials;
using lumora::load_credentials;
using lumora::save_credentials;

namespace {

// Passed by `no_secret_service_fails_readably` to a second run of this same program; `main` looks
// for it to choose the child's path.
const char* const CHILD_ARG = "--save-without-secret-service";

// An `exit_code` of -1 means the tool did not start or crashed, so it can't be mistaken for an
// exit code of 0.
struct ToolResult {
  int exit_code = -1;
  QByteArray out;
};

// Runs secret-tool to the end and collects its standard output. `input` goes to its standard
// input, which is where `store` reads the secret from.
ToolResult secret_tool(const QStringList& args, const QByteArray& input = {}) {
  QProcess p;
  p.start(QStringLiteral("secret-tool"), args);
  if (!p.waitForStarted()) return {};
  p.write(input);
  // Closing the channel gives the tool its end of input; without it `store` would go on waiting
  // for more of the secret.
  p.closeWriteChannel();
  p.waitForFinished(30000);
  return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput()};
}

// The secret of an entry as secret-tool sees it; empty optional when there is none.
std::optional<QString> tool_lookup(const QString& entry) {
  const ToolResult r = secret_tool({"lookup", "service", "lumora", "username", entry});
  if (r.exit_code != 0) return std::nullopt;
  return QString::fromUtf8(r.out);
}

// The secret travels through standard input, so an empty one can be stored too, as the rows with
// "auth_token=" need.
bool tool_store(const QString& entry, const QString& secret) {
  return secret_tool({"store", "--label=x", "service", "lumora", "username", entry}, secret.toUtf8()).exit_code == 0;
}

// Counts the items that carry these attributes, whichever program wrote them. `--all` is needed
// because a plain search stops at the first match and would hide duplicates. Each item in the
// output opens with its object path in brackets, hence the "[/" test.
int tool_item_count(const QString& entry) {
  const ToolResult r = secret_tool({"search", "--all", "service", "lumora", "username", entry});
  int n = 0;
  for (const QByteArray& line : r.out.split('\n')) {
    if (line.startsWith("[/")) ++n;
  }
  return n;
}

// The child half of no_secret_service_fails_readably: runs with a session bus
// address that leads nowhere and reports what the calls did.
int run_child(const QString& token) {
  // The calls run in the order save, load, clear, and the exit code is 0 whatever they did: the
  // parent judges by the printed lines. The log is set up first so that a failure in any of the
  // calls can reach it.
  const QByteArray home = qgetenv("LUMORA_HOME");
  lumora::setup_logging(QString::fromLocal8Bit(home) + QStringLiteral("/logs/app.log"));
  QString error;
  const bool saved = save_credentials(QStringLiteral("ann"), token, &error);
  const bool loaded = load_credentials().has_value();
  clear_credentials();
  std::printf("saved=%d\nloaded=%d\nerror=%s\n", saved ? 1 : 0, loaded ? 1 : 0, error.toUtf8().constData());
  lumora::shutdown_logging();
  return 0;
}

}  // namespace

// Works on the one store of the session, which all tests share, so they must not run in parallel
// with another user of the same entries. What the code under test writes is read back with
// secret-tool, and the other way round, so a mistake made alike in saving and loading still shows.
class CredentialsTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    // Outside the private environment these tests would clobber the user's own keyring.
    QVERIFY2(lumora::test::in_test_env(), "run inside tests/support/test-env (scripts/test)");
    QVERIFY2(QStandardPaths::findExecutable("secret-tool").size(), "secret-tool is missing");
  }

  // Runs before each test function and each data row, so leftovers of the row before, such as an
  // `api_key`, can't fill a gap in the next.
  void init() { clear_credentials(); }
  void cleanupTestCase() { clear_credentials(); }

  void save_then_load_data() {
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("token");
    QTest::newRow("plain") << "ann"
                           << "tok-123";
    QTest::newRow("non-ascii") << "zoë@example.org"
                               << "tök-✓-456";
  }

  void save_then_load() {
    QFETCH(QString, username);
    QFETCH(QString, token);
    QString error;
    QVERIFY2(save_credentials(username, token, &error), qPrintable(error));

    const std::optional<Credentials> c = load_credentials();
    QVERIFY(c);
    QCOMPARE(c->username, username);
    QCOMPARE(c->auth_token, token);
    // One token is saved under two entries, `auth_token` and the older `api_key`, and both must
    // come back equal.
    QCOMPARE(c->api_key, token);

    // Another tool finds all three entries under the usual names.
    QCOMPARE(tool_lookup("username"), std::optional<QString>(username));
    QCOMPARE(tool_lookup("auth_token"), std::optional<QString>(token));
    QCOMPARE(tool_lookup("api_key"), std::optional<QString>(token));
  }

  void entries_written_by_other_tools_are_read() {
    QVERIFY(tool_store("username", "bob"));
    QVERIFY(tool_store("auth_token", "tok-from-tool"));
    // No `api_key` exists here, so a user name and an `auth_token` are enough for a result.
    const std::optional<Credentials> c = load_credentials();
    QVERIFY(c);
    QCOMPARE(c->username, QString("bob"));
    QCOMPARE(c->auth_token, QString("tok-from-tool"));
  }

  void legacy_entry_is_read_and_upgraded() {
    QVERIFY(tool_store("username", "carol"));
    QVERIFY(tool_store("api_key", "tok-legacy"));
    // Makes sure the new entry is really absent, or the load below would prove nothing about the
    // fallback.
    QCOMPARE(tool_lookup("auth_token"), std::nullopt);

    std::optional<Credentials> c = load_credentials();
    QVERIFY(c);
    QCOMPARE(c->auth_token, QString("tok-legacy"));
    QCOMPARE(c->api_key, QString("tok-legacy"));

    // Saving what was loaded is the upgrade: the token found under `api_key` now gets an
    // `auth_token` entry as well.
    QVERIFY(save_credentials(c->username, c->auth_token));
    QCOMPARE(tool_lookup("auth_token"), std::optional<QString>("tok-legacy"));
  }

  // A result needs a user name and a token that are both non-empty. An empty `auth_token` counts
  // as absent, so `api_key` is tried next: with "auth_token=" and "api_key=t2" the token is t2.
  void incomplete_store_gives_nothing_data() {
    QTest::addColumn<QStringList>("entries");     // name=secret pairs written with secret-tool
    QTest::addColumn<QString>("expected_token");  // empty: absent
    QTest::newRow("empty store") << QStringList{} << "";
    QTest::newRow("user name only") << QStringList{"username=dave"} << "";
    QTest::newRow("token only") << QStringList{"auth_token=t1", "api_key=t1"} << "";
    QTest::newRow("empty user name") << QStringList{"username=", "auth_token=t1"} << "";
    QTest::newRow("empty token, no legacy") << QStringList{"username=dave", "auth_token="} << "";
    QTest::newRow("empty token falls back to legacy")
        << QStringList{"username=dave", "auth_token=", "api_key=t2"} << "t2";
    QTest::newRow("token wins over legacy") << QStringList{"username=dave", "auth_token=t1", "api_key=t2"} << "t1";
  }

  void incomplete_store_gives_nothing() {
    QFETCH(QStringList, entries);
    QFETCH(QString, expected_token);
    for (const QString& e : entries) {
      // Splits at the first equals sign: "auth_token=t1" has it at index 10, giving "auth_token"
      // and "t1", while "username=" gives an empty secret.
      const int eq = e.indexOf('=');
      QVERIFY(tool_store(e.left(eq), e.mid(eq + 1)));
    }
    const std::optional<Credentials> c = load_credentials();
    if (expected_token.isEmpty()) {
      QVERIFY(!c);
    } else {
      QVERIFY(c);
      QCOMPARE(c->auth_token, expected_token);
    }
  }

  // An item with the same attributes but written under another schema must be
  // replaced, not shadowed by a second item.
  void save_replaces_items_of_other_schemas() {
    // Same attributes under a foreign name. As the flags are `SECRET_SCHEMA_NONE`, libsecret also
    // matches on the schema name, so a store or lookup under a different schema does not hit this
    // item by itself. The entry with the null name ends the attribute list.
    static const SecretSchema other = {"org.example.Other",
                                       SECRET_SCHEMA_NONE,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
    GError* error = nullptr;
    QVERIFY(secret_password_store_sync(&other, SECRET_COLLECTION_DEFAULT, "old", "tok-old", nullptr, &error, "service",
                                       "lumora", "username", "auth_token", nullptr));
    QVERIFY(!error);

    QVERIFY(save_credentials("erin", "tok-new"));
    // The second save checks that an item of the store's own is overwritten too, not only the
    // foreign one.
    QVERIFY(save_credentials("erin", "tok-newer"));
    // The search goes by attributes alone, so an old item left behind would make this 2.
    QCOMPARE(tool_item_count("auth_token"), 1);
    QCOMPARE(tool_item_count("username"), 1);
    QCOMPARE(tool_lookup("auth_token"), std::optional<QString>("tok-newer"));
    QCOMPARE(load_credentials()->auth_token, QString("tok-newer"));
  }

  void clear_removes_everything_and_is_quiet_on_empty_store() {
    QVERIFY(save_credentials("frank", "tok-f"));
    clear_credentials();
    QVERIFY(!load_credentials());
    for (const char* entry : {"username", "auth_token", "api_key"}) QCOMPARE(tool_item_count(entry), 0);

    // Logging starts only now, with the store already empty, so the file can hold nothing but what
    // this second clear reports. It is shut down before the file is read.
    lumora::test::TempHome home;
    const QString log = home.file("logs/app.log");
    QVERIFY(lumora::setup_logging(log));
    clear_credentials();
    lumora::shutdown_logging();
    QCOMPARE(lumora::test::read_file(log), QByteArray());
  }

  // No Secret Service: saving fails with a readable reason and the token ends up
  // nowhere: not on disk, not in the log, not in the error text.
  void no_secret_service_fails_readably() {
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // A fresh random token can't occur anywhere by chance, so finding it in a file or in the
    // output means it leaked.
    const QString token = QStringLiteral("tok-") + QUuid::createUuid().toString(QUuid::WithoutBraces);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The socket path is never created, so connecting to the bus fails. The variables below move
    // the child's home, configuration, runtime and temporary directories under `root`, which keeps
    // what it writes there within reach of the search at the end.
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root.filePath("no-bus"));
    env.remove("DISPLAY");
    env.insert("HOME", root.filePath("home"));
    env.insert("XDG_CONFIG_HOME", root.filePath("home/.config"));
    env.insert("XDG_DATA_HOME", root.filePath("home/.local/share"));
    env.insert("XDG_CACHE_HOME", root.filePath("home/.cache"));
    env.insert("XDG_RUNTIME_DIR", root.filePath("run"));
    env.insert("TMPDIR", root.filePath("tmp"));
    env.insert("LUMORA_HOME", root.filePath("data"));
    for (const char* d : {"home", "run", "tmp", "data"}) QVERIFY(QDir().mkpath(root.filePath(d)));
    // The token is handed over in the environment, where `main` picks it up for `run_child`.
    env.insert("LUMORA_CHILD_TOKEN", token);

    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {CHILD_ARG});
    QVERIFY(child.waitForFinished(60000));
    const QByteArray out = child.readAllStandardOutput();
    const QByteArray err = child.readAllStandardError();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, err.constData());

    QVERIFY2(out.contains("saved=0\n"), out.constData());
    QVERIFY2(out.contains("loaded=0\n"), out.constData());
    const int at = out.indexOf("error=");
    QVERIFY(at >= 0);
    // Skips the six characters of "error=" and takes the rest of the output as the reason.
    const QByteArray reason = out.mid(at + 6).trimmed();
    QVERIFY2(reason.startsWith("no Secret Service is reachable ("), reason.constData());
    // This is the log's line about the failed load, not part of the printed results: the child's
    // log also reaches standard output.
    QVERIFY2(out.contains("Reading the credentials failed: no Secret Service is reachable"), out.constData());

    QVERIFY(!out.contains(token.toUtf8()));
    QVERIFY(!err.contains(token.toUtf8()));
    int files = 0;
    // Hidden and system entries are included so that dot files count as well.
    QDirIterator it(root.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      ++files;
      QVERIFY2(!lumora::test::read_file(path).contains(token.toUtf8()), qPrintable(path));
    }
    // Without at least one file the search above would pass without having looked at anything.
    QVERIFY2(files > 0, "the child wrote no log file");
  }
};

// Written out instead of a QTEST macro because the child's argument must be caught before QtTest
// parses the command line, where it would be an unknown option.
int main(int argc, char** argv) {
  if (argc == 2 && qstrcmp(argv[1], CHILD_ARG) == 0) {
    return run_child(QString::fromUtf8(qgetenv("LUMORA_CHILD_TOKEN")));
  }
  QCoreApplication app(argc, argv);
  CredentialsTest tc;
  return QTest::qExec(&tc, argc, argv);
}

#include "test_credentials.moc"
