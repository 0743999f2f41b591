// The past-sessions viewer over a real folder: listing order, labels and
// previews, search, replaying transcripts, documents, broken files and deleting.
#include "modules/chat/chat_view.h"
#include "modules/core/directory_setup.h"
#include "modules/dialogs/past_sessions.h"
#include "modules/look/dialogs.h"
#include "support/temp_home.h"

#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QToolButton>
#include <QtTest>

#include <memory>

using namespace lumora;

namespace {

// Drives PastSessionsWindow against files written into a temporary data home. init makes a new
// home for each test, put() fills the sessions folder, and the window lists that folder when it is
// constructed, so files normally have to be written first. Each row carries its file path under
// Qt::UserRole. Selecting a row loads the file into one of two stacked viewers, bubbles for a
// readable transcript and a text document for the rest, and the checks read the list and those
// viewers.
QString past(const QString& name) { return QDir(PAST_INTERVIEWS_PATH()).filePath(name); }

// The QVERIFY returns from this helper only. A failed write marks the test as failed, but the
// calling slot runs on.
void put(const QString& name, const QByteArray& content) { QVERIFY(test::write_file(past(name), content)); }

// Takes the JSON array as raw text and pastes it in unescaped, so a test can supply odd entries as
// they are. The saved_at time of 13:05:09 differs from the 14-05-09 in the file names, and the
// labels expected below show the time from the name.
QByteArray transcript(const QByteArray& messages) {
  return R"({"version":1,"saved_at":"2025-03-07T13:05:09Z","username":"ann","messages":)" + messages + "}";
}

// Names of the rows in list order. It does not look at whether a row is hidden, so the search
// tests pass only if rows that do not match are really taken out of the list.
QStringList row_names(const PastSessionsWindow& w) {
  QStringList out;
  for (int i = 0; i < w.list()->count(); ++i)
    out << QFileInfo(w.list()->item(i)->data(Qt::UserRole).toString()).fileName();
  return out;
}

// Sender and unrendered body of each bubble in order; Markdown marks such as ** are still in the
// text.
QList<QPair<QString, QString>> bubbles(const PastSessionsWindow& w) {
  QList<QPair<QString, QString>> out;
  for (const BubblePtr& b : w.bubble_viewer()->bubbles()) out.append({b->sender, b->body});
  return out;
}

}  // namespace

class PastSessionsTest : public QObject {
  Q_OBJECT

 private:
  // Owns the data home of the running test; replaced in init and released in cleanup.
  std::unique_ptr<test::TempHome> home_;

  // Two sessions and their summaries, a plain text file and files that are not listed.
  void fill_folder() {
    // The spaces around the first message are there for the preview, which has to trim them.
    put("conversation_2025-03-06_09-00-00.json",
        transcript(R"([{"role":"user","content":"  Tell me about Qt  "},{"role":"assistant","content":"Signals."}])"));
    // Starts with a blank message, so the preview has to go on to the answer.
    put("conversation_2025-03-07_14-05-09.json",
        transcript(R"([{"role":"user","content":"   "},{"role":"assistant","content":"Second session answer"}])"));
    // The headings and blank lines come before the first line of text, which is the one the
    // preview has to find.
    put("summary_2025-03-06_09-10-00.md", "# Heading\n\n## Sub\n\nFirst summary line\nmore");
    // The capital Ü serves the search for non-ASCII letter case; the leading dash stays in the
    // preview.
    put("summary_2025-03-07_14-05-09.md", "## Session summary\n\n- Strong: Überzeugend erklärt\n");
    // Same second as the file above, told apart by the _001 suffix, which has to sort as the newer
    // of the two.
    put("summary_2025-03-07_14-05-09_001.md", "Same second, second summary");
    put("notes.txt", "\n\n  plain words  \n");
    put("image.png", "not listed");
    // The ending is matched by case: .JSON in capitals is left out although .json is listed.
    put("UPPER.JSON", "not listed either");
    // A directory whose name ends like a transcript; only files may be listed.
    QVERIFY(QDir().mkpath(past("sub.json")));
  }

 private Q_SLOTS:
  void initTestCase() { QVERIFY2(test::in_test_env(), "run inside tests/support/test-env (scripts/test)"); }

  // Runs before each test and each data row. The dialog helpers keep their state between tests, so
  // it is reset here lest an answer left unused by one test reach the next.
  void init() {
    dialogs::reset_for_testing();
    home_ = std::make_unique<test::TempHome>();
  }

  void cleanup() { home_.reset(); }

  void label_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("label");
    QTest::newRow("transcript") << "conversation_2025-03-07_14-05-09.json" << "💬 Transcript  ·  2025-03-07 14-05-09";
    QTest::newRow("summary") << "summary_2025-03-07_14-05-09.md" << "📝 Summary  ·  2025-03-07 14-05-09";
    // The prefix and the ending go and the underscores turn into spaces, so
    // 2025-03-07_14-05-09_001 becomes "2025-03-07 14-05-09 001".
    QTest::newRow("suffix") << "summary_2025-03-07_14-05-09_001.md" << "📝 Summary  ·  2025-03-07 14-05-09 001";
    // A name with neither prefix counts as a transcript and keeps all its words.
    QTest::newRow("other") << "my_notes_old.txt" << "💬 Transcript  ·  my notes old";
  }

  void label() {
    QFETCH(QString, name);
    QFETCH(QString, label);
    // The file is never created: the label comes from the name alone.
    QCOMPARE(PastSessionsWindow::label_for(past(name)), label);
  }

  void listing_order_labels_and_previews() {
    fill_folder();
    PastSessionsWindow w;
    w.show();
    QCOMPARE(w.windowTitle(), QString("Lumora — Past Sessions"));
    // Summaries first, then transcripts, newest first within each kind.
    QCOMPARE(row_names(w), QStringList({"summary_2025-03-07_14-05-09_001.md", "summary_2025-03-07_14-05-09.md",
                                        "summary_2025-03-06_09-10-00.md", "notes.txt",
                                        "conversation_2025-03-07_14-05-09.json",
                                        "conversation_2025-03-06_09-00-00.json"}));
    // The order expected above is also the reverse order of names within each kind: "_" sorts
    // after ".", which puts the _001 summary before its twin, and notes comes before conversation.
    const auto text = [&](int row) { return w.list()->item(row)->text(); };
    // An item's text is the label, a newline and the preview.
    QCOMPARE(text(1), QString("📝 Summary  ·  2025-03-07 14-05-09\n- Strong: Überzeugend erklärt"));
    QCOMPARE(text(2), QString("📝 Summary  ·  2025-03-06 09-10-00\nFirst summary line"));
    QCOMPARE(text(3), QString("💬 Transcript  ·  notes\nplain words"));
    // The first message that is not blank, trimmed.
    QCOMPARE(text(4), QString("💬 Transcript  ·  2025-03-07 14-05-09\nSecond session answer"));
    QCOMPARE(text(5), QString("💬 Transcript  ·  2025-03-06 09-00-00\nTell me about Qt"));
    QCOMPARE(w.list()->item(0)->sizeHint().height(), 56);
    // The first row is shown at once: a summary, as Markdown.
    QCOMPARE(w.list()->currentRow(), 0);
    // QCOMPARE needs the same type on both sides, and currentWidget() returns a plain QWidget
    // pointer, hence the cast.
    QCOMPARE(w.viewers()->currentWidget(), static_cast<QWidget*>(w.document_viewer()));
    QCOMPARE(w.document_viewer()->toPlainText(), QString("Same second, second summary"));
  }

  void long_previews_are_cut() {
    // 84 characters, of which the first 80 take two bytes each in UTF-8. The cut has to count
    // characters: 80 of them and the ellipsis remain, while a cut at 80 bytes would leave 40.
    const QString long_text = QString(80, QChar(0x00E9)) + "tail";
    put("conversation_2025-01-01_00-00-00.json",
        transcript(R"([{"role":"user","content":")" + long_text.toUtf8() + R"("}])"));
    QCOMPARE(PastSessionsWindow::preview_for(past("conversation_2025-01-01_00-00-00.json")),
             QString(80, QChar(0x00E9)) + "…");
  }

  void a_missing_folder_is_created() {
    // The temporary home comes with the folder, so it is removed first to let the window's
    // constructor create it.
    QVERIFY(QDir(PAST_INTERVIEWS_PATH()).removeRecursively());
    PastSessionsWindow w;
    QCOMPARE(w.list()->count(), 0);
    QVERIFY(QFileInfo(PAST_INTERVIEWS_PATH()).isDir());
    QCOMPARE(w.bubble_viewer()->bubbles().size(), 0);
    QCOMPARE(w.document_viewer()->toPlainText(), QString());
  }

  void transcript_replays_as_bubbles() {
    // Seven entries, of which four become bubbles. Roles are compared without regard to case, and
    // an entry without a role counts as the assistant. Blank text, null content and the bare
    // number 7 are dropped without spoiling the others.
    put("conversation_2025-03-07_14-05-09.json",
        transcript(R"([{"role":"USER","content":"Why Qt?"},{"role":"assistant","content":"Because **signals**."},)"
                   R"({"role":"user","content":"  \n "},{"content":"no role"},{"role":null,"content":null},)"
                   R"({"role":"User","content":"  Thanks  "}, 7])"));
    PastSessionsWindow w;
    w.show();
    QCOMPARE(w.viewers()->currentWidget(), static_cast<QWidget*>(w.bubble_viewer()));
    // The last body keeps its outer spaces: blank messages are skipped, but text that is shown is
    // not trimmed.
    const QList<QPair<QString, QString>> expected = {{"You", "Why Qt?"},
                                                     {"Lumora", "Because **signals**."},
                                                     {"Lumora", "no role"},
                                                     {"You", "  Thanks  "}};
    QCOMPARE(bubbles(w), expected);
    QCOMPARE(w.bubble_viewer()->theme(), QString("dark"));
  }

  void broken_and_odd_files_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    // Only the start is compared, because the parser's own wording follows the fixed part of the
    // error message.
    QTest::addColumn<QString>("shown");  // the document viewer's text, starting with
    QTest::newRow("broken transcript") << "conversation_2025-03-07_14-05-09.json" << QByteArray("{\"messages\": [")
                                       << "Could not parse JSON transcript: ";
    // Valid JSON whose messages value is not an array is no error; the file is shown as it stands.
    QTest::newRow("JSON without messages")
        << "conversation_2025-03-07_14-05-09.json" << QByteArray(R"({"messages": "none"})")
        << R"({"messages": "none"})";
    // A .txt file is not rendered as Markdown, so the "#" stays visible.
    QTest::newRow("plain text") << "notes.txt" << QByteArray("# not a heading here\nline") << "# not a heading here";
  }

  void broken_and_odd_files() {
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, shown);
    put(name, content);
    PastSessionsWindow w;
    w.show();
    // A file that cannot be parsed still gets its row, so it can be opened and deleted like the
    // others.
    QCOMPARE(w.list()->count(), 1);
    QCOMPARE(w.viewers()->currentWidget(), static_cast<QWidget*>(w.document_viewer()));
    QVERIFY2(w.document_viewer()->toPlainText().startsWith(shown), qPrintable(w.document_viewer()->toPlainText()));
    QCOMPARE(w.bubble_viewer()->bubbles().size(), 0);
  }

  void an_unreadable_file() {
    put("summary_2025-03-07_14-05-09.md", "fine");
    // A file that vanishes after the listing cannot be read when shown.
    put("summary_2025-03-08_00-00-00.md", "soon gone");
    // The window has to list both files before one is removed; built afterwards, it would never
    // show the missing one.
    PastSessionsWindow w;
    w.show();
    QCOMPARE(w.list()->count(), 2);
    QVERIFY(QFile::remove(past("summary_2025-03-08_00-00-00.md")));
    // The newer file is in row 0 and already current, so selecting it again would change nothing.
    // Moving to row 1 and back makes the window read it anew, now without a file behind it.
    w.list()->setCurrentRow(1);
    w.list()->setCurrentRow(0);
    QVERIFY2(w.document_viewer()->toPlainText().startsWith("Could not read file: "),
             qPrintable(w.document_viewer()->toPlainText()));
    // Still listed until a reload; a search it does not match by name leaves it out.
    w.search_edit()->setText("fine");
    // The remaining summary is found by its content; the vanished file has no content left to
    // match.
    QCOMPARE(row_names(w), QStringList({"summary_2025-03-07_14-05-09.md"}));
  }

  void search_data() {
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("expected");
    const QStringList all = {"summary_2025-03-07_14-05-09_001.md", "summary_2025-03-07_14-05-09.md",
                             "summary_2025-03-06_09-10-00.md", "notes.txt", "conversation_2025-03-07_14-05-09.json",
                             "conversation_2025-03-06_09-00-00.json"};
    // The query is trimmed before use, and an empty one lets all rows through.
    QTest::newRow("spaces only is no search") << "   " << all;
    // The word is found in the label, so notes.txt matches too, being labelled as a transcript.
    QTest::newRow("by kind") << "transcript" << QStringList{"notes.txt", "conversation_2025-03-07_14-05-09.json",
                                                             "conversation_2025-03-06_09-00-00.json"};
    // The space between date and hour exists only in the label, since the file name has an
    // underscore there. The outer spaces are trimmed.
    QTest::newRow("by date in the label") << " 2025-03-06 09 " << QStringList{"summary_2025-03-06_09-10-00.md",
                                                                             "conversation_2025-03-06_09-00-00.json"};
    // The word is in the second message and the preview shows the first, so the search has to look
    // into the file.
    QTest::newRow("only inside a message") << "SIGNALS" << QStringList{"conversation_2025-03-06_09-00-00.json"};
    QTest::newRow("non-ASCII letter case") << "ÜBERZEUGEND ERKLÄRT" << QStringList{"summary_2025-03-07_14-05-09.md"};
    QTest::newRow("nothing") << "no such words" << QStringList{};
  }

  void search() {
    QFETCH(QString, query);
    QFETCH(QStringList, expected);
    fill_folder();
    PastSessionsWindow w;
    w.show();
    // Types one character at a time, so the list may be filtered several times; only the final
    // state is compared.
    QTest::keyClicks(w.search_edit(), query);
    QCOMPARE(row_names(w), expected);
    // With no row left, both viewers must be emptied instead of still showing the file selected
    // before.
    if (expected.isEmpty()) {
      QCOMPARE(w.bubble_viewer()->bubbles().size(), 0);
      QCOMPARE(w.document_viewer()->toPlainText(), QString());
    } else {
      QCOMPARE(w.list()->currentRow(), 0);
    }
  }

  void delete_asks_with_no_as_default() {
    fill_folder();
    PastSessionsWindow w;
    w.show();
    w.search_edit()->setText("summary");
    // The path is copied out now because the reload after deleting replaces the rows.
    const QString first = w.list()->item(0)->data(Qt::UserRole).toString();

    // The answer has to be set before the click, as the question comes up while the click is
    // handled.
    dialogs::set_next_answer(QMessageBox::No);
    QTest::mouseClick(w.delete_button(), Qt::LeftButton);
    // last_message() joins the title and the text with a colon and a space, which explains the
    // "?:".
    QCOMPARE(dialogs::last_message(),
             QString("Delete file?: Delete\n\nsummary_2025-03-07_14-05-09_001.md\n\nThis can't be undone."));
    QVERIFY(QFile::exists(first));

    dialogs::set_next_answer(QMessageBox::Yes);
    QTest::mouseClick(w.delete_button(), Qt::LeftButton);
    QVERIFY(!QFile::exists(first));
    // Reloaded with the search still applied.
    QCOMPARE(w.search_edit()->text(), QString("summary"));
    QCOMPARE(row_names(w), QStringList({"summary_2025-03-07_14-05-09.md", "summary_2025-03-06_09-10-00.md"}));
  }

  void deleting_a_vanished_file_just_reloads() {
    fill_folder();
    PastSessionsWindow w;
    w.show();
    // Removed after the listing, so the window still offers a file that no longer exists.
    QVERIFY(QFile::remove(past("summary_2025-03-07_14-05-09_001.md")));
    dialogs::set_next_answer(QMessageBox::Yes);
    QTest::mouseClick(w.delete_button(), Qt::LeftButton);
    // Deleting what is already gone counts as done: no error is shown, and the reload drops the
    // stale row.
    QVERIFY2(!dialogs::last_message().startsWith("Delete failed"), qPrintable(dialogs::last_message()));
    QCOMPARE(row_names(w).first(), QString("summary_2025-03-07_14-05-09.md"));
  }

  void refresh_sees_new_files() {
    PastSessionsWindow w;
    w.show();
    QCOMPARE(w.list()->count(), 0);
    put("summary_2025-03-07_14-05-09.md", "new");
    // Writing the file alone changes nothing in the list; the reload comes with the button.
    QCOMPARE(w.list()->count(), 0);
    QTest::mouseClick(w.refresh_button(), Qt::LeftButton);
    QCOMPARE(w.list()->count(), 1);
  }
};

// Creates a QApplication, which the widgets need.
QTEST_MAIN(PastSessionsTest)
#include "test_past_sessions.moc"
