/*
 * Drives a real Composer widget headlessly and checks its buttons, submit rules, attachment chips,
 * drag handling and text box height. Each test builds its own Composer, acts on it through clicks,
 * key presses or synthetic drag events, then compares signals and visible state. Functions ending
 * in _data fill a table, and Qt Test runs the function of the matching name once per row. The
 * tests share a temporary directory for image files and one application style sheet, which affects
 * the measured heights.
 */
#include "modules/chat/composer.h"
#include "modules/look/theme.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QImage>
#include <QMimeData>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <QWindow>
#include <QtTest>

using namespace lumora;

// Runs during static initialisation, before the main() from QTEST_MAIN creates the application,
// because Qt reads the platform name at that moment. Setting it later would have no effect.
static const bool offscreen_platform = qputenv("QT_QPA_PLATFORM", "offscreen");

namespace {

// Expected pixel height of the box for a number of text lines. The larger of the two font measures
// counts as one line, then fixed spacing and both frame edges are added. With a 16 pixel line and
// no frame, two lines give 32 + 12 + 6 = 50.
int line_height_for(AutoTextEdit* edit, int lines) {
  const int line = std::max(edit->fontMetrics().lineSpacing(), qCeil(QFontMetricsF(edit->font()).height()));
  return lines * line + 2 * 6 + 2 * edit->frameWidth() + 6;
}

// Builds drag data in which names starting with "http" stay remote URLs and the rest become local
// file URLs. The caller owns the returned object.
QMimeData* urls_of(const QStringList& paths) {
  auto* data = new QMimeData;
  QList<QUrl> urls;
  for (const QString& p : paths) urls << (p.startsWith(QLatin1String("http")) ? QUrl(p) : QUrl::fromLocalFile(p));
  data->setUrls(urls);
  return data;
}

}  // namespace

// Qt Test runs the private slots in declaration order on a single object. A failed QCOMPARE or
// QVERIFY returns from its function at once, so later checks in that function may rely on earlier
// ones.
class TestComposer : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  test::TempHome home_;

  // Writes a decodable PNG, which the thumbnail check in chips() needs, and returns its full path.
  // The directory outlives the single tests, so reusing a name overwrites the earlier file.
  QString image(const QString& name) {
    const QString path = dir_.filePath(name);
    QImage img(60, 30, QImage::Format_RGB32);
    img.fill(Qt::darkYellow);
    img.save(path, "PNG");
    return path;
  }

 private Q_SLOTS:
  // Called once before the first test function, so all later heights are measured with the sheet
  // in place.
  void initTestCase() {
    // The application sheet adds padding to text inputs; the box must grow right with it.
    qApp->setStyleSheet(app_stylesheet(QStringLiteral("dark"), 0.92));
  }

  void layout_and_buttons() {
    Composer c;
    QCOMPARE(c.objectName(), QStringLiteral("composer_root"));
    QVERIFY(c.acceptDrops());
    QCOMPARE(c.card()->objectName(), QStringLiteral("composer_card"));
    // The composer has not been shown here, so isVisible() would be false for every child.
    // isHidden() tells whether the row itself was hidden.
    QVERIFY(c.chips_row()->isHidden());
    QCOMPARE(c.btn_send()->text(), QStringLiteral("  Send"));
    QCOMPARE(c.btn_send()->objectName(), QStringLiteral("primary"));
    QCOMPARE(c.hint()->text(), QStringLiteral("Enter / Ctrl+Enter to send · Shift+Enter for newline"));
    QCOMPARE(c.text_edit()->placeholderText(), QStringLiteral("Type a message — attach images, hit Enter to send."));
    QCOMPARE(c.btn_attach()->toolTip(), QStringLiteral("Attach images"));
    QCOMPARE(c.btn_screenshot()->toolTip(), QStringLiteral("Attach screenshot"));
    QCOMPARE(c.btn_mic()->toolTip(), QStringLiteral("Toggle listening"));
    QCOMPARE(c.btn_mic()->size(), QSize(32, 32));
    QSignalSpy images(&c, &Composer::attach_images_requested);
    QSignalSpy shot(&c, &Composer::attach_screenshot_requested);
    QSignalSpy listen(&c, &Composer::toggle_listen_requested);
    c.btn_attach()->click();
    c.btn_screenshot()->click();
    // The second click makes the expected count differ from the other two buttons, so a signal
    // wired to the wrong button shows up.
    c.btn_screenshot()->click();
    c.btn_mic()->click();
    QCOMPARE(images.count(), 1);
    QCOMPARE(shot.count(), 2);
    QCOMPARE(listen.count(), 1);
    QVERIFY(c.card()->styleSheet().contains(hex_to_rgba(PALETTE_DARK.surface, 1.0)));
    c.set_ui_alpha(0.5);
    QVERIFY(c.card()->styleSheet().contains(hex_to_rgba(PALETTE_DARK.surface, 0.5)));
    // The opacity set before must survive the theme change: the light surface is expected at 0.5,
    // not at 1.0.
    c.set_theme(QStringLiteral("light"));
    QVERIFY(c.card()->styleSheet().contains(hex_to_rgba(PALETTE_LIGHT.surface, 0.5)));
    QVERIFY(c.card()->styleSheet().contains(PALETTE_LIGHT.border));
  }

  // A message goes out if the trimmed text is non-empty or an attachment is present. Only the sent
  // copy is trimmed: "  hello there \n" is sent as "hello there" while the box keeps the original.
  void submit_rules_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("with_attachment");
    QTest::addColumn<bool>("emits");
    QTest::addColumn<QString>("sent");
    QTest::newRow("text") << "  hello there \n" << false << true << "hello there";
    QTest::newRow("blank") << " \n\t " << false << false << "";
    QTest::newRow("blank with attachment") << "   " << true << true << "";
    QTest::newRow("text with attachment") << "see this" << true << true << "see this";
  }
  void submit_rules() {
    QFETCH(QString, text);
    QFETCH(bool, with_attachment);
    QFETCH(bool, emits);
    QFETCH(QString, sent);
    Composer c;
    QSignalSpy spy(&c, &Composer::send_requested);
    c.text_edit()->setPlainText(text);
    const QString shot = image(QStringLiteral("shot.png"));
    if (with_attachment) c.add_attachment(shot);
    c.btn_send()->click();
    QCOMPARE(spy.count(), emits ? 1 : 0);
    // Without an emission the spy is empty, and indexing spy[0] below would be out of range.
    if (!emits) return;
    QCOMPARE(spy[0][0].toString(), sent);
    QCOMPARE(spy[0][1].toStringList(), with_attachment ? QStringList{shot} : QStringList{});
    // Nothing is cleared until the main window says so.
    QCOMPARE(c.text_edit()->toPlainText(), text);
    QCOMPARE(c.attachments().size(), with_attachment ? 1 : 0);
  }

  // Of the modifiers listed, Shift alone turns Enter into a newline, on the main key and on the
  // keypad. The keypad key has its own code, Key_Enter, and carries KeypadModifier.
  void keys_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("submits");
    QTest::newRow("Enter") << int(Qt::Key_Return) << int(Qt::NoModifier) << true;
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << true;
    QTest::newRow("Ctrl+Enter") << int(Qt::Key_Return) << int(Qt::ControlModifier) << true;
    QTest::newRow("Alt+Enter") << int(Qt::Key_Return) << int(Qt::AltModifier) << true;
    QTest::newRow("Shift+Enter") << int(Qt::Key_Return) << int(Qt::ShiftModifier) << false;
    QTest::newRow("Shift+keypad Enter") << int(Qt::Key_Enter) << int(Qt::ShiftModifier | Qt::KeypadModifier) << false;
  }
  void keys() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, submits);
    Composer c;
    // Both signals are watched because the key press reaches send_requested by way of the box's
    // submit; one press must give exactly one of each.
    QSignalSpy submit(c.text_edit(), &AutoTextEdit::submit);
    QSignalSpy sent(&c, &Composer::send_requested);
    QTest::keyClicks(c.text_edit(), QStringLiteral("ab"));
    QTest::keyClick(c.text_edit(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(submit.count(), submits ? 1 : 0);
    QCOMPARE(sent.count(), submits ? 1 : 0);
    // A submitting key must neither insert a newline nor clear the box, so "ab" stays; Shift+Enter
    // leaves "ab\n".
    QCOMPARE(c.text_edit()->toPlainText(), submits ? QStringLiteral("ab") : QStringLiteral("ab\n"));
  }

  void chips() {
    Composer c;
    c.show();
    const QString a = image(QStringLiteral("a.png"));
    // This path is only a name; no such file is written, and it must still get a chip.
    const QString b = dir_.filePath(QStringLiteral("report.pdf"));
    c.add_attachment(a);
    // A repeated path and an empty one are both ignored, so four calls leave two attachments in
    // the order they were first added.
    c.add_attachment(a);
    c.add_attachment(QString());
    c.add_attachment(b);
    QCOMPARE(c.attachments(), (QStringList{a, b}));
    QCOMPARE(c.chips().size(), 2);
    QVERIFY(c.chips_row()->isVisible());
    QCOMPARE(c.chips()[0]->path(), a);
    QVERIFY(c.chips()[0]->x() < c.chips()[1]->x() || !c.chips()[1]->isVisible());
    // Thumbnail for an image, a clip for anything else.
    QVERIFY(!c.chips()[0]->findChild<QLabel*>(QStringLiteral("chip_thumb"))->pixmap().isNull());
    QCOMPARE(c.chips()[1]->findChild<QLabel*>(QStringLiteral("chip_thumb"))->text(), QStringLiteral("📎"));
    QVERIFY(c.chips()[0]->styleSheet().contains(PALETTE_DARK.surface_alt));

    // Removing by the chip's own button, then attaching the same path again.
    QPointer<Chip> first = c.chips()[0];
    first->findChild<QToolButton*>(QStringLiteral("chip_close"))->click();
    QCOMPARE(c.attachments(), QStringList{b});
    QTRY_VERIFY(first.isNull());
    c.add_attachment(a);
    // A path that was removed counts as new again and goes to the end, not back to its old place.
    QCOMPARE(c.attachments(), (QStringList{b, a}));
    QCOMPARE(c.chips().size(), 2);

    // A theme change reaches existing chips only as a name; they keep their colours.
    c.set_theme(QStringLiteral("light"));
    QCOMPARE(c.chips()[0]->theme(), QStringLiteral("light"));
    QVERIFY(c.chips()[0]->styleSheet().contains(PALETTE_DARK.surface_alt));
    c.add_attachment(image(QStringLiteral("c.png")));
    // Index 2 is the chip just added, after report.pdf and a.png; it is built under the light
    // theme and so takes the light colours.
    QVERIFY(c.chips()[2]->styleSheet().contains(PALETTE_LIGHT.surface_alt));

    c.text_edit()->setPlainText(QStringLiteral("draft"));
    c.clear();
    QVERIFY(c.attachments().isEmpty());
    QVERIFY(c.chips().isEmpty());
    QVERIFY(c.chips_row()->isHidden());
    QVERIFY(c.text_edit()->toPlainText().isEmpty());

    // The last chip removed hides the row.
    c.add_attachment(a);
    c.chips()[0]->findChild<QToolButton*>(QStringLiteral("chip_close"))->click();
    QVERIFY(c.chips_row()->isHidden());
  }

  // The directory is dropped, and a name of 20 characters or more is tested at its boundary: 19
  // characters pass unchanged, while 20 become the first 18 plus an ellipsis, 19 in all.
  void short_names_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("shown");
    QTest::newRow("19 characters") << "/x/abcdefghijklmno.png"
                                   << "abcdefghijklmno.png";
    QTest::newRow("20 characters") << "/x/abcdefghijklmnop.png"
                                   << "abcdefghijklmnop.p…";
    QTest::newRow("short") << "/x/y/a.png"
                           << "a.png";
  }
  void short_names() {
    QFETCH(QString, path);
    QFETCH(QString, shown);
    QCOMPARE(Chip::short_name(path), shown);
    Chip chip(path, QStringLiteral("dark"));
    QCOMPARE(chip.findChild<QLabel*>(QStringLiteral("chip_name"))->text(), shown);
  }

  // Drags reach the composer the way a real one does: through its window, to
  // the widget under the cursor. Files dropped over the text box become chips
  // exactly as elsewhere on the composer; other drags there are the editor's.
  void drag_and_drop_data() {
    QTest::addColumn<bool>("over_text_box");
    QTest::addColumn<QStringList>("files");  // none: a drag of plain text
    QTest::addColumn<bool>("enter_accepted");
    QTest::addColumn<bool>("drop_accepted");
    QTest::addColumn<QStringList>("attached");
    QTest::addColumn<QString>("typed");
    for (const bool over_box : {false, true}) {
      const char* where = over_box ? " over the text box" : " on the card";
      // Returns the row by reference so the values can be streamed into it. Each name gets the
      // place as a suffix, which keeps row names distinct between the two passes.
      const auto row = [&](const char* name) -> QTestData& { return QTest::addRow("%s%s", name, where); };
      // One image among the files is enough to accept the drag, and the drop then keeps just the
      // images. The extension is matched without regard to case.
      row("image in capitals with a text file")
          << over_box << QStringList{"SHOT.PNG", "notes.txt"} << true << true << QStringList{"SHOT.PNG"} << "";
      // Refused over the text box as well: the editor must not insert the path of a local file as
      // text.
      row("text file only") << over_box << QStringList{"notes.txt"} << false << false << QStringList{} << "";
      row("webp") << over_box << QStringList{"pic.webp"} << true << true << QStringList{"pic.webp"} << "";
      row("every image kind") << over_box << QStringList{"a.bmp", "b.gif", "c.jpg", "d.jpeg", "e.Png"} << true << true
                              << QStringList{"a.bmp", "b.gif", "c.jpg", "d.jpeg", "e.Png"} << "";
    }
    QTest::newRow("remote image on the card")
        << false << QStringList{"https://example.org/x.png"} << false << false << QStringList{} << "";
    // A remote link is no attachment, so over the text box it falls through to the editor, which
    // inserts its address. The same link on the card is refused.
    QTest::newRow("link over the text box") << true << QStringList{"https://example.org/x.png"} << true << true
                                            << QStringList{} << "https://example.org/x.png";
    QTest::newRow("plain text over the text box") << true << QStringList{} << true << true << QStringList{}
                                                  << "dropped words";
  }
  void drag_and_drop() {
    QFETCH(bool, over_text_box);
    QFETCH(QStringList, files);
    QFETCH(bool, enter_accepted);
    QFETCH(bool, drop_accepted);
    QFETCH(QStringList, attached);
    QFETCH(QString, typed);
    Composer c;
    c.resize(520, 160);
    c.show();
    // hasFocus() is true only inside the active window, so the focus checks below depend on this
    // wait.
    QVERIFY(QTest::qWaitForWindowActive(&c));
    // Focus starts away from the text box, so finding it there later means the drop moved it.
    c.btn_send()->setFocus();
    QStringList paths;
    for (const QString& f : files) paths << (f.startsWith(QLatin1String("http")) ? f : dir_.filePath(f));
    // The drag events keep only a pointer to this data, so it is declared before them and outlives
    // them.
    std::unique_ptr<QMimeData> data(urls_of(paths));
    if (files.isEmpty()) data->setText(QStringLiteral("dropped words"));

    QWidget* spot = over_text_box ? c.text_edit()->viewport() : static_cast<QWidget*>(c.card());
    // The card's own margin holds no child; the text box is hit in its middle.
    const QPoint at = spot->mapTo(&c, over_text_box ? spot->rect().center() : QPoint(3, 3));
    // The native window exists only once the widget has been shown. Events sent to it are routed
    // by Qt to the child under the position, as in a real drag.
    QWindow* window = c.windowHandle();
    QDragEnterEvent enter(at, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    // Cleared first, so that an accepted result has to come from a handler.
    enter.setAccepted(false);
    QCoreApplication::sendEvent(window, &enter);
    QCOMPARE(enter.isAccepted(), enter_accepted);

    QDragMoveEvent move(at + QPoint(2, 1), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    move.setAccepted(false);
    QCoreApplication::sendEvent(window, &move);
    QCOMPARE(move.isAccepted(), enter_accepted);  // only a widget that took the entry sees moves

    QDropEvent drop(QPointF(at + QPoint(2, 1)), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    drop.setAccepted(false);
    QCoreApplication::sendEvent(window, &drop);
    QCOMPARE(drop.isAccepted(), drop_accepted);
    QStringList expected;
    for (const QString& f : attached) expected << dir_.filePath(f);
    QCOMPARE(c.attachments(), expected);
    QCOMPARE(c.text_edit()->toPlainText(), typed);
    if (!attached.isEmpty()) QVERIFY(c.text_edit()->hasFocus());
    // Limited to the card, since the editor may take focus itself when it handles a drop of its
    // own.
    if (!over_text_box && attached.isEmpty()) QVERIFY(!c.text_edit()->hasFocus());

    // Any URLs keep the drag alive on the composer; data without them is
    // refused even while moving.
    if (!files.isEmpty()) {
      QDragMoveEvent url_move(QPoint(12, 12), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
      url_move.setAccepted(false);
      // Bypasses the window's routing, so the move arrives even where the entry was refused, as
      // with a lone text file. The cast is needed because event() is public in QObject but
      // protected in QWidget.
      static_cast<QObject*>(&c)->event(&url_move);
      QVERIFY(url_move.isAccepted());
    }
    QMimeData plain;
    plain.setText(QStringLiteral("text"));
    QDragMoveEvent plain_move(QPoint(12, 12), Qt::CopyAction, &plain, Qt::LeftButton, Qt::NoModifier);
    static_cast<QObject*>(&c)->event(&plain_move);
    QVERIFY(!plain_move.isAccepted());
  }

  void height_follows_the_text() {
    Composer c;
    c.resize(500, 200);
    c.show();
    QVERIFY(QTest::qWaitForWindowExposed(&c));
    AutoTextEdit* edit = c.text_edit();
    QCOMPARE(edit->height(), line_height_for(edit, 1));
    QStringList lines;
    for (int n = 1; n <= 10; ++n) {
      lines << QStringLiteral("line %1").arg(n);
      edit->setPlainText(lines.join(QLatin1Char('\n')));
      // The height may settle only after events are processed, so the check retries. Ten lines are
      // expected to be as high as eight.
      QTRY_COMPARE(edit->height(), line_height_for(edit, std::min(n, 8)));
      // All lines show without scrolling up to eight; then the scroll bar takes over.
      QTRY_COMPARE(edit->verticalScrollBar()->isVisible(), n > 8);
    }
    // Shrinks from nine lines to none. The clamp covers both ends: nine lines still measure as
    // eight, and an empty box keeps the height of one.
    while (!lines.isEmpty()) {
      lines.removeLast();
      edit->setPlainText(lines.join(QLatin1Char('\n')));
      QTRY_COMPARE(edit->height(), line_height_for(edit, std::clamp(int(lines.size()), 1, 8)));
    }
    QCOMPARE(edit->height(), line_height_for(edit, 1));

    // A long line wraps and counts as several lines.
    edit->setPlainText(QStringLiteral("word ").repeated(60));
    QTRY_VERIFY(edit->visual_lines() > 2);
    QTRY_COMPARE(edit->height(), line_height_for(edit, std::min(edit->visual_lines(), 8)));
    // Typing grows it too.
    edit->clear();
    QTest::keyClicks(edit, QStringLiteral("one"));
    // Shift is needed here, since plain Enter would submit and leave the text on one line.
    QTest::keyClick(edit, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(edit, QStringLiteral("two"));
    QTRY_COMPARE(edit->height(), line_height_for(edit, 2));
  }
};

// Supplies main(), which creates the application and runs the slots. The moc include has to follow
// the class because its Q_OBJECT sits in a source file, not in a header.
QTEST_MAIN(TestComposer)
#include "test_composer.moc"
