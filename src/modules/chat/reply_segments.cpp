#include "modules/chat/reply_segments.h"

#include "modules/look/theme.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QStyleHints>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <md4c.h>

#include <algorithm>
#include <cmath>
#include <string_view>

namespace lumora {

namespace {

// See repaint_growth_only.
class GrowAtBottom : public QObject {
 public:
  GrowAtBottom(QWidget* widget, int edge) : QObject(widget), edge_(edge) {
    widget->setAttribute(Qt::WA_StaticContents);
    widget->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Resize) return false;
    auto* w = static_cast<QWidget*>(watched);
    const auto* resize = static_cast<QResizeEvent*>(event);
    const QSize old = resize->oldSize();
    const QSize now = resize->size();
    if (!old.isValid() || old.width() != now.width()) {
      w->update();
    } else if (old.height() != now.height()) {
      const int top = std::max(0, std::min(old.height(), now.height()) - edge_);
      w->update(QRect(0, top, now.width(), std::abs(now.height() - old.height()) + edge_));
    }
    return false;
  }

 private:
  int edge_;
};

}  // namespace

void repaint_growth_only(QWidget* widget, int edge) { new GrowAtBottom(widget, edge); }

void show_in_place(QWidget* widget) {
  const int max_height = widget->maximumHeight();
  widget->setMaximumHeight(0);
  widget->show();
  widget->setMaximumHeight(max_height);
}

namespace {

// Parses text from pos, which starts a segment, onto out; last_start ends up
// where the last segment found starts.
void parse_from(const QString& text, qsizetype pos, QList<Segment>& out, qsizetype& last_start) {
  const qsizetype fence_len = FENCE.size();
  while (true) {
    const qsizetype open = text.indexOf(FENCE, pos);
    if (open < 0) {
      if (pos < text.size()) {
        out.append({QStringLiteral("text"), QString(), text.mid(pos)});
        last_start = pos;
      }
      break;
    }
    if (open > pos) out.append({QStringLiteral("text"), QString(), text.mid(pos, open - pos)});
    last_start = open;
    const qsizetype newline = text.indexOf(QLatin1Char('\n'), open + fence_len);
    if (newline < 0) {
      // The opening line has not fully arrived yet.
      out.append({QStringLiteral("code"), text.mid(open + fence_len).trimmed(), QString()});
      break;
    }
    const QString lang = text.mid(open + fence_len, newline - open - fence_len).trimmed();
    const qsizetype close = text.indexOf(FENCE, newline + 1);
    if (close < 0) {
      out.append({QStringLiteral("code"), lang, text.mid(newline + 1)});
      break;
    }
    out.append({QStringLiteral("code"), lang, text.mid(newline + 1, close - newline - 1)});
    pos = close + fence_len;
  }
}

}  // namespace

QList<Segment> parse_segments(const QString& text) {
  QList<Segment> out;
  qsizetype last_start = 0;
  parse_from(text, 0, out, last_start);
  return out;
}

qsizetype GrowingSegments::update(const QString& text) {
  // Only the last segment can still change as text is added after it: a
  // closed block and the text before it stay as they are.
  const qsizetype first_changed = std::max<qsizetype>(0, segments_.size() - 1);
  if (!segments_.isEmpty()) segments_.removeLast();
  parse_from(text, last_start_, segments_, last_start_);
  return first_changed;
}

void GrowingSegments::reset() {
  segments_.clear();
  last_start_ = 0;
}

namespace {

// Read as static text, as a label would be.
class PieceAccessible : public QAccessibleWidget {
 public:
  explicit PieceAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::StaticText) {}
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return static_cast<const MarkdownPiece*>(widget())->plain_text();
    return QAccessibleWidget::text(t);
  }
};

QAccessibleInterface* piece_accessible(const QString& class_name, QObject* object) {
  if (class_name == QLatin1String("lumora::MarkdownPiece") && object && object->isWidgetType()) {
    return new PieceAccessible(static_cast<QWidget*>(object));
  }
  return nullptr;
}

}  // namespace

MarkdownPiece::MarkdownPiece(QWidget* parent) : QWidget(parent) {
  static const bool accessible = (QAccessible::installFactory(piece_accessible), true);
  Q_UNUSED(accessible);
  setSizePolicy(QSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred, QSizePolicy::Label));
  setFocusPolicy(Qt::ClickFocus);
  setCursor(Qt::IBeamCursor);
  setMouseTracking(true);
  doc_.setUndoRedoEnabled(false);
  doc_.setDocumentMargin(0);
  QTextOption option = doc_.defaultTextOption();
  option.setWrapMode(QTextOption::WordWrap);
  doc_.setDefaultTextOption(option);
  doc_.setDefaultFont(font());
  // A streamed piece grows a line at a time; its changed lines are marked by
  // set_markdown, and only the new bottom needs painting besides.
  repaint_growth_only(this, 0);
}

namespace {

// Where each laid-out line lies: its text and its place.
struct LineSpot {
  int start = 0;
  int length = 0;
  QRectF rect;
  // Changes when the words are set in another weight or face.
  qreal natural_width = 0;
  bool operator==(const LineSpot&) const = default;
};

QList<LineSpot> line_spots(const QTextDocument& doc) {
  QList<LineSpot> spots;
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
    const QTextLayout* layout = block.layout();
    if (!layout) continue;
    const QPointF at = layout->position();
    for (int i = 0; i < layout->lineCount(); ++i) {
      const QTextLine line = layout->lineAt(i);
      spots.append({block.position() + line.textStart(), line.textLength(), line.rect().translated(at),
                    line.naturalTextWidth()});
    }
  }
  return spots;
}

}  // namespace

void MarkdownPiece::import_markdown(const QString& md, const QColor& link) {
  doc_.setMarkdown(md, QTextDocument::MarkdownDialectGitHub);
  // Paragraphs and list items come with the converter's own spacing above
  // and below (blocks it leaves without any keep none); chat text wants it
  // tight. Links come in the application palette's link blue, unreadable on
  // the dark bubbles: they take the given colour.
  QList<std::pair<int, int>> links;
  for (QTextBlock block = doc_.begin(); block.isValid(); block = block.next()) {
    QTextBlockFormat format = block.blockFormat();
    if (format.hasProperty(QTextFormat::BlockTopMargin) &&
        (format.topMargin() != PARAGRAPH_MARGIN || format.bottomMargin() != PARAGRAPH_MARGIN)) {
      format.setTopMargin(PARAGRAPH_MARGIN);
      format.setBottomMargin(PARAGRAPH_MARGIN);
      QTextCursor(block).setBlockFormat(format);
    }
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (fragment.charFormat().isAnchor()) links.append({fragment.position(), fragment.length()});
    }
  }
  if (links.isEmpty()) return;
  QTextCharFormat colour;
  colour.setForeground(link);
  QTextCursor cursor(&doc_);
  for (const auto& [position, length] : links) {
    cursor.setPosition(position);
    cursor.setPosition(position + length, QTextCursor::KeepAnchor);
    cursor.mergeCharFormat(colour);
  }
}

QString MarkdownPiece::html() const {
  QString html = doc_.toHtml();
  const qsizetype body_open = html.indexOf(QLatin1String("<body"));
  const qsizetype body_close = html.lastIndexOf(QLatin1String("</body>"));
  if (body_open >= 0) {
    const qsizetype start = html.indexOf(QLatin1Char('>'), body_open);
    if (start >= 0) {
      const qsizetype end = body_close > start ? body_close : html.size();
      html = html.mid(start + 1, end - start - 1);
    }
  }
  return html;
}

void MarkdownPiece::set_markdown(const QString& md, const QColor& link) {
  const bool had_selection = selection_.hasSelection();
  selection_ = QTextCursor();
  selecting_ = false;
  forget_sizes();
  // Laid out once, at the width it will be shown at.
  const bool laid_out = testAttribute(Qt::WA_Resized);
  if (laid_out) lay_out(width());
  const QString old_text = doc_.toPlainText();
  const QList<LineSpot> old_lines = laid_out ? line_spots(doc_) : QList<LineSpot>();
  const int old_height = static_cast<int>(std::ceil(doc_.size().height()));
  // Filled with no page at all, the document is not laid out while it is
  // built; then each block keeps the glyphs it was shaped into, so drawing
  // does not shape the text a second time, and it is laid out once.
  const QSizeF page = doc_.pageSize();
  doc_.setPageSize(QSizeF(0, 0));
  import_markdown(md, link);
  for (QTextBlock block = doc_.begin(); block.isValid(); block = block.next()) block.layout()->setCacheEnabled(true);
  doc_.setPageSize(page);
  glyphs_kept_ = true;
  // The kept glyphs are only worth their memory while the text still changes.
  release_timer_.start(RELEASE_GLYPHS_MS, this);
  updateGeometry();
  // Streamed text mostly grows at its end: the lines before the first changed
  // character that kept their place need no painting.
  int from = 0;
  if (laid_out && !had_selection) {
    const QString text = doc_.toPlainText();
    qsizetype same = 0;
    const qsizetype shorter = std::min(text.size(), old_text.size());
    while (same < shorter && text[same] == old_text[same]) ++same;
    const QList<LineSpot> lines = line_spots(doc_);
    qsizetype i = 0;
    while (i < lines.size() && i < old_lines.size() && lines[i] == old_lines[i] &&
           lines[i].start + lines[i].length < same) {
      ++i;
    }
    if (i > 0) from = static_cast<int>(std::floor(lines[i - 1].rect.bottom())) + contentsMargins().top();
  }
  const int bottom = std::max(old_height, static_cast<int>(std::ceil(doc_.size().height()))) + contentsMargins().top();
  update(QRect(0, from, width(), std::max(height(), bottom) - from));
  if (QAccessible::isActive()) {
    QAccessibleEvent changed(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
  }
}

void MarkdownPiece::release_glyphs() {
  release_timer_.stop();
  if (!glyphs_kept_) return;
  glyphs_kept_ = false;
  for (QTextBlock block = doc_.begin(); block.isValid(); block = block.next()) block.layout()->setCacheEnabled(false);
  // Laid out again at the same width, each block lets go of its glyphs.
  doc_.markContentsDirty(0, doc_.characterCount());
}

void MarkdownPiece::timerEvent(QTimerEvent* e) {
  if (e->timerId() == release_timer_.timerId()) {
    release_glyphs();
    return;
  }
  QWidget::timerEvent(e);
}

void MarkdownPiece::forget_sizes() const {
  height_cache_.clear();
  size_hint_ = QSize();
}

void MarkdownPiece::lay_out(int width) const {
  const QMargins m = contentsMargins();
  const qreal text_width = std::max(0, width - m.left() - m.right());
  if (doc_.textWidth() != text_width) doc_.setTextWidth(text_width);
}

int MarkdownPiece::heightForWidth(int width) const {
  for (const auto& [w, h] : height_cache_) {
    if (w == width) return h;
  }
  lay_out(width);
  const QMargins m = contentsMargins();
  const int h = static_cast<int>(std::ceil(doc_.size().height())) + m.top() + m.bottom();
  if (height_cache_.size() >= 4) height_cache_.removeFirst();
  height_cache_.append({width, h});
  return h;
}

void MarkdownPiece::set_fills_width(bool fills) {
  if (fills == fills_width_) return;
  fills_width_ = fills;
  forget_sizes();
  updateGeometry();
}

QSize MarkdownPiece::sizeHint() const {
  if (fills_width_ && testAttribute(Qt::WA_Resized)) {
    const int height = height_cache_.isEmpty() ? fontMetrics().height() : height_cache_.last().second;
    return QSize(width(), height);
  }
  if (size_hint_.isValid()) return size_hint_;
  const QFontMetrics fm = fontMetrics();
  const int cap = fm.averageCharWidth() * 80;
  int width = 0;
  for (const QString& line : source_.split(QLatin1Char('\n'))) {
    width = std::max(width, fm.horizontalAdvance(line));
    if (width >= cap) break;
  }
  width = std::min(width, cap);
  const QMargins m = contentsMargins();
  width += m.left() + m.right();
  // The height is only a first guess; layouts ask heightForWidth for the real one.
  const int height = height_cache_.isEmpty() ? fm.height() : height_cache_.last().second;
  size_hint_ = QSize(width, height);
  return size_hint_;
}

QSize MarkdownPiece::minimumSizeHint() const { return QSize(0, fontMetrics().height()); }

bool MarkdownPiece::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::FontChange:
    case QEvent::Polish:
      doc_.setDefaultFont(font());
      forget_sizes();
      updateGeometry();
      break;
    case QEvent::StyleChange:
    case QEvent::ContentsRectChange:
    case QEvent::LayoutDirectionChange:
      forget_sizes();
      updateGeometry();
      break;
    default:
      break;
  }
  return QWidget::event(e);
}

void MarkdownPiece::paintEvent(QPaintEvent* e) {
  const QRect cr = contentsRect();
  lay_out(width());
  QPainter painter(this);
  painter.translate(cr.topLeft());
  QAbstractTextDocumentLayout::PaintContext context;
  context.palette = palette();
  context.palette.setColor(QPalette::Text, palette().color(foregroundRole()));
  // Only the lines in the part being painted are drawn.
  context.clip = QRectF(e->rect().translated(-cr.topLeft()));
  painter.setClipRect(context.clip);
  if (selection_.hasSelection()) {
    QAbstractTextDocumentLayout::Selection selected;
    selected.cursor = selection_;
    selected.format.setBackground(palette().brush(QPalette::Highlight));
    selected.format.setForeground(palette().brush(QPalette::HighlightedText));
    context.selections.append(selected);
  }
  doc_.documentLayout()->draw(&painter, context);
}

int MarkdownPiece::position_at(const QPoint& pos) const {
  lay_out(width());
  return doc_.documentLayout()->hitTest(QPointF(pos - contentsRect().topLeft()), Qt::FuzzyHit);
}

QString MarkdownPiece::link_at(const QPoint& pos) const {
  lay_out(width());
  return doc_.documentLayout()->anchorAt(QPointF(pos - contentsRect().topLeft()));
}

QString MarkdownPiece::selected_text() const {
  // Paragraph and line separators become newlines, as when copying from a label.
  QString text = selection_.selectedText();
  text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
  text.replace(QChar::LineSeparator, QLatin1Char('\n'));
  text.replace(QChar::Nbsp, QLatin1Char(' '));
  return text;
}

void MarkdownPiece::select_all() {
  selection_ = QTextCursor(&doc_);
  selection_.select(QTextCursor::Document);
  update();
}

void MarkdownPiece::copy_selection(QClipboard::Mode mode) const {
  if (!selection_.hasSelection()) return;
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard || (mode == QClipboard::Selection && !clipboard->supportsSelection())) return;
  clipboard->setText(selected_text(), mode);
}

void MarkdownPiece::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  const QPoint pos = e->position().toPoint();
  pressed_link_ = link_at(pos);
  const int at = position_at(pos);
  if (at < 0) return;
  // A third click soon after a double-click selects the paragraph.
  if (double_clicked_ &&
      e->timestamp() - double_click_time_ < ulong(QGuiApplication::styleHints()->mouseDoubleClickInterval()) &&
      (pos - double_click_at_).manhattanLength() <= QGuiApplication::styleHints()->startDragDistance()) {
    double_clicked_ = false;
    selection_ = QTextCursor(&doc_);
    selection_.setPosition(at);
    selection_.movePosition(QTextCursor::StartOfBlock);
    selection_.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    selecting_ = false;
    update();
    copy_selection(QClipboard::Selection);
    return;
  }
  if (e->modifiers() & Qt::ShiftModifier && !selection_.isNull()) {
    selection_.setPosition(at, QTextCursor::KeepAnchor);
  } else {
    selection_ = QTextCursor(&doc_);
    selection_.setPosition(at);
  }
  selecting_ = true;
  update();
}

void MarkdownPiece::mouseMoveEvent(QMouseEvent* e) {
  const QPoint pos = e->position().toPoint();
  if (selecting_ && (e->buttons() & Qt::LeftButton)) {
    const int at = position_at(pos);
    if (at >= 0 && at != selection_.position()) {
      selection_.setPosition(at, QTextCursor::KeepAnchor);
      update();
    }
    return;
  }
  setCursor(link_at(pos).isEmpty() ? Qt::IBeamCursor : Qt::PointingHandCursor);
}

void MarkdownPiece::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(e);
  selecting_ = false;
  const QString link = link_at(e->position().toPoint());
  if (!pressed_link_.isEmpty() && link == pressed_link_ && !selection_.hasSelection()) {
    QDesktopServices::openUrl(QUrl(link));
  }
  pressed_link_.clear();
  copy_selection(QClipboard::Selection);
}

void MarkdownPiece::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mouseDoubleClickEvent(e);
  const int at = position_at(e->position().toPoint());
  if (at < 0) return;
  selection_ = QTextCursor(&doc_);
  selection_.setPosition(at);
  selection_.select(QTextCursor::WordUnderCursor);
  selecting_ = false;
  // Event times, not the wall clock: they are what the double-click itself was judged by.
  double_clicked_ = true;
  double_click_time_ = e->timestamp();
  double_click_at_ = e->position().toPoint();
  update();
  copy_selection(QClipboard::Selection);
}

void MarkdownPiece::keyPressEvent(QKeyEvent* e) {
  if (e == QKeySequence::Copy) {
    copy_selection(QClipboard::Clipboard);
    return;
  }
  if (e == QKeySequence::SelectAll) {
    select_all();
    return;
  }
  QWidget::keyPressEvent(e);
}

void MarkdownPiece::contextMenuEvent(QContextMenuEvent* e) {
  // Not run in a loop of its own: the chat may clear this piece while the menu is open.
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QAction* copy = menu->addAction(QStringLiteral("&Copy"), this, [this] { copy_selection(QClipboard::Clipboard); });
  copy->setEnabled(selection_.hasSelection());
  const QString link = link_at(e->pos());
  if (!link.isEmpty()) {
    menu->addAction(QStringLiteral("Copy &Link Location"), this, [link] {
      if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(link);
    });
  }
  menu->addSeparator();
  menu->addAction(QStringLiteral("Select All"), this, &MarkdownPiece::select_all);
  menu->popup(e->globalPos());
}

TextSegment::TextSegment(const QString& theme, QWidget* parent) : QWidget(parent), theme_(theme) {
  // Draws nothing itself: growing need not repaint the pieces above the last.
  setAttribute(Qt::WA_StaticContents);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  auto* first = new MarkdownPiece(this);
  column_->addWidget(first);
  pieces_.append(first);
}

namespace {

// The top-level blocks of a Markdown text as the converter's own parser sees
// them: where each one's text lies, and how far it reaches through links whose
// targets are written elsewhere (reference definitions).
struct BlockScan {
  struct Block {
    MD_BLOCKTYPE type;
    qsizetype first = -1;  // the block's first byte of text
    qsizetype low = -1;    // the lowest and highest byte it depends on
    qsizetype high = -1;
  };

  const char* text = nullptr;
  qsizetype size = 0;
  int depth = 0;
  QList<Block> blocks;
  // A link target the parser had to rewrite, so where it came from is unknown.
  bool unplaced_target = false;

  void reach(const char* p, MD_SIZE n, bool own) {
    if (blocks.isEmpty() || depth < 2) return;
    const qsizetype at = p - text;
    if (p < text || at > size) {
      if (!own && n > 0) unplaced_target = true;
      return;
    }
    Block& b = blocks.last();
    if (own && (b.first < 0 || at < b.first)) b.first = at;
    b.low = b.low < 0 ? at : std::min(b.low, at);
    b.high = std::max(b.high, at + static_cast<qsizetype>(n));
  }

  static int enter_block(MD_BLOCKTYPE type, void*, void* user) {
    auto* scan = static_cast<BlockScan*>(user);
    if (scan->depth == 1) scan->blocks.append(Block{type});
    ++scan->depth;
    return 0;
  }
  static int leave_block(MD_BLOCKTYPE, void*, void* user) {
    --static_cast<BlockScan*>(user)->depth;
    return 0;
  }
  static int enter_span(MD_SPANTYPE type, void* detail, void* user) {
    auto* scan = static_cast<BlockScan*>(user);
    if (type == MD_SPAN_A) {
      const auto* a = static_cast<const MD_SPAN_A_DETAIL*>(detail);
      scan->reach(a->href.text, a->href.size, false);
      scan->reach(a->title.text, a->title.size, false);
    } else if (type == MD_SPAN_IMG) {
      const auto* img = static_cast<const MD_SPAN_IMG_DETAIL*>(detail);
      scan->reach(img->src.text, img->src.size, false);
      scan->reach(img->title.text, img->title.size, false);
    }
    return 0;
  }
  static int leave_span(MD_SPANTYPE, void*, void*) { return 0; }
  static int on_text(MD_TEXTTYPE, const MD_CHAR* p, MD_SIZE n, void* user) {
    static_cast<BlockScan*>(user)->reach(p, n, true);
    return 0;
  }
};

bool blank_line(QByteArrayView line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// A line whose block could still turn into something else when the next line
// arrives (a list, a quote, a table, an HTML block, a definition), or that
// belongs to an indented block.
bool could_change(QByteArrayView line) {
  if (line.isEmpty()) return true;
  const char c = line.front();
  if (c == ' ' || c == '\t' || std::string_view("-*+>|<[").find(c) != std::string_view::npos) return true;
  qsizetype k = 0;
  while (k < line.size() && line[k] >= '0' && line[k] <= '9') ++k;
  return k > 0 && k < line.size() && (line[k] == '.' || line[k] == ')');
}

}  // namespace

QList<qsizetype> TextSegment::piece_starts(const QString& md) {
  QList<qsizetype> starts{0};
  if (md.size() <= PIECE_CHARS) return starts;

  const QByteArray utf8 = md.toUtf8();
  BlockScan scan;
  scan.text = utf8.constData();
  scan.size = utf8.size();
  MD_PARSER parser{};
  // The same parser and dialect as the conversion itself.
  parser.flags = static_cast<unsigned>(QTextDocument::MarkdownDialectGitHub);
  parser.enter_block = &BlockScan::enter_block;
  parser.leave_block = &BlockScan::leave_block;
  parser.enter_span = &BlockScan::enter_span;
  parser.leave_span = &BlockScan::leave_span;
  parser.text = &BlockScan::on_text;
  if (md_parse(utf8.constData(), static_cast<MD_SIZE>(utf8.size()), &parser, &scan) != 0) return starts;
  // Without a definition ("[label]: target") every link's target is written
  // where the link is; with one, a rewritten target could come from anywhere.
  if (scan.unplaced_target && utf8.contains("]:")) return starts;

  // Cut before a paragraph or heading that follows a blank line, once no block
  // before it depends on text after it and none after it on text before it.
  const QList<BlockScan::Block>& blocks = scan.blocks;
  QList<qsizetype> reach_before(blocks.size() + 1, -1);
  for (qsizetype i = 0; i < blocks.size(); ++i) reach_before[i + 1] = std::max(reach_before[i], blocks[i].high);
  QList<qsizetype> reach_after(blocks.size() + 1, utf8.size());
  for (qsizetype i = blocks.size() - 1; i >= 0; --i) {
    reach_after[i] = blocks[i].low < 0 ? reach_after[i + 1] : std::min(reach_after[i + 1], blocks[i].low);
  }
  QList<qsizetype> cuts;  // in bytes
  for (qsizetype i = 1; i < blocks.size(); ++i) {
    const BlockScan::Block& b = blocks[i];
    if ((b.type != MD_BLOCK_P && b.type != MD_BLOCK_H) || b.first < 0) continue;
    const qsizetype line_start = utf8.lastIndexOf('\n', b.first) + 1;
    if (line_start < 2) continue;
    const qsizetype prev_start = utf8.lastIndexOf('\n', line_start - 2) + 1;
    if (!blank_line(QByteArrayView(utf8).sliced(prev_start, line_start - 1 - prev_start))) continue;
    const qsizetype line_end = utf8.indexOf('\n', line_start);
    const QByteArrayView line =
        QByteArrayView(utf8).sliced(line_start, (line_end < 0 ? utf8.size() : line_end) - line_start);
    // Too little of the last line to tell what it starts: decide later.
    if (line_end < 0 && line.size() < 4) continue;
    if (could_change(line)) continue;
    if (reach_before[i] >= line_start || reach_after[i] < line_start) continue;
    cuts.append(line_start);
  }

  // Byte offsets to character positions, in one pass.
  qsizetype bytes = 0;
  qsizetype pos = 0;
  for (const qsizetype cut : cuts) {
    while (bytes < cut && pos < md.size()) {
      const char16_t u = md[pos].unicode();
      if (QChar::isHighSurrogate(u) && pos + 1 < md.size() && QChar::isLowSurrogate(md[pos + 1].unicode())) {
        bytes += 4;
        pos += 2;
      } else {
        bytes += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        ++pos;
      }
    }
    if (pos - starts.last() >= PIECE_CHARS) starts.append(pos);
  }
  return starts;
}

void TextSegment::set_markdown(const QString& md) {
  if (md == raw_) return;
  raw_ = md;
  const QList<qsizetype> starts = piece_starts(md);
  for (qsizetype i = 0; i < starts.size(); ++i) {
    const qsizetype end = i + 1 < starts.size() ? starts[i + 1] : md.size();
    const QString source = md.mid(starts[i], end - starts[i]);
    if (i == pieces_.size()) {
      auto* piece = new MarkdownPiece(this);
      piece->set_fills_width(fills_width_);
      column_->addWidget(piece);
      pieces_.append(piece);
      // Now, rather than by the layout's own posted call after this frame was
      // drawn, which would lay the whole column out and paint it again.
      if (isVisible()) show_in_place(piece);
    } else if (pieces_[i]->source() == source && !source.isEmpty()) {
      continue;
    }
    pieces_[i]->set_source(source);
    pieces_[i]->set_markdown(source, link_colour());
  }
  while (pieces_.size() > std::max<qsizetype>(1, starts.size())) {
    MarkdownPiece* gone = pieces_.takeLast();
    column_->removeWidget(gone);
    gone->hide();
    gone->deleteLater();
  }
}

void TextSegment::set_fills_width(bool fills) {
  fills_width_ = fills;
  for (MarkdownPiece* piece : pieces_) piece->set_fills_width(fills);
}

void TextSegment::set_theme(const QString& theme) {
  if (theme == theme_) return;
  theme_ = theme;
  for (MarkdownPiece* piece : pieces_) {
    if (!piece->source().isEmpty()) piece->set_markdown(piece->source(), link_colour());
  }
}

QString TextSegment::html() const {
  QString out;
  for (const MarkdownPiece* piece : pieces_) out += piece->html();
  return out;
}

QColor TextSegment::link_colour() const { return QColor(lumora::palette(theme_).accent); }

namespace {

QFont code_font() {
  QFont mono(QStringLiteral("Consolas"));
  mono.setStyleHint(QFont::Monospace);
  mono.setPointSize(11);
  return mono;
}

// The sheet names the preferred face and then the platform's fixed-pitch one,
// as the style hint of the block's own font would find it; naming both keeps
// the font configuration from being asked until a code block is first drawn.
QString code_families() {
  return QStringLiteral("\"%1\", \"%2\"")
      .arg(code_font().family(), QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
}

}  // namespace

QString CodeSegment::style_sheet(const QString& theme) {
  // Code keeps its dark look in the light theme too.
  return QStringLiteral(
             "QFrame#code_seg { background-color: %1; border: 1px solid rgba(255,255,255,0.06); border-radius: 8px; }\n"
             "QFrame#code_head { background: rgba(255,255,255,0.04); border: none; "
             "border-top-left-radius: 8px; border-top-right-radius: 8px; }\n"
             "QLabel#code_lang { color: #9aa3b8; font-size: 11px; }\n"
             "QPushButton#code_copy { background: transparent; color: #cdd2dc; "
             "border: 1px solid rgba(255,255,255,0.12); border-radius: 6px; padding: 2px 8px; font-size: 11px; }\n"
             "QPushButton#code_copy:hover { background: rgba(255,255,255,0.06); color: #ffffff; }\n"
             "QPushButton#code_copy:focus { border-color: #88c0d0; }\n"
             "QPlainTextEdit#code_body { background: transparent; color: #e5e9f0; border: none; padding: 8px 10px; "
             "font-family: %2; font-size: 11pt; }\n")
      .arg(lumora::palette(theme).code_bg, code_families());
}

CodeSegment::CodeSegment(QWidget* parent) : QFrame(parent), metrics_(code_font()) {
  setObjectName(QStringLiteral("code_seg"));
  setAttribute(Qt::WA_StyledBackground, true);
  // A streaming block grows by a line at a time: only its bottom is painted again.
  repaint_growth_only(this, CORNER_EDGE);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  head_ = new QFrame(this);
  head_->setObjectName(QStringLiteral("code_head"));
  auto* head_layout = new QHBoxLayout(head_);
  head_layout->setContentsMargins(10, 6, 6, 6);
  head_layout->setSpacing(8);
  lang_label_ = new QLabel(QStringLiteral("code"), head_);
  lang_label_->setObjectName(QStringLiteral("code_lang"));
  copy_btn_ = new QPushButton(QStringLiteral("Copy"), head_);
  copy_btn_->setObjectName(QStringLiteral("code_copy"));
  copy_btn_->setCursor(Qt::PointingHandCursor);
  connect(copy_btn_, &QPushButton::clicked, this, &CodeSegment::on_copy);
  head_layout->addWidget(lang_label_);
  head_layout->addStretch();
  head_layout->addWidget(copy_btn_);
  layout->addWidget(head_);

  body_ = new QPlainTextEdit(this);
  body_->setObjectName(QStringLiteral("code_body"));
  body_->setReadOnly(true);
  body_->setFrameShape(QFrame::NoFrame);
  body_->setTabChangesFocus(true);
  body_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  body_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  body_->setLineWrapMode(QPlainTextEdit::NoWrap);
  body_->setAttribute(Qt::WA_StaticContents);
  body_->viewport()->setAttribute(Qt::WA_StaticContents);
  // The 16 px of padding are all the room the lines get besides themselves.
  body_->document()->setDocumentMargin(0);
  // Streamed lines are appended; nobody undoes them.
  body_->document()->setUndoRedoEnabled(false);
  body_->setFont(code_font());
  body_->setAccessibleName(lang_label_->text());
  layout->addWidget(body_);
  adjust_height();
}

void CodeSegment::set_content(const QString& lang, const QString& code) {
  if (lang != lang_) {
    lang_ = lang;
    lang_label_->setText(lang.isEmpty() ? QStringLiteral("code") : lang);
    // The header's label names the body, as a label beside a field would.
    body_->setAccessibleName(lang_label_->text());
  }
  if (code != code_) {
    if (!code_.isEmpty() && code.startsWith(code_)) {
      // A streaming block only grows: lay out the new lines, not the whole block again.
      QTextCursor end(body_->document());
      end.movePosition(QTextCursor::End);
      end.insertText(code.mid(code_.size()));
    } else {
      body_->setPlainText(code);
    }
    code_ = code;
    adjust_height();
  }
}

void CodeSegment::adjust_height() {
  const int line = metrics_.lineSpacing();
  const int lines = static_cast<int>(std::max<qsizetype>(1, code_.count(QLatin1Char('\n')) + 1));
  // 16 px of padding, and one pixel more: the editor counts a line as cut off
  // unless a pixel is left below it, and would then scroll the block by a line
  // on the wheel instead of handing the wheel to the chat.
  const int h = lines * line + 16 + 1;
  body_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  body_->setMinimumHeight(h);
  body_->setMaximumHeight(h);
}

void CodeSegment::on_copy() {
  if (QClipboard* cb = QGuiApplication::clipboard()) cb->setText(code_);
  copy_btn_->setText(QStringLiteral("Copied"));
  QTimer::singleShot(COPY_FEEDBACK_MS, this, [this] { copy_btn_->setText(QStringLiteral("Copy")); });
}

}  // namespace lumora
