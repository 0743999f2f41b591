// The notes file: its format, loading whatever is on disk, setting aside what
// cannot be read, and writes that a kill in the middle never tears.
#include "modules/core/directory_setup.h"
#include "modules/core/logging.h"
#include "modules/dialogs/notes_storage.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <cstdio>

using namespace lumora;
using Json = nlohmann::ordered_json;

namespace {

// Passed as argv[1] when the kill test starts this same executable a second time; main() then runs
// the endless save loop instead of the test suite.
const char* CHILD_FLAG = "--save-notes-until-killed";

// Reads each body with an empty default, so a note without one gives an empty string instead of an
// exception. Order is kept, so comparing the result checks the order of the notes too.
QStringList bodies(const Notes& notes) {
  QStringList out;
  for (const Note& n : notes) out << QString::fromStdString(n.value("body", std::string()));
  return out;
}

// The body of save number i: its number, then enough text that a write takes a while.
std::string body_for(int i) { return "save " + std::to_string(i) + "\n" + std::string(size_t(200000 + i % 7), 'x'); }

// Saves forever, telling the parent after each save.
int save_until_killed() {
  // The child inherits the parent's environment but must work out the paths itself; both processes
  // have to arrive at the same notes file.
  init_paths();
  for (int i = 0;; ++i) {
    Note note = make_note(QString::fromStdString(body_for(i)));
    // The short second note follows the long body, so a file cut off inside that body would also
    // lack this note.
    save_notes({note, make_note(QStringLiteral("second ✓"))});
    // Printed only after save_notes() returns, so a number the parent reads stands for a finished
    // save.
    std::printf("%d\n", i);
    // Output to a pipe is buffered in blocks; without the flush the numbers would reach the parent
    // late and in bulk.
    std::fflush(stdout);
  }
}

}  // namespace

class NotesStorageTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void make_note_is_fresh() {
    const Note a = make_note(QStringLiteral("hello"));
    const Note b = make_note();
    const QRegularExpression hex32("^[0-9a-f]{32}$");
    QVERIFY(hex32.match(QString::fromStdString(a["id"].get<std::string>())).hasMatch());
    QVERIFY(a["id"] != b["id"]);
    QCOMPARE(a["body"].get<std::string>(), std::string("hello"));
    QCOMPARE(b["body"].get<std::string>(), std::string());
    QVERIFY(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)")
                .match(QString::fromStdString(a["created_at"].get<std::string>()))
                .hasMatch());
    // Both stamps must come from one clock reading; two readings could fall on either side of a
    // second.
    QCOMPARE(a["created_at"], a["updated_at"]);
    QStringList keys;
    // Collected into a list, so the order of the keys is checked along with their presence.
    for (const auto& [k, v] : a.items()) keys << QString::fromStdString(k);
    QCOMPARE(keys, QStringList({"id", "body", "created_at", "updated_at"}));
  }

  // Rows for load_tolerates(). The last column separates "no notes" from "could not be
  // understood": a missing file and a null list both load as empty with false, while broken JSON
  // loads as empty with true.
  void load_tolerates_data() {
    QTest::addColumn<QByteArray>("content");  // "<missing>" for no file, "<folder>" for a folder in its place
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("unreadable");
    QTest::newRow("missing") << QByteArray("<missing>") << QStringList{} << false;
    QTest::newRow("object form") << QByteArray(R"({"version":1,"notes":[{"id":"a","body":"one"},{"id":"b","body":"two"}]})")
                                 << QStringList{"one", "two"} << false;
    QTest::newRow("bare array, non-objects dropped")
        << QByteArray(R"([{"id":"a","body":"one"}, 5, "x", null, {"id":"b","body":"two"}])")
        << QStringList{"one", "two"} << false;
    QTest::newRow("notes null") << QByteArray(R"({"version":1,"notes":null})") << QStringList{} << false;
    QTest::newRow("notes missing") << QByteArray(R"({"version":1})") << QStringList{} << false;
    // Cut off before the array and the outer object close. The one complete note is not salvaged:
    // the whole file counts as unreadable.
    QTest::newRow("broken JSON") << QByteArray(R"({"notes":[{"id":"a","body":"one"})") << QStringList{} << true;
    // The JSON structure is sound; only the two bytes in the body, which can never occur in UTF-8,
    // make it unreadable.
    QTest::newRow("not UTF-8") << QByteArray("{\"notes\":[{\"body\":\"\xff\xfe\"}]}") << QStringList{} << true;
    // Valid JSON, but neither an object nor an array.
    QTest::newRow("a number") << QByteArray("42") << QStringList{} << true;
    QTest::newRow("empty file") << QByteArray("") << QStringList{} << true;
    QTest::newRow("a folder") << QByteArray("<folder>") << QStringList{} << true;
  }

  void load_tolerates() {
    QFETCH(QByteArray, content);
    QFETCH(QStringList, expected);
    QFETCH(bool, unreadable);
    test::TempHome home;
    QVERIFY(setup_logging(LOG_FILE()));
    if (content == "<folder>") {
      // Creates the notes path itself as a folder and puts another inside, so it is not even an
      // empty folder that could simply be removed.
      QVERIFY(QDir().mkpath(NOTES_FILE() + "/inside"));
    } else if (content != "<missing>") {
      QVERIFY(test::write_file(NOTES_FILE(), content));
    }
    NotesLoadReport report;
    const Notes notes = load_notes(&report);
    QCOMPARE(bodies(notes), expected);
    QCOMPARE(report.unreadable, unreadable);
    // Logging is shut down before the log file is read back.
    shutdown_logging();
    const QString log = QString::fromUtf8(test::read_file(LOG_FILE()));
    // Checks both directions: the warning is there for unreadable rows and absent for the rest, a
    // missing file included.
    QCOMPARE(log.contains("[WARNING] modules.notes_storage: Could not read " + NOTES_FILE() + ": "), unreadable);

    // The first save keeps an unreadable file under a name of its own and
    // writes the object form.
    const QString kept = save_notes({make_note(QStringLiteral("new"))});
    QCOMPARE(kept, unreadable ? NOTES_FILE() + ".corrupt" : QString());
    // A folder has no bytes to compare, so only its new name is checked.
    if (unreadable && content != "<folder>") QCOMPARE(test::read_file(kept), content);
    QCOMPARE(bodies(load_notes()), QStringList{"new"});
    QCOMPARE(QString::fromUtf8(test::read_file(NOTES_FILE())).left(1), QString("{"));
    // Readable now: the next save sets nothing aside.
    QCOMPARE(save_notes({}), QString());
  }

  void an_earlier_copy_is_not_replaced() {
    test::TempHome home;
    QVERIFY(test::write_file(NOTES_FILE() + ".corrupt", "first"));
    QVERIFY(test::write_file(NOTES_FILE(), "second{"));
    // No load comes first, so save_notes() itself has to notice that the file is unreadable. The
    // plain ".corrupt" name is taken, which leads to ".corrupt.1".
    QCOMPARE(save_notes({}), NOTES_FILE() + ".corrupt.1");
    QCOMPARE(test::read_file(NOTES_FILE() + ".corrupt"), QByteArray("first"));
    QCOMPARE(test::read_file(NOTES_FILE() + ".corrupt.1"), QByteArray("second{"));
  }

  void file_format() {
    test::TempHome home;
    // Unknown keys of a note stay; unknown top-level keys go; a bare array
    // comes back in the object form.
    QVERIFY(test::write_file(NOTES_FILE(), R"([{"id":"a","pinned":true,"body":"Straße ✓","color":"red"}])"));
    save_notes(load_notes());
    const QByteArray bytes = test::read_file(NOTES_FILE());
    QVERIFY2(bytes.contains("\"body\": \"Straße ✓\""), bytes.constData());  // not escaped
    QVERIFY(bytes.startsWith("{\n  \"version\": 1,\n  \"saved_at\": \""));
    const Json doc = Json::parse(bytes.toStdString());
    QStringList keys;
    for (const auto& [k, v] : doc.items()) keys << QString::fromStdString(k);
    QCOMPARE(keys, QStringList({"version", "saved_at", "notes"}));
    QVERIFY(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)")
                .match(QString::fromStdString(doc["saved_at"].get<std::string>()))
                .hasMatch());
    // dump() without arguments is compact and follows the stored order, so this one comparison
    // covers keys, values and order: "pinned" must still stand between "id" and "body".
    QCOMPARE(doc["notes"][0].dump(), std::string(R"({"id":"a","pinned":true,"body":"Straße ✓","color":"red"})"));

    QVERIFY(test::write_file(NOTES_FILE(), R"({"version":1,"theme":"x","notes":[]})"));
    save_notes(load_notes());
    QVERIFY(!test::read_file(NOTES_FILE()).contains("theme"));
  }

  void a_kill_mid_save_leaves_a_whole_file_data() {
    QTest::addColumn<int>("saves");
    // Killed after a few saves, and after many.
    QTest::newRow("early") << 3;
    QTest::newRow("later") << 25;
  }

  void a_kill_mid_save_leaves_a_whole_file() {
    QFETCH(int, saves);
    test::TempHome home;
    QProcess child;
    // The child's errors show up in the test output, while its stdout stays a pipe that carries
    // nothing but save numbers.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(CHILD_FLAG)});
    QVERIFY(child.waitForStarted());
    int last = -1;
    while (last < saves) {
      // Data may arrive in the middle of a line, so only complete lines are parsed; "1" from a
      // split "12" is never taken for a number. Counting starts at 0, so waiting for 3 means at
      // least four finished saves.
      QVERIFY2(child.waitForReadyRead(30000), "the child stopped saving");
      while (child.canReadLine()) last = child.readLine().trimmed().toInt();
    }
    child.kill();  // SIGKILL, wherever the child is in its next save
    QVERIFY(child.waitForFinished());
    // Qt reports a process ended by a signal as CrashExit; a normal exit would mean the save loop
    // had stopped by itself.
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);

    NotesLoadReport report;
    const Notes notes = load_notes(&report);
    QVERIFY2(!report.unreadable, qPrintable(report.error));
    QCOMPARE(notes.size(), size_t(2));
    const std::string body = notes[0]["body"].get<std::string>();
    // "save " is five characters long, so the number starts at index 5, and stoi() stops at the
    // line break: "save 12" followed by the filler gives 12.
    const int n = std::stoi(body.substr(5));
    // The last save the parent heard of, or a later one: whole either way.
    QVERIFY2(n >= last, qPrintable(QString("found save %1 after %2").arg(n).arg(last)));
    // The number alone is enough to rebuild the whole text. Its length varies too: save 6 has
    // 200006 filler characters and save 7 has 200000, so a mix of two saves would not match.
    QCOMPARE(body, body_for(n));
    QCOMPARE(notes[1]["body"].get<std::string>(), std::string("second ✓"));
  }
};

int main(int argc, char** argv) {
  // Tested before QTest::qExec() sees the arguments, since the flag is not one of Qt Test's own
  // options.
  if (argc > 1 && qstrcmp(argv[1], CHILD_FLAG) == 0) {
    QCoreApplication app(argc, argv);
    return save_until_killed();
  }
  QCoreApplication app(argc, argv);
  NotesStorageTest test;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&test, argc, argv);
}

#include "test_notes_storage.moc"
