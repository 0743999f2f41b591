#pragma once

#include <QBasicTimer>
#include <QClipboard>
#include <QColor>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QList>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

namespace lumora {

// The one code fence form that is recognised.
inline const QString FENCE = QStringLiteral("```");

// One piece of a reply: prose ("text") or a fenced block ("code").
struct Segment {
  QString kind;
  QString language;
  QString content;
  bool operator==(const Segment&) const = default;
};

// Marks a widget that only ever grows or shrinks at its bottom: a new size
// repaints the band between the old and the new bottom edge, widened by
// `edge` pixels for rounded corners, instead of the whole widget.
void repaint_growth_only(QWidget* widget, int edge);

// Shows a widget just added to a visible layout. Showing lays its parents out
// at once, at their present sizes: the widgets beside it would be squeezed to
// make room, and drawn again whole once the frame's own layout pass has given
// everything its new size. Shown with no height it takes nothing from them.
void show_in_place(QWidget* widget);

// Splits Markdown at code fences, in one left-to-right pass. Works on partial
// text while a reply streams: an unclosed block runs to the end of the text.
QList<Segment> parse_segments(const QString& text);

// The segments of a text that only grows at its end, as a streaming reply
// does: each update reads again only from where the last segment starts.
class GrowingSegments {
 public:
  // Brings the segments up to date with text, which must begin with the text
  // of the previous update; returns the index of the first segment that may
  // have changed.
  qsizetype update(const QString& text);
  // Forgets the text, for one that does not continue it.
  void reset();
  const QList<Segment>& segments() const { return segments_; }

 private:
  QList<Segment> segments_;
  qsizetype last_start_ = 0;
};

// One run of a prose segment, drawn as rich text from a document of its own.
// A label would lay its document out about six times for every change (to set
// the text, its options and its width, then twice more to measure a height);
// this one lays it out once, at the width it is shown at, and answers its
// height from that layout. Text can be selected and copied, and links open.
class MarkdownPiece : public QWidget {
  Q_OBJECT

 public:
  explicit MarkdownPiece(QWidget* parent = nullptr);

  // Shows Markdown (GitHub dialect), converted straight into the piece's own
  // document, with its links in the given colour.
  void set_markdown(const QString& md, const QColor& link);
  // The shown document as an HTML fragment: the content of its body.
  QString html() const;
  // Whether the shaped text is kept for drawing, as it is until a pause of
  // RELEASE_GLYPHS_MS after the last change.
  bool keeps_glyphs() const { return glyphs_kept_; }
  static constexpr int RELEASE_GLYPHS_MS = 2000;
  QString plain_text() const { return doc_.toPlainText(); }
  QString selected_text() const;
  void select_all();

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  // The preferred width is the widest source line, at most about 80 characters.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  void set_source(const QString& source) { source_ = source; }
  const QString& source() const { return source_; }
  // A piece that always spans its column prefers the width it already has:
  // layouts then measure its height at that one width, not also at the width
  // of its longest line.
  void set_fills_width(bool fills);

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void timerEvent(QTimerEvent* e) override;

 private:
  // Space above and below a paragraph or list item.
  static constexpr qreal PARAGRAPH_MARGIN = 2;

  // Fills the document, with the chat's spacing and link colour.
  void import_markdown(const QString& md, const QColor& link);
  void release_glyphs();
  void forget_sizes() const;
  // Lays the document out for the given width of the whole widget.
  void lay_out(int width) const;
  int position_at(const QPoint& pos) const;
  QString link_at(const QPoint& pos) const;
  void copy_selection(QClipboard::Mode mode) const;

  QString source_;
  bool fills_width_ = false;
  mutable QTextDocument doc_;
  bool glyphs_kept_ = false;
  QBasicTimer release_timer_;
  QTextCursor selection_;
  bool selecting_ = false;
  // The last double-click, for a third click that selects the paragraph.
  bool double_clicked_ = false;
  ulong double_click_time_ = 0;
  QPoint double_click_at_;
  QString pressed_link_;
  mutable QList<std::pair<int, int>> height_cache_;
  mutable QSize size_hint_;
};

// A prose segment rendered from Markdown (GitHub dialect). A long run is drawn
// as a column of pieces cut at paragraph boundaries, so while a reply streams
// only the last paragraphs are converted and laid out again.
class TextSegment : public QWidget {
  Q_OBJECT

 public:
  // A piece is cut once it holds at least this many characters.
  static constexpr int PIECE_CHARS = 400;

  explicit TextSegment(const QString& theme = QStringLiteral("dark"), QWidget* parent = nullptr);

  // Shows the Markdown text; the same text again does no work.
  void set_markdown(const QString& md);
  const QString& raw() const { return raw_; }
  const QString& theme() const { return theme_; }
  // Links take the theme's accent, so a new theme converts the text again.
  void set_theme(const QString& theme);
  // Whether the text always spans the column (an answer) or is only as wide
  // as its lines (the user's own words).
  void set_fills_width(bool fills);

  // The shown HTML fragments of all pieces, in order.
  QString html() const;
  QList<MarkdownPiece*> pieces() const { return pieces_; }

  // Where a text is cut into pieces, so that each piece converts exactly as it
  // does within the whole text: at least PIECE_CHARS after the previous cut,
  // after a blank line, before a top-level paragraph or heading whose first
  // line cannot still turn into another block, and never between a link and
  // the definition of its target.
  static QList<qsizetype> piece_starts(const QString& md);

 private:
  QColor link_colour() const;

  QString theme_;
  QString raw_;
  bool fills_width_ = false;
  QVBoxLayout* column_ = nullptr;
  QList<MarkdownPiece*> pieces_;
};

// A fenced code block: a header with the language and a Copy button above a
// read-only monospace body sized to its lines.
class CodeSegment : public QFrame {
  Q_OBJECT

 public:
  explicit CodeSegment(QWidget* parent = nullptr);

  // The rules that style code blocks in the given theme, for the sheet of the
  // widget that holds them: one sheet for all blocks is parsed once, a sheet
  // per block once for every block.
  static QString style_sheet(const QString& theme);

  // Shows the language and the code; unchanged parts do no work.
  void set_content(const QString& lang, const QString& code);
  const QString& language() const { return lang_; }
  const QString& code() const { return code_; }
  QLabel* lang_label() const { return lang_label_; }
  QPushButton* copy_btn() const { return copy_btn_; }
  QPlainTextEdit* body() const { return body_; }

  // How long the button reads "Copied" after a click.
  static constexpr int COPY_FEEDBACK_MS = 900;
  // Its rounded corners and border, painted again when it grows.
  static constexpr int CORNER_EDGE = 10;

 private:
  void adjust_height();
  void on_copy();

  QString lang_;
  QString code_;
  QFrame* head_ = nullptr;
  QLabel* lang_label_ = nullptr;
  QPushButton* copy_btn_ = nullptr;
  QPlainTextEdit* body_ = nullptr;
  QFontMetrics metrics_;
};

}  // namespace lumora
