#include "modules/chat/reply_segments.h"

#include "modules/look/theme.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace lumora {

QList<Segment> parse_segments(const QString& text) {
  QList<Segment> out;
  const qsizetype fence_len = FENCE.size();
  qsizetype pos = 0;
  while (true) {
    const qsizetype open = text.indexOf(FENCE, pos);
    if (open < 0) {
      if (pos < text.size()) out.append({QStringLiteral("text"), QString(), text.mid(pos)});
      break;
    }
    if (open > pos) out.append({QStringLiteral("text"), QString(), text.mid(pos, open - pos)});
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
  return out;
}

MarkdownPiece::MarkdownPiece(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::RichText);
  setWordWrap(true);
  setOpenExternalLinks(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void MarkdownPiece::set_html(const QString& html) {
  forget_sizes();
  setText(html);
}

void MarkdownPiece::forget_sizes() const {
  height_cache_.clear();
  size_hint_ = QSize();
}

int MarkdownPiece::heightForWidth(int width) const {
  for (const auto& [w, h] : height_cache_) {
    if (w == width) return h;
  }
  const int h = QLabel::heightForWidth(width);
  if (height_cache_.size() >= 4) height_cache_.removeFirst();
  height_cache_.append({width, h});
  return h;
}

QSize MarkdownPiece::sizeHint() const {
  if (size_hint_.isValid()) return size_hint_;
  // Preferred width: the widest source line, at most about 80 characters, as
  // QLabel prefers for wrapped text.
  const QFontMetrics fm = fontMetrics();
  const int cap = fm.averageCharWidth() * 80;
  int width = 0;
  for (const QString& line : source_.split(QLatin1Char('\n'))) {
    width = std::max(width, fm.horizontalAdvance(line));
    if (width >= cap) break;
  }
  width = std::min(width, cap);
  const QMargins m = contentsMargins();
  width += m.left() + m.right() + 2 * std::max(0, indent()) + 2 * margin();
  // The height is only a first guess; layouts ask heightForWidth for the real one.
  const int height = height_cache_.isEmpty() ? fm.height() : height_cache_.last().second;
  size_hint_ = QSize(width, height);
  return size_hint_;
}

QSize MarkdownPiece::minimumSizeHint() const { return QSize(0, fontMetrics().height()); }

bool MarkdownPiece::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::FontChange:
    case QEvent::StyleChange:
    case QEvent::Polish:
    case QEvent::ContentsRectChange:
    case QEvent::LayoutDirectionChange:
      forget_sizes();
      break;
    default:
      break;
  }
  return QLabel::event(e);
}

TextSegment::TextSegment(const QString& theme, QWidget* parent) : QWidget(parent), theme_(theme) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  auto* first = new MarkdownPiece(this);
  column_->addWidget(first);
  pieces_.append(first);
}

QList<qsizetype> TextSegment::piece_starts(const QString& md) {
  QList<qsizetype> starts{0};
  qsizetype from = PIECE_CHARS;
  while (from < md.size()) {
    const qsizetype blank = md.indexOf(QLatin1String("\n\n"), from - 1);
    if (blank < 0) break;
    qsizetype start = blank;
    while (start < md.size() && md[start] == QLatin1Char('\n')) ++start;
    const qsizetype line_end = md.indexOf(QLatin1Char('\n'), start);
    const QStringView line = QStringView(md).mid(start, line_end < 0 ? md.size() - start : line_end - start);
    // Too little of the next line to tell what it starts: decide later.
    if (line_end < 0 && line.size() < 4) break;
    bool plain = !line.isEmpty();
    if (plain) {
      const QChar c = line[0];
      if (c.isSpace() || QStringView(u"-*+>|<[").contains(c)) plain = false;
      if (c.isDigit()) {
        qsizetype k = 0;
        while (k < line.size() && line[k].isDigit()) ++k;
        if (k < line.size() && (line[k] == QLatin1Char('.') || line[k] == QLatin1Char(')'))) plain = false;
      }
    }
    if (plain) {
      starts.append(start);
      from = start + PIECE_CHARS;
    } else {
      from = start + 1;
    }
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
      column_->addWidget(piece);
      pieces_.append(piece);
    } else if (pieces_[i]->source() == source && !source.isEmpty()) {
      continue;
    }
    pieces_[i]->set_source(source);
    pieces_[i]->set_html(convert(source));
  }
  while (pieces_.size() > std::max<qsizetype>(1, starts.size())) {
    MarkdownPiece* gone = pieces_.takeLast();
    column_->removeWidget(gone);
    gone->hide();
    gone->deleteLater();
  }
}

void TextSegment::set_theme(const QString& theme) {
  if (theme == theme_) return;
  theme_ = theme;
  for (MarkdownPiece* piece : pieces_) {
    if (!piece->source().isEmpty()) piece->set_html(convert(piece->source()));
  }
}

QString TextSegment::html() const {
  QString out;
  for (const MarkdownPiece* piece : pieces_) out += piece->text();
  return out;
}

QString TextSegment::convert(const QString& md) {
  doc_.setMarkdown(md, QTextDocument::MarkdownDialectGitHub);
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
  // Paragraphs and list items come out with 12 px (6 px in newer Qt) above and
  // below; chat text wants them tight.
  for (const char* side : {"margin-top:", "margin-bottom:"}) {
    for (const char* wide : {"12px", "6px"}) {
      html.replace(QLatin1String(side) + QLatin1String(wide), QLatin1String(side) + QLatin1String("2px"));
    }
  }
  // Links are written in the application palette's link blue, unreadable on the
  // dark bubbles; they take the theme's accent instead.
  const QString link_blue = QStringLiteral("color:%1;").arg(QGuiApplication::palette().link().color().name());
  html.replace(link_blue, QStringLiteral("color:%1;").arg(lumora::palette(theme_).accent));
  return html;
}

CodeSegment::CodeSegment(const QString& theme, QWidget* parent) : QFrame(parent), theme_(theme), metrics_(QFont()) {
  setObjectName(QStringLiteral("code_seg"));
  setAttribute(Qt::WA_StyledBackground, true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  head_ = new QFrame(this);
  head_->setObjectName(QStringLiteral("code_head"));
  auto* head_layout = new QHBoxLayout(head_);
  head_layout->setContentsMargins(10, 6, 6, 6);
  head_layout->setSpacing(8);
  lang_label_ = new QLabel(QStringLiteral("code"), head_);
  lang_label_->setStyleSheet(QStringLiteral("color: #9aa3b8; font-size: 11px;"));
  copy_btn_ = new QPushButton(QStringLiteral("Copy"), head_);
  copy_btn_->setCursor(Qt::PointingHandCursor);
  copy_btn_->setStyleSheet(
      QStringLiteral("QPushButton { background: transparent; color: #cdd2dc; border: 1px solid rgba(255,255,255,0.12); "
                     "border-radius: 6px; padding: 2px 8px; font-size: 11px; } "
                     "QPushButton:hover { background: rgba(255,255,255,0.06); color: #ffffff; }"));
  connect(copy_btn_, &QPushButton::clicked, this, &CodeSegment::on_copy);
  head_layout->addWidget(lang_label_);
  head_layout->addStretch();
  head_layout->addWidget(copy_btn_);
  layout->addWidget(head_);

  body_ = new QPlainTextEdit(this);
  body_->setReadOnly(true);
  body_->setFrameShape(QFrame::NoFrame);
  body_->setTabChangesFocus(true);
  body_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  body_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  body_->setLineWrapMode(QPlainTextEdit::NoWrap);
  // The 16 px of padding are all the room the lines get besides themselves.
  body_->document()->setDocumentMargin(0);
  QFont mono(QStringLiteral("Consolas"));
  mono.setStyleHint(QFont::Monospace);
  mono.setPointSize(11);
  body_->setFont(mono);
  body_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; color: #e5e9f0; border: none; "
                                      "padding: 8px 10px; font-family: \"%1\"; font-size: 11pt; }")
                           .arg(QFontInfo(mono).family()));
  metrics_ = QFontMetrics(mono);
  layout->addWidget(body_);
  restyle();
  adjust_height();
}

void CodeSegment::set_content(const QString& lang, const QString& code) {
  if (lang != lang_) {
    lang_ = lang;
    lang_label_->setText(lang.isEmpty() ? QStringLiteral("code") : lang);
  }
  if (code != code_) {
    code_ = code;
    body_->setPlainText(code);
    adjust_height();
  }
}

void CodeSegment::restyle() {
  const Palette& p = lumora::palette(theme_);
  setStyleSheet(QStringLiteral("QFrame#code_seg { background-color: %1; border: 1px solid rgba(255,255,255,0.06); "
                               "border-radius: 8px; } "
                               "QFrame#code_head { background: rgba(255,255,255,0.04); border: none; "
                               "border-top-left-radius: 8px; border-top-right-radius: 8px; }")
                    .arg(p.code_bg));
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
