/*
 * Checks how a chat reply is split into text and code segments, and how the widgets for both
 * render, measure and react to input. The first tests feed strings to parse_segments and to
 * GrowingSegments, which has to agree with it at each step of a growing reply. The later ones
 * drive TextSegment, which spreads long Markdown over several MarkdownPiece widgets, and
 * CodeSegment. Several plant a sentinel text straight into an inner widget, so that a needless
 * redraw shows up as its loss. Rendered prose is compared through a reduced reading of its HTML,
 * not through the HTML itself.
 */
#include "modules/chat/reply_segments.h"
#include "modules/look/theme.h"

#include <QAccessible>
#include <QClipboard>
#include <QDesktopServices>
#include <QMenu>
#include <QPointer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextList>
#include <QtTest>

using namespace lumora;

// Set during static initialisation, because the application object that QTEST_MAIN creates picks
// its platform plugin from this variable; assigning it in a test would come too late. The constant
// exists only to have the call run before main.
static const bool offscreen_platform = qputenv("QT_QPA_PLATFORM", "offscreen");

using Segments = QList<Segment>;
// The data tables hold their expected lists by meta-type, which addColumn and QFETCH look up.
Q_DECLARE_METATYPE(Segments)

namespace {

// The fields are filled by position as kind, language and content, so a text segment carries a
// null language.
Segment text(const QString& content) { return {QStringLiteral("text"), QString(), content}; }
Segment code(const QString& lang, const QString& content) { return {QStringLiteral("code"), lang, content}; }

// What a reader sees of rendered HTML: each block's text with its heading
// level, list, code and indentation, and the links in it.
QStringList seen(QString html) {
  // A whole document and a fragment read alike only from their bodies' content.
  if (const qsizetype body = html.indexOf(QLatin1String("<body")); body >= 0) {
    // The body tag may carry attributes, so the content starts after the first '>' that follows
    // it, not at a fixed distance.
    const qsizetype start = html.indexOf(QLatin1Char('>'), body) + 1;
    html = html.mid(start, html.lastIndexOf(QLatin1String("</body>")) - start);
  }
  QTextDocument doc;
  doc.setHtml(html);
  QStringList out;
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
    const QTextBlockFormat f = block.blockFormat();
    // Margins, colours and bold are left out of the reading: a TextSegment sets its own margins
    // and link colour, which a plain conversion lacks, and the two must still compare equal.
    QString line = QStringLiteral("h%1 pre%2 indent%3").arg(f.headingLevel()).arg(f.nonBreakableLines()).arg(f.indent());
    if (const QTextList* list = block.textList()) {
      // The bullet or number is not part of a block's text, so the list's style and depth have to
      // be recorded apart from it.
      line += QStringLiteral(" list%1:%2").arg(list->format().style()).arg(list->format().indent());
    }
    line += QStringLiteral(" | ") + block.text();
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment frag = it.fragment();
      if (frag.charFormat().isAnchor()) line += QStringLiteral(" [%1](%2)").arg(frag.text(), frag.charFormat().anchorHref());
    }
    out.append(line);
  }
  return out;
}

// The same through one conversion of the whole text.
QStringList seen_whole(const QString& md) {
  QTextDocument doc;
  doc.setMarkdown(md, QTextDocument::MarkdownDialectGitHub);
  // Going out to HTML and back in through seen() sends both sides of a comparison through the same
  // import, so its effects cancel out.
  return seen(doc.toHtml());
}

// A long answer with blocks that hold blank lines, a nested list with
// continuations, and reference links whose definitions come last.
QString long_answer() {
  // One repeat is 61 characters, so the 90 repeats below give 5490 and the 60 comment lines
  // another 1020. The code stands in a tilde fence because parse_segments treats only backticks as
  // fences, so code of this kind reaches a TextSegment as prose.
  const QString words = QStringLiteral("Some words about the design of the system, and more of them. ");
  return words.repeated(15) + QStringLiteral("\n\n~~~python\ndef first():\n    return 1\n\n") +
         QStringLiteral("# a comment line\n").repeated(60) + QStringLiteral("\n\ndef second():\n    return 2\n~~~\n\n") +
         words.repeated(10) +
         QStringLiteral("\n\n1. First step\n   - a nested point\n     that goes on\n\n   More about the first step, ") +
         words.repeated(20) + QStringLiteral("\n\n   - another nested point\n2. Second step\n\n") + words.repeated(20) +
         QStringLiteral("\n\nRead [the guide][guide] and the [notes] first.\n\n") + words.repeated(20) +
         QStringLiteral("\n\nAs [the guide][guide] says, read the [notes] again.\n\n") + words.repeated(5) +
         QStringLiteral("\n\n[guide]: https://example.org/guide \"The guide\"\n[notes]: https://example.org/notes\n");
}

}  // namespace

namespace QTest {
// QCOMPARE calls this to print lists that differ; text("a") appears as text[]{a}. The
// specialisation has to stand before the first comparison of two lists, or the general template
// would already be in use.
template <>
char* toString(const Segments& segments) {
  QStringList parts;
  for (const Segment& s : segments) parts << QStringLiteral("%1[%2]{%3}").arg(s.kind, s.language, s.content);
  // QTest releases the returned string with delete[], which is what qstrdup's copy needs. The copy
  // is made before the temporary UTF-8 bytes are destroyed at the end of the statement.
  return qstrdup(parts.join(QStringLiteral(" | ")).toUtf8().constData());
}
}  // namespace QTest

// Takes the place of the system's browser.
class UrlRecorder : public QObject {
  Q_OBJECT

 public:
  QList<QUrl> opened;

 public Q_SLOTS:
  // QDesktopServices finds its handler by name, so this has to remain a slot taking a QUrl, and a
  // rename must also reach the setUrlHandler call.
  void open(const QUrl& url) { opened.append(url); }
};

// QTest runs the private slots as tests; a slot with the suffix _data fills the table for the slot
// of the same name, which then runs once per row.
class TestReplySegments : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The rows fix the grammar: three backticks open a block anywhere, even in mid-line, the rest of
  // that line, trimmed, is the language, and the content runs from the next line to the next three
  // backticks or the end of the input.
  void parse_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<Segments>("expected");
    QTest::newRow("empty") << "" << Segments{};
    QTest::newRow("prose only") << "Hello **world**\n\nmore" << Segments{text("Hello **world**\n\nmore")};
    QTest::newRow("only a fence") << "```" << Segments{code("", "")};
    QTest::newRow("fence and language, no newline") << "``` python " << Segments{code("python", "")};
    QTest::newRow("unclosed block") << "```py\nx" << Segments{code("py", "x")};
    // Only the three backticks are removed at the end, so the newline before them stays in the
    // content; the unclosed row above has none to keep.
    QTest::newRow("closed block keeps the newline") << "```py\nx\n```" << Segments{code("py", "x\n")};
    QTest::newRow("text, block, text") << "a```b\nc```d" << Segments{text("a"), code("b", "c"), text("d")};
    // The rest of a closing fence's line is prose, not a language, and keeps its leading space.
    QTest::newRow("word behind the closing fence")
        << "```sh\nls\n``` done\nnext" << Segments{code("sh", "ls\n"), text(" done\nnext")};
    // Six backticks in a row read as a closing fence followed by an opening one, with no empty
    // text segment between them.
    QTest::newRow("blocks back to back") << "```a\nx\n``````b\ny\n```" << Segments{code("a", "x\n"), code("b", "y\n")};
    QTest::newRow("white space between blocks")
        << "```\nx\n```\n\n```\ny\n```" << Segments{code("", "x\n"), text("\n\n"), code("", "y\n")};
    QTest::newRow("two backticks stay text") << "see ``" << Segments{text("see ``")};
    QTest::newRow("third backtick opens a block") << "see ```" << Segments{text("see "), code("", "")};
    // The first three backticks make the fence and the fourth falls into the language.
    QTest::newRow("four backticks") << "````x\ny" << Segments{code("`x", "y")};
    QTest::newRow("tildes are text") << "~~~py\nx\n~~~" << Segments{text("~~~py\nx\n~~~")};
    // The first newline ends the language line and is dropped; the second is the content.
    QTest::newRow("empty language line") << "```\n\n```" << Segments{code("", "\n")};
    QTest::newRow("non-ASCII") << "é```ü\nß```ñ" << Segments{text("é"), code("ü", "ß"), text("ñ")};
  }
  void parse() {
    QFETCH(QString, input);
    QFETCH(Segments, expected);
    QCOMPARE(parse_segments(input), expected);
  }

  // One reply as it streams in: every prefix parses into a sensible list.
  void streaming_prefixes_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<Segments>("expected");
    // 0         1          2           3
    // 0123456789 0123456 789012345 6789012345
    // "Intro:\n```cpp\nint x;\n```\nDone."
    QTest::newRow("prose") << 6 << Segments{text("Intro:")};
    QTest::newRow("one backtick") << 8 << Segments{text("Intro:\n`")};
    QTest::newRow("fence") << 10 << Segments{text("Intro:\n"), code("", "")};
    QTest::newRow("language arriving") << 12 << Segments{text("Intro:\n"), code("cp", "")};
    QTest::newRow("opening line done") << 14 << Segments{text("Intro:\n"), code("cpp", "")};
    QTest::newRow("code arriving") << 18 << Segments{text("Intro:\n"), code("cpp", "int ")};
    // Two of the three closing backticks still count as code. When the third arrives at length 24
    // the content falls back from "int x;\n``" to "int x;\n", so a growing reply can shorten its
    // last segment.
    QTest::newRow("closing fence half there") << 23 << Segments{text("Intro:\n"), code("cpp", "int x;\n``")};
    QTest::newRow("closed") << 24 << Segments{text("Intro:\n"), code("cpp", "int x;\n")};
    QTest::newRow("text after") << 30 << Segments{text("Intro:\n"), code("cpp", "int x;\n"), text("\nDone.")};
  }
  void streaming_prefixes() {
    QFETCH(int, length);
    QFETCH(Segments, expected);
    const QString reply = QStringLiteral("Intro:\n```cpp\nint x;\n```\nDone.");
    QCOMPARE(parse_segments(reply.left(length)), expected);
  }

  // Fed a reply as it grows, a few characters at a time, the segments always
  // equal a parse of the whole text so far, and the ones before the first it
  // reports as changed are those of the previous step.
  void growing_segments_match_a_whole_parse() {
    // Mixes what can mislead an incremental parser: pairs and single backticks that are not
    // fences, a block that closes on the line after it opens, and tildes just before a real fence.
    const QString reply = QStringLiteral(
        "Intro with ``two ticks`` and `one`:\n```cpp\nint x;\n```\nMiddle text\n```\n```\n"
        "~~~\n```py\nprint()\n```\nTail");
    // Steps of one character stop inside each fence; the larger ones can bring a whole fence, or
    // text on both sides of it, in a single update.
    for (const int step : {1, 2, 5, 13}) {
      GrowingSegments growing;
      QList<Segment> before;
      // The loop runs past the end and left() clamps, so the whole reply is reached for each step
      // size. With a step of 1 the last two passes get the same text, which also tests an update
      // without news.
      for (qsizetype end = 0; end <= reply.size() + step; end += step) {
        const QString prefix = reply.left(end);
        const qsizetype first = growing.update(prefix);
        const QList<Segment> whole = parse_segments(prefix);
        QCOMPARE(growing.segments(), whole);
        // The index may equal the old count, which means that the old segments all stand and new
        // ones, if there are any, follow them.
        QVERIFY(first <= before.size());
        QCOMPARE(whole.mid(0, first), before.mid(0, first));
        before = whole;
      }
    }
    // After a reset nothing of the former reply may be reused: the unrelated text counts as
    // changed from index 0.
    GrowingSegments growing;
    growing.update(reply);
    growing.reset();
    QCOMPARE(growing.update(QStringLiteral("Other text")), 0);
    QCOMPARE(growing.segments(), parse_segments(QStringLiteral("Other text")));
  }

  void text_segment_renders_markdown() {
    TextSegment seg;
    // A new segment already owns one piece before it has text, so first() is valid here.
    MarkdownPiece* piece = seg.pieces().first();
    QVERIFY(piece->hasHeightForWidth());
    QCOMPARE(piece->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    seg.set_markdown(
        QStringLiteral("First **bold** paragraph.\n\nSecond with a [link](https://example.org).\n\n- a\n"));
    const QString html = seg.html();
    QVERIFY(html.contains(QStringLiteral("font-weight:700;\">bold</span>")));
    QVERIFY(html.contains(QStringLiteral("href=\"https://example.org\"")));
    // Only the body's content, with tight paragraphs.
    QVERIFY(!html.contains(QStringLiteral("<body")));
    QVERIFY(!html.contains(QStringLiteral("</body>")));
    QVERIFY(!html.contains(QStringLiteral("<html")));
    QVERIFY(html.contains(QStringLiteral("margin-top:2px; margin-bottom:2px;")));
    QVERIFY(!html.contains(QStringLiteral("margin-top:12px")));
    QVERIFY(!html.contains(QStringLiteral("margin-top:6px")));
    // Links in the theme's accent.
    QVERIFY(html.contains(QStringLiteral("color:%1;").arg(PALETTE_DARK.accent)));
    // Changing the theme has to recolour the links already shown, without another set_markdown
    // call.
    seg.set_theme(QStringLiteral("light"));
    QVERIFY(seg.html().contains(QStringLiteral("color:%1;").arg(PALETTE_LIGHT.accent)));
  }

  void text_segment_skips_unchanged_text() {
    TextSegment seg;
    seg.set_markdown(QStringLiteral("same"));
    // Writes to the piece behind the segment's back. The segment still remembers "same", so the
    // next identical call must return early and leave the sentinel in place.
    seg.pieces().first()->set_markdown(QStringLiteral("sentinel"), Qt::red);
    seg.set_markdown(QStringLiteral("same"));
    QCOMPARE(seg.pieces().first()->plain_text(), QStringLiteral("sentinel"));
    seg.set_markdown(QStringLiteral("other"));
    QVERIFY(seg.html().contains(QStringLiteral("other")));
    // Empty text clears the content but keeps one piece, so the list of pieces does not become
    // empty.
    seg.set_markdown(QString());
    QCOMPARE(seg.raw(), QString());
    QVERIFY(!seg.html().contains(QStringLiteral("other")));
    QCOMPARE(seg.pieces().size(), 1);
  }

  // Where long prose is cut: only before lines that can start nothing but a paragraph.
  void piece_starts_data() {
    QTest::addColumn<QString>("md");
    QTest::addColumn<QList<qsizetype>>("starts");
    const QString para = QStringLiteral("p").repeated(TextSegment::PIECE_CHARS);  // one long paragraph
    // The two newlines after the paragraph belong to the first piece, so the next one starts two
    // characters past the paragraph's end.
    const qsizetype cut = para.size() + 2;
    QTest::newRow("short") << QStringLiteral("a\n\nb") << QList<qsizetype>{0};
    QTest::newRow("paragraph after a long one") << para + "\n\nNext one\n" << QList<qsizetype>{0, cut};
    QTest::newRow("several blank lines") << para + "\n\n\n\nNext one" << QList<qsizetype>{0, cut + 2};
    QTest::newRow("heading") << para + "\n\n## Title\n" << QList<qsizetype>{0, cut};
    QTest::newRow("list item") << para + "\n\n- item\n" << QList<qsizetype>{0};
    QTest::newRow("numbered item") << para + "\n\n12. item\n" << QList<qsizetype>{0};
    QTest::newRow("number that is a paragraph") << para + "\n\n2024 was a year\n" << QList<qsizetype>{0, cut};
    QTest::newRow("quote") << para + "\n\n> quoted\n" << QList<qsizetype>{0};
    QTest::newRow("indented") << para + "\n\n    code\n" << QList<qsizetype>{0};
    QTest::newRow("table") << para + "\n\n| a | b |\n" << QList<qsizetype>{0};
    // Two letters without a newline are too little to settle what the line will become, so the cut
    // waits; four letters are enough in the next row.
    QTest::newRow("next line still arriving") << para + "\n\nNe" << QList<qsizetype>{0};
    QTest::newRow("next line known") << para + "\n\nNext" << QList<qsizetype>{0, cut};
    // The list item forbids a cut before itself. "- item" and its two newlines are 8 characters,
    // which puts the next allowed start at cut + 8.
    QTest::newRow("skips a list, cuts after it") << para + "\n\n- item\n\nAfter the list\n"
                                                 << QList<qsizetype>{0, cut + 8};
    // A is a complete line, so even one character qualifies as a start; B comes only 3 characters
    // later, too few for another piece.
    QTest::newRow("too soon after a cut") << para + "\n\nA\n\nB\n" << QList<qsizetype>{0, cut};
    // Blocks that hold blank lines, and links that need a definition elsewhere.
    QTest::newRow("inside a tilde fence") << "~~~\n" + para + "\n\nstill code\n~~~\n" << QList<qsizetype>{0};
    // Four characters of opening line, then a newline, the closing fence and two more newlines
    // make the 10 added to the paragraph's length.
    QTest::newRow("after a tilde fence") << "~~~\n" + para + "\n~~~\n\nAfter the code\n"
                                         << QList<qsizetype>{0, para.size() + 10};
    QTest::newRow("unclosed tilde fence") << "~~~py\n" + para + "\n\nmore code\n" << QList<qsizetype>{0};
    // The blank line does not end a pre block; cutting there would turn its remainder into
    // ordinary prose.
    QTest::newRow("inside an html block") << "<pre>\n" + para + "\n\nstill pre\n</pre>\n" << QList<qsizetype>{0};
    // Each piece is converted on its own, so a cut before "More text" would part the link from its
    // definition and leave the brackets as plain text.
    QTest::newRow("reference link before its definition")
        << "See [the docs][ref]. " + para + "\n\nMore text\n\n[ref]: https://example.org\n" << QList<qsizetype>{0};
    QTest::newRow("definition before its reference link")
        << "[ref]: https://example.org\n\n" + para + "\n\nSee [the docs][ref].\n" << QList<qsizetype>{0};
    // Link and definition both lie behind the cut, so the first piece needs nothing from the
    // second.
    QTest::newRow("reference link inside one piece")
        << para + "\n\nSee [the docs][ref].\n\n[ref]: https://example.org\n" << QList<qsizetype>{0, cut};
    // An inline link carries its own target and holds back no cut. The sentence before the
    // paragraph has 37 characters, plus two newlines, hence 39.
    QTest::newRow("inline link") << "See [the docs](https://example.org). " + para + "\n\nMore text\n"
                                 << QList<qsizetype>{0, para.size() + 39};
  }
  void piece_starts() {
    QFETCH(QString, md);
    QFETCH(QList<qsizetype>, starts);
    QCOMPARE(TextSegment::piece_starts(md), starts);
  }

  // While a long answer streams, finished pieces keep their widgets and are not redrawn.
  void long_text_streams_into_pieces() {
    TextSegment seg;
    QString md;
    // The twelve paragraphs come to 3062 characters: ten of 255 and two of 256, as the number
    // gains a digit.
    for (int i = 0; i < 12; ++i) {
      md += QStringLiteral("Paragraph %1 with **some** words, ").arg(i) + QStringLiteral("more words ").repeated(20) +
            QStringLiteral("\n\n");
    }
    seg.set_markdown(md);
    const QList<MarkdownPiece*> pieces = seg.pieces();
    QVERIFY(pieces.size() >= 3);
    QString joined;
    for (MarkdownPiece* p : pieces) joined += p->source();
    // The pieces' sources must join up to the exact input, blank lines at the cuts included.
    QCOMPARE(joined, md);
    QVERIFY(seg.html().contains(QStringLiteral("Paragraph 11")));
    pieces.first()->set_markdown(QStringLiteral("sentinel"), Qt::red);
    seg.set_markdown(md + QStringLiteral("A tail that keeps growing"));
    // These are pointers, so equality means the same widgets, not merely the same text; the
    // sentinel below shows that the first was not rendered again either.
    QCOMPARE(seg.pieces().mid(0, pieces.size()), pieces);
    QCOMPARE(pieces.first()->plain_text(), QStringLiteral("sentinel"));
    QVERIFY(seg.pieces().last()->html().contains(QStringLiteral("keeps growing")));
    // Shrinking back to one short paragraph leaves one piece.
    seg.set_markdown(QStringLiteral("short"));
    // Counts child widgets, not list entries, so a piece that has left the list but still exists
    // is noticed; the retry gives the event loop time for deferred deletion.
    QTRY_COMPARE(seg.findChildren<MarkdownPiece*>().size(), 1);
    QCOMPARE(seg.pieces().size(), 1);
  }

  // Streamed in pieces, a long answer reads exactly as one conversion of the
  // whole text at every step: no cut falls inside a block or between a link
  // and its definition.
  void long_answer_streams_as_one_conversion() {
    const QString md = long_answer();
    QVERIFY(md.size() > 3 * TextSegment::PIECE_CHARS);
    TextSegment seg;
    int step = 0;
    for (qsizetype end = 0; end < md.size();) {
      // The increments cycle through 23, 40, 57, 74 and 91, so prefixes end at 23, 63, 120, 194,
      // 285 and so on, at irregular places within blocks. The minimum makes the last pass use the
      // whole text.
      end = std::min(md.size(), end + 23 + (step++ % 5) * 17);
      const QString prefix = md.left(end);
      seg.set_markdown(prefix);
      QCOMPARE(seen(seg.html()), seen_whole(prefix));
    }
    // Two is a modest demand for a text this long, because the stretch from the first reference
    // link to the definitions at the end cannot be divided.
    QVERIFY(seg.pieces().size() >= 2);
    const QStringList whole = seen(seg.html());
    // Each paragraph that names the guide must show it as a resolved link; the filter counts
    // blocks, and there are two.
    QVERIFY(whole.filter(QStringLiteral("[the guide](https://example.org/guide)")).size() == 2);
  }

  // A piece keeps its shaped text while it changes and lets go of it after a
  // pause; it is drawn the same either way.
  void piece_looks_the_same_after_letting_go_of_its_glyphs() {
    TextSegment seg;
    seg.set_fills_width(true);
    seg.resize(260, 200);
    seg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&seg));
    seg.set_markdown(QStringLiteral("Some **bold** words, a [link](https://example.org) and `code`, enough of "
                                    "them to wrap over several lines of a narrow piece.\n\n- and a list item\n"));
    MarkdownPiece* piece = seg.pieces().first();
    QVERIFY(piece->keeps_glyphs());
    // Lets pending layout and painting finish, so that the image taken next shows the final state
    // while the glyphs are still held.
    QCoreApplication::processEvents();
    const QImage kept = piece->grab().toImage();
    QTRY_VERIFY_WITH_TIMEOUT(!piece->keeps_glyphs(), MarkdownPiece::RELEASE_GLYPHS_MS + 3000);
    QCOMPARE(piece->grab().toImage(), kept);
    // Two blank images would be equal as well, so at least one pixel has to differ from the
    // top-left corner.
    const QColor corner = kept.pixelColor(0, 0);
    bool drawn = false;
    for (int y = 0; y < kept.height() && !drawn; ++y) {
      for (int x = 0; x < kept.width() && !drawn; ++x) drawn = kept.pixelColor(x, y) != corner;
    }
    QVERIFY(drawn);
  }

  // Measurements are kept, so they must follow every change that moves them.
  void text_segment_size_follows_changes() {
    TextSegment seg;
    seg.show();
    seg.set_markdown(QStringLiteral("one line"));
    const int one = seg.heightForWidth(300);
    QVERIFY(one > 0);
    const int short_width = seg.sizeHint().width();
    seg.set_markdown(QStringLiteral("word ").repeated(200));
    QVERIFY(seg.heightForWidth(300) > 3 * one);
    QVERIFY(seg.sizeHint().width() > short_width);
    // The preferred width grows with the text only up to 80 average characters, which keeps long
    // prose at a readable line length.
    QVERIFY(seg.sizeHint().width() <= 80 * seg.pieces().first()->fontMetrics().averageCharWidth());
    const int before = seg.heightForWidth(300);
    // Style sheets write the namespace separator as two hyphens. The font changes here without a
    // new text, so a height remembered by text and width alone would be out of date.
    seg.setStyleSheet(QStringLiteral("lumora--MarkdownPiece { font-size: 30px; }"));
    QVERIFY(seg.heightForWidth(300) > before);
    const int bigger = seg.heightForWidth(300);
    seg.pieces().first()->setContentsMargins(0, 20, 0, 20);
    // Margins of 20 above and 20 below must add at least 40 to the height.
    QVERIFY(seg.heightForWidth(300) >= bigger + 40);
  }

  // Answers are read, selected and copied, and their links opened, with the mouse and keys.
  void piece_selects_copies_and_opens_links() {
    TextSegment seg;
    seg.resize(400, 200);
    seg.set_markdown(QStringLiteral("Alpha beta gamma and [the site](https://example.org/x) here."));
    seg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&seg));
    MarkdownPiece* piece = seg.pieces().first();
    // Positions for the mouse only make sense once the layout has given the piece a height.
    QTRY_VERIFY(piece->height() > 0);
    QCOMPARE(piece->plain_text(), QStringLiteral("Alpha beta gamma and the site here."));

    // Read as static text by assistive tools.
    QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(piece);
    QVERIFY(a11y);
    QCOMPARE(a11y->role(), QAccessible::StaticText);
    QCOMPARE(a11y->text(QAccessible::Name), piece->plain_text());

    // Double-click selects a word; Ctrl+C copies it.
    const QFontMetrics fm(piece->font());
    // Half a line height hits the middle of the first line. The x positions are measured from the
    // text in the same way: the width of "Alpha be" lands inside "beta", whatever font is in use.
    const int y = fm.height() / 2;
    QTest::mouseDClick(piece, Qt::LeftButton, {}, QPoint(fm.horizontalAdvance(QStringLiteral("Alpha be")), y));
    QCOMPARE(piece->selected_text(), QStringLiteral("beta"));
    QTest::keyClick(piece, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("beta"));
    // A third click selects the paragraph.
    QTest::mouseClick(piece, Qt::LeftButton, {}, QPoint(fm.horizontalAdvance(QStringLiteral("Alpha be")), y));
    QCOMPARE(piece->selected_text(), piece->plain_text());

    // A drag selects across words; Ctrl+A everything.
    QTest::mousePress(piece, Qt::LeftButton, {}, QPoint(1, y));
    QTest::mouseMove(piece, QPoint(fm.horizontalAdvance(QStringLiteral("Alpha beta gam")), y));
    QTest::mouseRelease(piece, Qt::LeftButton, {}, QPoint(fm.horizontalAdvance(QStringLiteral("Alpha beta gam")), y));
    // Only the beginning is compared, since the character at which the drag ends depends on how
    // the font's widths round.
    QVERIFY(piece->selected_text().startsWith(QStringLiteral("Alpha beta")));
    QTest::keyClick(piece, Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(piece->selected_text(), piece->plain_text());

    // A click on the link opens it; a click on plain text does not.
    UrlRecorder opener;
    // The handler is global to the application, so it has to be removed while opener still exists.
    // That happens before the final comparison, which leaves the function when it fails.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &opener, "open");
    // The link's text is "the site", so the width up to its "s" falls well within it.
    const int link_x = fm.horizontalAdvance(QStringLiteral("Alpha beta gamma and the s"));
    QTest::mouseClick(piece, Qt::LeftButton, {}, QPoint(2, y));
    QVERIFY(opener.opened.isEmpty());
    QTest::mouseClick(piece, Qt::LeftButton, {}, QPoint(link_x, y));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QCOMPARE(opener.opened, QList<QUrl>{QUrl(QStringLiteral("https://example.org/x"))});

    // The menu on a link offers to copy it; the chat may clear the piece while the menu is open.
    auto* doomed = new TextSegment;
    doomed->resize(300, 100);
    doomed->set_markdown(QStringLiteral("[the site](https://example.org/y)"));
    doomed->show();
    QVERIFY(QTest::qWaitForWindowExposed(doomed));
    MarkdownPiece* other = doomed->pieces().first();
    QContextMenuEvent menu_event(QContextMenuEvent::Mouse, QPoint(4, y), other->mapToGlobal(QPoint(4, y)));
    // The call returns with the menu still showing, so the menu must be opened without a nested
    // event loop; otherwise the test would stop here.
    QCoreApplication::sendEvent(other, &menu_event);
    QPointer<QMenu> menu = other->findChild<QMenu*>();
    QVERIFY(menu);
    QTRY_VERIFY(menu->isVisible());
    QStringList entries;
    for (QAction* action : menu->actions()) {
      if (!action->isSeparator()) entries << action->text();
    }
    QCOMPARE(entries, (QStringList{QStringLiteral("&Copy"), QStringLiteral("Copy &Link Location"),
                                   QStringLiteral("Select All")}));
    // The menu is a child of the piece and has to go with it; the QPointer turning null shows that
    // it did.
    delete doomed;
    QVERIFY(!menu);
  }

  // The line count is the number of newlines plus one: "a\nb\n" has an empty last line and counts
  // as 3, and empty content still takes up 1.
  void code_segment_content_and_height_data() {
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("header");
    QTest::addColumn<int>("lines");
    QTest::newRow("empty") << ""
                           << ""
                           << "code" << 1;
    QTest::newRow("one line") << "py"
                              << "print(1)"
                              << "py" << 1;
    QTest::newRow("trailing newline") << "sh"
                                      << "a\nb\n"
                                      << "sh" << 3;
    QTest::newRow("closed single line") << ""
                                        << "x\n"
                                        << "code" << 2;
  }
  void code_segment_content_and_height() {
    QFETCH(QString, lang);
    QFETCH(QString, code);
    QFETCH(QString, header);
    QFETCH(int, lines);
    CodeSegment seg;
    seg.show();
    QCOMPARE(seg.objectName(), QStringLiteral("code_seg"));
    QCOMPARE(seg.lang_label()->text(), QStringLiteral("code"));
    seg.set_content(lang, code);
    QCOMPARE(seg.lang_label()->text(), header);
    QCOMPARE(seg.body()->toPlainText(), code);
    QVERIFY(seg.body()->isReadOnly());
    QCOMPARE(seg.body()->lineWrapMode(), QPlainTextEdit::NoWrap);
    // The height is whole lines plus a fixed 17 pixels; with a line spacing of 15, three lines
    // give 45 + 17 = 62. Minimum and maximum must both equal it, so that a layout can neither
    // stretch nor squeeze the body.
    const int expected = lines * QFontMetrics(seg.body()->font()).lineSpacing() + 16 + 1;
    QCOMPARE(seg.body()->minimumHeight(), expected);
    QCOMPARE(seg.body()->maximumHeight(), expected);
    QCOMPARE(seg.body()->height(), expected);
    // QFontInfo describes the font actually found on the system, so a requested family that falls
    // back to a proportional one fails here.
    QVERIFY(QFontInfo(seg.body()->font()).fixedPitch());
    // Whole lines fit: nothing scrolls vertically.
    QCOMPARE(seg.body()->verticalScrollBar()->maximum(), 0);
  }

  void code_segment_skips_unchanged_content() {
    CodeSegment seg;
    seg.set_content(QStringLiteral("py"), QStringLiteral("x = 1"));
    // Both the body and the label get planted texts, since a repeated call must leave each of them
    // alone.
    seg.body()->setPlainText(QStringLiteral("sentinel"));
    seg.lang_label()->setText(QStringLiteral("label"));
    seg.set_content(QStringLiteral("py"), QStringLiteral("x = 1"));
    QCOMPARE(seg.body()->toPlainText(), QStringLiteral("sentinel"));
    QCOMPARE(seg.lang_label()->text(), QStringLiteral("label"));
    // The same code with another language is still a change and has to refresh the header.
    seg.set_content(QString(), QStringLiteral("x = 1"));
    QCOMPARE(seg.lang_label()->text(), QStringLiteral("code"));
  }

  void code_segment_stays_dark() {
    for (const QString theme : {QStringLiteral("light"), QStringLiteral("dark")}) {
      const QString sheet = CodeSegment::style_sheet(theme);
      // The selector relies on the object name code_seg, and the background must come from the
      // palette of the theme that was asked for.
      QVERIFY(sheet.contains(QStringLiteral("QFrame#code_seg { background-color: %1;").arg(palette(theme).code_bg)));
    }
  }

  void copy_feedback_never_sticks() {
    CodeSegment seg;
    seg.set_content(QStringLiteral("py"), QStringLiteral("print('hi')\n"));
    seg.copy_btn()->click();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("print('hi')\n"));
    QCOMPARE(seg.copy_btn()->text(), QStringLiteral("Copied"));
    // Emptying the clipboard shows that the second click copies again, even though the button
    // still reads "Copied".
    QGuiApplication::clipboard()->clear();
    // Clicks while the feedback is showing. A button that saved its current label to restore it
    // later would save "Copied" and stay that way.
    seg.copy_btn()->click();
    QElapsedTimer since_second;
    since_second.start();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("print('hi')\n"));
    QTRY_COMPARE_WITH_TIMEOUT(seg.copy_btn()->text(), QStringLiteral("Copy"), 3000);
    // Bounds the wait from the second click: the label has to be back within one feedback period,
    // with 100 ms allowed for timers and polling.
    QVERIFY(since_second.elapsed() <= CodeSegment::COPY_FEEDBACK_MS + 100);
  }
};

// The classes with Q_OBJECT are defined in this source file, so the moc output has to be included
// below, after their definitions.
QTEST_MAIN(TestReplySegments)
#include "test_reply_segments.moc"
