// The notes editor: the list and its previews, the editor, new, delete and
// reorder, the debounced save and the saves at dismissal, destruction and quit.
#include "modules/core/directory_setup.h"
#include "modules/dialogs/my_notes.h"
#include "modules/dialogs/notes_storage.h"
#include "modules/look/dialogs.h"
#include "support/temp_home.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <memory>

using namespace lumora;

namespace {

// Passed by pending_change_written_at_quit() to a second run of this program and recognised in
// main().
const char* QUIT_CHILD_FLAG = "--type-a-note-then-quit";

// A note without a body counts as an empty string instead of raising an exception.
QStringList bodies(const Notes& notes) {
  QStringList out;
  for (const Note& n : notes) out << QString::fromStdString(n.value("body", std::string()));
  return out;
}

// Gives the texts as the list shows them, that is the previews: a note "first note\nmore" appears
// here as "first note", while bodies() gives it whole.
QStringList rows(const MyNotesWindow& w) {
  QStringList out;
  for (int i = 0; i < w.list()->count(); ++i) out << w.list()->item(i)->text();
  return out;
}

// Call it before making the window, which reads the file in its constructor.
void write_notes(const QStringList& texts) {
  Notes notes;
  for (const QString& t : texts) notes.push_back(make_note(t));
  save_notes(notes);
}

// Types into a new note and quits at once; the window is never destroyed.
int type_then_quit(int argc, char** argv) {
  QApplication app(argc, argv);
  // The child inherits the parent's environment, so both end up with the same data directory and
  // the parent can read what the child wrote.
  init_paths();
  // Left undeleted because destroying the window also writes a pending change, which would hide a
  // missing save at quit.
  auto* window = new MyNotesWindow();
  window->show();
  // The zero timer fires once the event loop runs; a quit() called before exec() would have no
  // effect.
  QTimer::singleShot(0, window, [window] {
    window->new_button()->click();
    window->editor()->setPlainText(QStringLiteral("typed just before quitting"));
    QCoreApplication::quit();
  });
  app.exec();
  // _Exit runs no destructors, so nothing can save after this point. Exit code 3 says the save
  // timer was still waiting, meaning that the quit did not flush the change.
  std::_Exit(window->save_timer()->isActive() ? 3 : 0);
}

}  // namespace

// A test starts from an empty home, puts notes there if it needs them, drives the window and reads
// the file back with load_notes(). An edit goes first to the notes in memory and starts the save
// timer; when that runs out, or the window is dismissed, the file is written. The tests therefore
// check memory, timer and file separately.
class MyNotesTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<test::TempHome> home_;

 private Q_SLOTS:
  void initTestCase() { QVERIFY2(test::in_test_env(), "run inside tests/support/test-env (scripts/test)"); }

  void init() {
    dialogs::reset_for_testing();
    home_ = std::make_unique<test::TempHome>();
  }

  void cleanup() { home_.reset(); }

  // Qt Test pairs this with preview() by the _data suffix and runs that function once per row.
  void preview_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("preview");
    QTest::newRow("empty") << "" << "(empty note)";
    QTest::newRow("blank") << " \n\t\n " << "(empty note)";
    // Leading blank lines and spaces are dropped but trailing spaces stay: "  Ask about the team
    // " becomes "Ask about the team  ".
    QTest::newRow("blank lines first") << "\n\n  Ask about the team  \nsecond line" << "Ask about the team  ";
    QTest::newRow("windows line ends") << "first\r\nsecond" << "first";
    QTest::newRow("64 characters") << QString(64, 'a') << QString(64, 'a');
    // The limit counts the text without the ellipsis, so 65 letters become 64 plus "…", which is
    // again 65 characters.
    QTest::newRow("65 characters") << QString(65, 'a') << QString(64, 'a') + "…";
    // Characters, not UTF-16 units: an emoji is never cut in half.
    QTest::newRow("emoji at the cut") << QString(63, 'a') + "😀😀" << QString(63, 'a') + "😀…";
  }

  void preview() {
    QFETCH(QString, body);
    QFETCH(QString, preview);
    // In the emoji row, 63 letters and two emoji make 65 characters but 67 UTF-16 units. The cut
    // after 64 characters keeps the first emoji whole and drops the second.
    QCOMPARE(MyNotesWindow::preview_for(body), preview);
  }

  void opens_empty_without_a_file() {
    MyNotesWindow w;
    w.show();
    QCOMPARE(w.windowTitle(), QString("Lumora — Notes"));
    QCOMPARE(w.list()->count(), 0);
    QVERIFY(!w.editor()->isEnabled());
    QVERIFY(w.editor()->placeholderText().startsWith("Pick a note on the left"));
    QVERIFY(!w.delete_button()->isEnabled());
    QVERIFY(!w.save_timer()->isActive());
    QVERIFY(!w.notice_label()->isVisible());
    w.close();
    // Opening and closing without a change must not create the file.
    QVERIFY(!QFile::exists(NOTES_FILE()));
  }

  void opens_with_the_first_note_selected() {
    write_notes({"first note\nmore", "second"});
    MyNotesWindow w;
    w.show();
    QCOMPARE(rows(w), QStringList({"first note", "second"}));
    QCOMPARE(w.list()->currentRow(), 0);
    QCOMPARE(w.editor()->toPlainText(), QString("first note\nmore"));
    QVERIFY(w.editor()->isEnabled() && w.delete_button()->isEnabled());
    const Note& n = w.notes().at(0);
    // The label shows the stored time strings as they are, without reformatting them.
    QCOMPARE(w.meta_label()->text(), "Created " + QString::fromStdString(n["created_at"].get<std::string>()) +
                                         "  ·  Last edit " + QString::fromStdString(n["updated_at"].get<std::string>()));
    // Selecting does not count as a change.
    w.list()->setCurrentRow(1);
    QCOMPARE(w.editor()->toPlainText(), QString("second"));
    QVERIFY(!w.save_timer()->isActive());
  }

  void missing_times_show_a_question_mark() {
    QVERIFY(test::write_file(NOTES_FILE(), R"([{"id":"a","body":"old"}])"));
    MyNotesWindow w;
    // The window is never shown here: the label is already filled when the constructor returns.
    QCOMPARE(w.meta_label()->text(), QString("Created ?  ·  Last edit ?"));
  }

  void new_note_typing_writes_once() {
    MyNotesWindow w;
    w.show();
    // A widget has the keyboard focus only in an active window, so the hasFocus() check below
    // depends on this wait.
    QVERIFY(QTest::qWaitForWindowActive(&w));
    // Connected before the first change, so that no save goes uncounted.
    QSignalSpy persisted(&w, &MyNotesWindow::persisted);
    QTest::mouseClick(w.new_button(), Qt::LeftButton);
    QCOMPARE(rows(w), QStringList({"(empty note)"}));
    QVERIFY(w.editor()->hasFocus());
    QTest::keyClicks(w.editor(), "hello");
    // The row follows the text while typing.
    QCOMPARE(rows(w), QStringList({"hello"}));
    QVERIFY(w.save_timer()->isActive());
    QCOMPARE(persisted.size(), 0);
    // Runs the event loop until the signal comes, for five seconds at most, so the save delay has
    // to stay below that.
    QVERIFY(persisted.wait());
    // The new note and the five typed letters are six changes, yet they end in one write.
    QCOMPARE(persisted.size(), 1);
    QCOMPARE(persisted.at(0).at(0).toBool(), true);
    QVERIFY(!w.save_timer()->isActive());
    QCOMPARE(bodies(load_notes()), QStringList({"hello"}));
    const Note& n = w.notes().at(0);
    // The times are compared as strings, which works because their text order is expected to
    // follow their time order.
    QVERIFY(n["updated_at"].get<std::string>() >= n["created_at"].get<std::string>());
  }

  void delete_asks_first_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("question");
    QTest::newRow("blank note") << "  \n" << "Delete note: Delete this note? This cannot be undone.";
    // The question quotes the first line alone, while a blank note gets a shorter question with no
    // quotation.
    QTest::newRow("with text") << "Salary: 85k\nmore"
                               << "Delete note: Delete this note?\n\n“Salary: 85k”\n\nCannot be undone.";
  }

  void delete_asks_first() {
    QFETCH(QString, body);
    QFETCH(QString, question);
    write_notes({body});
    MyNotesWindow w;
    w.show();
    // The answer must be in place before the click, as the question is asked and answered inside
    // mouseClick().
    dialogs::set_next_answer(QMessageBox::No);
    QTest::mouseClick(w.delete_button(), Qt::LeftButton);
    QCOMPARE(dialogs::last_message(), question);
    QCOMPARE(w.notes().size(), size_t(1));
    // A No leaves the note and the timer alone, so nothing is written.
    QVERIFY(!w.save_timer()->isActive());
    // The box itself offers No as the default.
    dialogs::set_next_answer(QMessageBox::Yes);
    QTest::mouseClick(w.delete_button(), Qt::LeftButton);
    QCOMPARE(w.notes().size(), size_t(0));
    // A Yes changes the notes in memory at once, but the file only through the timer.
    QVERIFY(w.save_timer()->isActive());
  }

  void selection_after_delete_data() {
    QTest::addColumn<QStringList>("notes");
    QTest::addColumn<int>("deleted");
    QTest::addColumn<int>("selected");  // -1: none
    // The selection keeps its row number, limited to the new last row. Deleting row 1 of three
    // selects row 1, which now holds C; deleting row 2 selects row 1; deleting the only row gives
    // -1.
    QTest::newRow("the only note") << QStringList{"A"} << 0 << -1;
    QTest::newRow("the last row") << QStringList{"A", "B", "C"} << 2 << 1;
    QTest::newRow("a middle row") << QStringList{"A", "B", "C"} << 1 << 1;
    QTest::newRow("the first row") << QStringList{"A", "B", "C"} << 0 << 0;
  }

  void selection_after_delete() {
    QFETCH(QStringList, notes);
    QFETCH(int, deleted);
    QFETCH(int, selected);
    write_notes(notes);
    MyNotesWindow w;
    w.show();
    // The first row is selected on opening, so this matters for the rows that delete another one.
    w.list()->setCurrentRow(deleted);
    dialogs::set_next_answer(QMessageBox::Yes);
    QTest::mouseClick(w.delete_button(), Qt::LeftButton);
    QStringList left = notes;
    left.removeAt(deleted);
    QCOMPARE(rows(w), left);
    QCOMPARE(w.list()->currentRow(), selected);
    if (selected < 0) {
      QVERIFY(!w.editor()->isEnabled());
      QVERIFY(!w.delete_button()->isEnabled());
      QCOMPARE(w.editor()->toPlainText(), QString());
      QCOMPARE(w.meta_label()->text(), QString());
    } else {
      // The row number alone could be right while the editor still showed the deleted note, so the
      // text is checked as well.
      QCOMPARE(w.editor()->toPlainText(), left.at(selected));
    }
    w.close();  // writes at once
    QCOMPARE(bodies(load_notes()), left);
  }

  void reorder_is_saved() {
    write_notes({"A", "B", "C"});
    {
      MyNotesWindow w;
      w.show();
      QSignalSpy persisted(&w, &MyNotesWindow::persisted);
      // What a drop of the last row on the top does to the list.
      QVERIFY(w.list()->model()->moveRow(QModelIndex(), 2, QModelIndex(), 0));
      QCOMPARE(rows(w), QStringList({"C", "A", "B"}));
      // The notes must follow the list as soon as the move returns, before the save.
      QCOMPARE(bodies(w.notes()), QStringList({"C", "A", "B"}));
      QVERIFY(persisted.wait());
    }
    QCOMPARE(bodies(load_notes()), QStringList({"C", "A", "B"}));
    MyNotesWindow again;
    QCOMPARE(rows(again), QStringList({"C", "A", "B"}));
  }

  void notes_without_distinct_ids_stay_apart() {
    // Hand-edited: a note without an id and two with the same one.
    QVERIFY(test::write_file(NOTES_FILE(), R"([{"body":"A"},{"id":"x","body":"B"},{"id":"x","body":"C"}])"));
    MyNotesWindow w;
    w.show();
    // Row 2 is the second note with the id "x". A lookup by the stored id would find B first and
    // put the edit there.
    w.list()->setCurrentRow(2);
    QCOMPARE(w.editor()->toPlainText(), QString("C"));
    w.editor()->setPlainText("C edited");
    QCOMPARE(bodies(w.notes()), QStringList({"A", "B", "C edited"}));
    // The move must carry the edited note too, although its stored id is shared.
    QVERIFY(w.list()->model()->moveRow(QModelIndex(), 2, QModelIndex(), 0));
    QCOMPARE(bodies(w.notes()), QStringList({"C edited", "A", "B"}));
  }

  void pending_change_written_data() {
    QTest::addColumn<QString>("way");
    QTest::newRow("close button") << "close";
    QTest::newRow("Escape") << "escape";
    QTest::newRow("destroyed") << "destroy";
  }

  void pending_change_written() {
    QFETCH(QString, way);
    auto w = std::make_unique<MyNotesWindow>();
    w->show();
    QTest::mouseClick(w->new_button(), Qt::LeftButton);
    w->editor()->setPlainText("last words");
    // The timer is still waiting, so the text found in the file afterwards can only come from the
    // dismissal.
    QVERIFY(w->save_timer()->isActive());
    if (way == "close") w->close();
    if (way == "escape") QTest::keyClick(w.get(), Qt::Key_Escape);
    // Leaves w null, which is why the visibility check at the end is conditional.
    if (way == "destroy") w.reset();
    // Written at once: a window opened again right away sees the change.
    QCOMPARE(bodies(load_notes()), QStringList({"last words"}));
    if (w) QVERIFY(!w->isVisible());
  }

  void pending_change_written_at_quit() {
    // A real quit needs a process of its own, since here it would hit the application that runs
    // the tests.
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(QUIT_CHILD_FLAG)});
    QVERIFY(child.waitForFinished(60000));
    // Checked before the exit code, which means nothing after a crash.
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QCOMPARE(bodies(load_notes()), QStringList({"typed just before quitting"}));
  }

  void an_unreadable_file_is_kept() {
    QVERIFY(test::write_file(NOTES_FILE(), "{\"notes\": [ broken"));
    // With the first backup name taken, the broken file has to go to ".corrupt.1" and the older
    // backup must stay untouched.
    QVERIFY(test::write_file(NOTES_FILE() + ".corrupt", "an older one"));
    MyNotesWindow w;
    w.show();
    QCOMPARE(w.list()->count(), 0);
    QVERIFY(w.notice_label()->isVisible());
    QTest::mouseClick(w.new_button(), Qt::LeftButton);
    w.editor()->setPlainText("fresh");
    w.close();
    // The bytes are compared as written, so a repaired or rewritten copy would not pass.
    QCOMPARE(test::read_file(NOTES_FILE() + ".corrupt.1"), QByteArray("{\"notes\": [ broken"));
    QCOMPARE(test::read_file(NOTES_FILE() + ".corrupt"), QByteArray("an older one"));
    QCOMPARE(w.notice_label()->text(), QString("The unreadable notes file was kept as my_notes.json.corrupt.1."));
    QCOMPARE(bodies(load_notes()), QStringList({"fresh"}));
  }

  void a_failed_save_is_shown() {
    // A data home that cannot be created, even by root.
    const QByteArray previous = qgetenv("LUMORA_HOME");
    qputenv("LUMORA_HOME", "/proc/lumora-no-such/home");
    // The paths are worked out from the environment here, so changing the variable alone would
    // have no effect.
    init_paths();
    {
      MyNotesWindow w;
      w.show();
      QSignalSpy persisted(&w, &MyNotesWindow::persisted);
      // A failed save shows a message; the prepared answer lets it return without a user.
      dialogs::set_next_answer(QMessageBox::Ok);
      QTest::mouseClick(w.new_button(), Qt::LeftButton);
      QVERIFY(persisted.wait());
      // The signal is sent for a failed save too, and its argument tells the two outcomes apart.
      QCOMPARE(persisted.at(0).at(0).toBool(), false);
      QVERIFY2(dialogs::last_message().startsWith("Notes: Could not save: "), qPrintable(dialogs::last_message()));
      // Kept in memory; the next change tries again.
      QCOMPARE(w.notes().size(), size_t(1));
      w.editor()->setPlainText("still here");
      QVERIFY(w.save_timer()->isActive());
      // Calls off the retry, which would fail again while the home cannot be created.
      w.save_timer()->stop();
    }
    // The variable is restored before init_paths() reads it, so the paths point back to the
    // previous home.
    qputenv("LUMORA_HOME", previous);
    init_paths();
  }
};

int main(int argc, char** argv) {
  // Decided before a QApplication exists, because type_then_quit() makes its own and a process may
  // have only one. It also keeps the flag away from Qt Test, which would reject it as an unknown
  // option.
  if (argc > 1 && qstrcmp(argv[1], QUIT_CHILD_FLAG) == 0) return type_then_quit(argc, argv);
  QApplication app(argc, argv);
  MyNotesTest test;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&test, argc, argv);
}

#include "test_my_notes.moc"
