#include "modules/chat/chat_view.h"

#include "modules/core/logging.h"
#include "modules/look/accessibility.h"
#include "modules/look/icons.h"
#include "modules/look/theme.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QResizeEvent>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QStyleOptionToolButton>
#include <QStylePainter>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

namespace lumora {

namespace {

const Log LOG{"modules.chat_view"};

// Segments are made in the widget that lays them out: moved there from
// elsewhere, a widget is styled all over again.
QWidget* segments_holder(const Bubble& b) { return b.segments_layout->parentWidget(); }

// Styled, measured and shown, where the holder clips it away, ready to be
// filled and laid out. Showing a widget lays out every layout above it there
// and then, and shows all it holds: an answer that takes this spare for its
// first words only has it moved into place by its own layout. Its text takes
// no keyboard focus from Tab, out of sight or not.
TextSegment* spare_text_segment(const QString& theme, QWidget* holder, int width) {
  auto* spare = new TextSegment(theme, holder);
  spare->set_fills_width(true);
  spare->ensurePolished();
  // Measured once now, at the width it will be shown at, its text layout and
  // the font's measures are made here instead of while the first words wait,
  // and those words are laid out once, not at a stale width and then again.
  width = std::max(width, 1);
  spare->resize(width, std::max(spare->heightForWidth(width), 0));
  spare->sizeHint();
  spare->move(0, -spare->height() - 1);
  spare->show();
  return spare;
}

// Hidden: shown out of sight, its copy button could take the keyboard focus.
CodeSegment* spare_code_segment(QWidget* holder) {
  auto* spare = new CodeSegment(holder);
  spare->hide();
  // Lays out a line and measures with the fixed-pitch font, so that neither
  // is first done while a frame waits.
  spare->set_content(QStringLiteral("text"), QStringLiteral(" "));
  spare->ensurePolished();
  spare->body()->fontMetrics().horizontalAdvance(QLatin1Char('x'));
  return spare;
}

const QString THINKING_FRAMES[] = {
    QStringLiteral("·   "),
    QStringLiteral("· · "),
    QStringLiteral("· · ·"),
    QStringLiteral(" · ·"),
};

QString kind_of(const QString& sender) {
  const QString s = sender.toLower();
  if (s == QLatin1String("you") || s == QLatin1String("user") || s == QLatin1String("me")) {
    return QStringLiteral("user");
  }
  if (s == QLatin1String("error")) return QStringLiteral("error");
  return QStringLiteral("ai");
}

QString action_icon_name(const QString& key) {
  if (key == QLatin1String("copy")) return QStringLiteral("copy");
  if (key == QLatin1String("regenerate")) return QStringLiteral("refresh");
  if (key == QLatin1String("edit")) return QStringLiteral("edit");
  return QStringLiteral("x");
}

// The one colour that, copied over any pixel of an image of `format`, leaves
// what `fill` painted over `backdrop` would: none when no colour does, or the
// format is not one of 32 bits a pixel.
std::optional<QColor> solid_over(const QColor& backdrop, const QColor& fill, QImage::Format format) {
  QImage probe(1, 1, format);
  if (probe.isNull() || probe.depth() != 32) return std::nullopt;
  const auto pixel = [&probe] { return *reinterpret_cast<const quint32*>(probe.constScanLine(0)); };
  {
    QPainter p(&probe);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(QRect(0, 0, 1, 1), backdrop);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.fillRect(QRect(0, 0, 1, 1), fill);
  }
  const quint32 wanted = pixel();
  const QRgb stored = probe.pixel(0, 0);
  for (const QColor& candidate :
       {QColor::fromRgba(stored), QColor::fromRgba64(qUnpremultiply(QRgba64::fromArgb32(wanted)))}) {
    QPainter p(&probe);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(QRect(0, 0, 1, 1), candidate);
    p.end();
    if (pixel() == wanted) return candidate;
  }
  return std::nullopt;
}

// A handful of values kept by a key that is only compared for equality; the
// oldest goes when a new one would make one too many. A reference it gives
// holds until the next get().
template <typename Key, typename Value, std::size_t CAPACITY>
class FewKept {
 public:
  template <typename Make>
  Value& get(const Key& key, Make make) {
    for (auto& [seen, value] : kept_) {
      if (seen == key) return value;
    }
    if (kept_.size() >= CAPACITY) kept_.erase(kept_.begin());
    kept_.emplace_back(key, make());
    return kept_.back().second;
  }
  void clear() { kept_.clear(); }

 private:
  std::vector<std::pair<Key, Value>> kept_;
};

// A bubble's one-line labels: its sender and the thinking dots. The chat's
// sheet gives them no frame, no background and no rule that changes with
// their state, so only their text is drawn, where and as a label draws plain
// text: a label would first draw its empty frame through the whole style, in
// every frame that shows a new bubble.
class LineLabel : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  void paintEvent(QPaintEvent*) override {
    const bool rtl = text().isRightToLeft();
    const int align = QStyle::visualAlignment(rtl ? Qt::RightToLeft : Qt::LeftToRight, alignment());
    QRect r = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    int indent = this->indent();
    if (indent < 0 && frameWidth()) indent = fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2 - margin();
    if (indent > 0) {
      if (align & Qt::AlignLeft) r.setLeft(r.left() + indent);
      if (align & Qt::AlignRight) r.setRight(r.right() - indent);
      if (align & Qt::AlignTop) r.setTop(r.top() + indent);
      if (align & Qt::AlignBottom) r.setBottom(r.bottom() - indent);
    }
    QPainter p(this);
    style()->drawItemText(&p, r, align | (rtl ? Qt::TextForceRightToLeft : Qt::TextForceLeftToRight), palette(),
                          isEnabled(), text(), foregroundRole());
  }
};

// A bubble's card. Its sheet gives it a rounded background, which the style
// fills as one antialiased path over the card's whole visible height for
// every strip painted; a streaming answer repaints a thin strip at a time. So
// the card paints the background itself, in the colour its sheet gave it:
// plain fills away from the rounded corners, and a short rounded shape for
// the bands that hold them.
class BubbleCard : public QFrame {
 public:
  static constexpr int RADIUS = 14;

  using QFrame::QFrame;

  // Given the colour the column paints behind it, the card paints that too,
  // around its corners, and counts as opaque: nothing under it is painted
  // first, and away from the corners its colour over the column's is copied
  // in as one colour instead of blended into each pixel.
  void set_backdrop(const QColor& color) {
    if (color == backdrop_) return;
    backdrop_ = color;
    setAttribute(Qt::WA_OpaquePaintEvent, backdrop_.isValid());
    update();
  }

 protected:
  bool event(QEvent* e) override {
    const bool done = QFrame::event(e);
    if (e->type() == QEvent::Polish || e->type() == QEvent::StyleChange) {
      setAttribute(Qt::WA_StyledBackground, false);
      // The style sheet's polish takes it away again.
      setAttribute(Qt::WA_OpaquePaintEvent, backdrop_.isValid());
    }
    return done;
  }

  void paintEvent(QPaintEvent* e) override {
    const QBrush fill = palette().brush(QPalette::Window);
    const QRect r = rect();
    const int band = std::min(RADIUS + 1, r.height() / 2);
    const QRect middle = r.adjusted(0, band, 0, -band);
    QPainter p(this);
    std::optional<QColor> over;
    if (testAttribute(Qt::WA_OpaquePaintEvent)) {
      const QPaintDevice* target = p.paintEngine() ? p.paintEngine()->paintDevice() : nullptr;
      Drawn* drawn = nullptr;
      if (fill.style() == Qt::SolidPattern && target && target->devType() == QInternal::Image) {
        drawn = &drawn_for(fill.color(), static_cast<const QImage*>(target)->format());
        over = drawn->solid;
      }
      p.setCompositionMode(QPainter::CompositionMode_Source);
      if (over && paint_from_corners(p, e->region(), *drawn, fill.color())) return;
      for (const QRect& part : over ? e->region() - middle : e->region()) p.fillRect(part, backdrop_);
      if (over) {
        for (const QRect& part : e->region() & middle) p.fillRect(part, *over);
      }
      p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    if (!over) {
      for (const QRect& part : e->region() & middle) p.fillRect(part, fill);
    }
    p.setRenderHint(QPainter::Antialiasing);
    const int tall = 2 * band + 2;
    for (const QRect& edge :
         {QRect(r.left(), r.top(), r.width(), band), QRect(r.left(), r.bottom() - band + 1, r.width(), band)}) {
      const QRegion part = e->region() & edge;
      if (part.isEmpty()) continue;
      // A rounded rectangle as tall as both bands has the same corners.
      const QRectF shape = edge.top() == r.top() ? QRectF(r.left(), r.top(), r.width(), tall)
                                                 : QRectF(r.left(), r.bottom() + 1 - tall, r.width(), tall);
      QPainterPath path;
      path.addRoundedRect(shape, RADIUS, RADIUS);
      p.setClipRegion(part);
      p.fillPath(path, fill);
    }
  }

 private:
  static constexpr int CORNER = RADIUS + 1;

  // What a card's colours over the backdrop give, worked out once for all
  // cards: a new bubble's first paint is part of the first frame it is in.
  struct Colours {
    QRgba64 fill;
    QRgba64 backdrop;
    QImage::Format format;
    bool operator==(const Colours&) const = default;
  };
  struct Drawn {
    QImage::Format format;
    std::optional<QColor> solid;
    QImage corners;  // drawn when first needed
  };

  // A card shows one of a few colours over one backdrop.
  Drawn& drawn_for(const QColor& fill, QImage::Format format) {
    static FewKept<Colours, Drawn, 8> drawn;
    return drawn.get(Colours{fill.rgba64(), backdrop_.rgba64(), format},
                     [&] { return Drawn{format, solid_over(backdrop_, fill, format), QImage()}; });
  }

  // Away from its four corners an opaque card is one colour; the corners are
  // copied from an image drawn once for the colours and the format at hand,
  // instead of an antialiased path filled over the card's whole width at
  // every paint. False for a card too small to have four whole corners, or
  // drawn at a scale.
  bool paint_from_corners(QPainter& p, const QRegion& region, Drawn& drawn, const QColor& fill) {
    const QRect r = rect();
    if (r.width() < 2 * CORNER || r.height() < 2 * CORNER) return false;
    // Copied pixel for pixel only where one pixel is one unit.
    if (devicePixelRatioF() != 1.0 || p.deviceTransform().type() > QTransform::TxTranslate) return false;
    const QImage& corners = corner_image(drawn, fill);
    if (corners.isNull()) return false;
    const int w = r.width();
    const int h = r.height();
    const QRect squares[] = {QRect(0, 0, CORNER, CORNER), QRect(w - CORNER, 0, CORNER, CORNER),
                             QRect(0, h - CORNER, CORNER, CORNER), QRect(w - CORNER, h - CORNER, CORNER, CORNER)};
    // Where each square's pixels stand in the image.
    const int far = corners.width() - CORNER;
    const QPoint origins[] = {QPoint(0, 0), QPoint(far, 0), QPoint(0, far), QPoint(far, far)};
    QRegion plain = region;
    for (int i = 0; i < 4; ++i) {
      const QRegion part = region & squares[i];
      if (part.isEmpty()) continue;
      plain -= squares[i];
      const QPoint shift = origins[i] - squares[i].topLeft();
      for (const QRect& piece : part) p.drawImage(piece.topLeft(), corners, piece.translated(shift));
    }
    for (const QRect& part : plain) p.fillRect(part, *drawn.solid);
    return true;
  }

  // A rounded rectangle just larger than two corners, over the backdrop, in
  // the format of the device the card is painted on.
  const QImage& corner_image(Drawn& drawn, const QColor& fill) const {
    if (drawn.corners.isNull()) {
      const int side = 2 * CORNER + 2;
      drawn.corners = QImage(side, side, drawn.format);
      if (!drawn.corners.isNull()) {
        QPainter p(&drawn.corners);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(drawn.corners.rect(), backdrop_);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(0, 0, side, side), RADIUS, RADIUS);
        p.fillPath(path, fill);
      }
    }
    return drawn.corners;
  }

  QColor backdrop_;
};

// A bubble's action button. Those under a growing answer move down with every
// line, and a moved button is painted again: what the style draws is kept and
// drawn again only when something it depends on changed. Buttons that look
// alike share one drawing, so a new bubble's buttons cost its first frame
// only a copy.
class ActionButton : public QToolButton {
 public:
  using QToolButton::QToolButton;

 protected:
  void paintEvent(QPaintEvent*) override {
    QStyleOptionToolButton option;
    initStyleOption(&option);
    const qreal ratio = devicePixelRatioF();
    const Look look{option.state, option.features, option.icon.cacheKey(), option.iconSize, option.rect.size(),
                    ratio,        option.palette,  font(),                 option.text,     option.toolButtonStyle,
                    option.arrowType};
    if (drawn_.isNull() || !(look == look_)) {
      drawn_ = drawings().get(look, [&] {
        QPixmap pixmap((QSizeF(size()) * ratio).toSize());
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QStylePainter painter(&pixmap, this);
        painter.drawComplexControl(QStyle::CC_ToolButton, option);
        painter.end();
        return pixmap;
      });
      look_ = look;
    }
    QPainter(this).drawPixmap(0, 0, drawn_);
  }

  void changeEvent(QEvent* e) override {
    // A new sheet or font changes the drawing without changing the option.
    // A button not drawn yet is only being given its parent's.
    if ((e->type() == QEvent::StyleChange || e->type() == QEvent::FontChange) && !drawn_.isNull()) {
      drawn_ = QPixmap();
      drawings().clear();
    }
    QToolButton::changeEvent(e);
  }

 private:
  struct Look {
    QStyle::State state;
    QStyleOptionToolButton::ToolButtonFeatures features;
    qint64 icon = 0;
    QSize icon_size;
    QSize size;
    qreal ratio = 1.0;
    QPalette palette;
    QFont font;
    QString text;
    Qt::ToolButtonStyle style = Qt::ToolButtonIconOnly;
    Qt::ArrowType arrow = Qt::NoArrow;
    bool operator==(const Look&) const = default;
  };

  // A few looks in all: each action's icon in its states. Never destroyed:
  // the fonts and pixmaps it holds must not outlive the application.
  static FewKept<Look, QPixmap, 32>& drawings() {
    static auto* kept = new FewKept<Look, QPixmap, 32>;
    return *kept;
  }

  Look look_;
  QPixmap drawn_;
};

// Everything inside the chat is styled by this one sheet on its content
// widget: a sheet per widget would be parsed, and give the widget a style
// object of its own, once for every bubble.
QString chat_sheet(const QString& theme, double alpha) {
  const Palette& p = lumora::palette(theme);
  // White overlays suit the dark bubbles; light bubbles need dark ones to show.
  const QString rgb = theme == QLatin1String("dark") ? QStringLiteral("255,255,255") : QStringLiteral("0,0,0");
  QString s;
  s += QStringLiteral("QWidget#chat_content { background: transparent; }\n");
  s += QStringLiteral("QFrame#bubble { background-color: %1; border-radius: %2px; }\n")
           .arg(hex_to_rgba(p.ai_bubble, alpha))
           .arg(BubbleCard::RADIUS);
  s +=
      QStringLiteral("QFrame#bubble[kind=\"user\"] { background-color: %1; }\n").arg(hex_to_rgba(p.user_bubble, alpha));
  s += QStringLiteral("QFrame#bubble[kind=\"error\"] { background-color: %1; }\n").arg(hex_to_rgba(p.error, alpha));
  s += QStringLiteral("QLabel#bubble_role { color: %1; font-weight: 600; font-size: 11px; background: transparent; }\n")
           .arg(p.ai_role);
  s += QStringLiteral("QFrame#bubble[kind=\"user\"] QLabel#bubble_role { color: %1; }\n").arg(p.user_role);
  s += QStringLiteral("QFrame#bubble[kind=\"error\"] QLabel#bubble_role { color: #ffffff; }\n");
  s += QStringLiteral(
      "QLabel#thinking { color: #9aa3b8; font-size: 18px; padding-top: 4px; padding-bottom: 4px; "
      "background: transparent; }\n");
  s += QStringLiteral(
           "lumora--TextSegment lumora--MarkdownPiece { color: %1; font-size: 14px; background: transparent; }\n")
           .arg(p.text);
  s += QStringLiteral(
           "QToolButton#bubble_action { background: rgba(%1,0.04); border: 1px solid rgba(%1,0.06); "
           "border-radius: 6px; padding: 0px; }\n"
           "QToolButton#bubble_action:hover { background: rgba(%1,0.14); border-color: rgba(%1,0.18); }\n"
           "QToolButton#bubble_action:pressed { background: rgba(%1,0.22); }\n"
           "QToolButton#bubble_action:focus { border-color: %2; }\n")
           .arg(rgb, p.accent);
  s += CodeSegment::style_sheet(theme);
  return s;
}

// Paints the window's backdrop colour over what an opaque widget is asked to
// paint. Nothing under an opaque widget is painted first: replace, do not blend.
void fill_backdrop(QWidget* widget, const QRegion& region, const QColor& backdrop) {
  QPainter p(widget);
  p.setCompositionMode(QPainter::CompositionMode_Source);
  for (const QRect& r : region) p.fillRect(r, backdrop);
}

// The column every bubble sits in. Given the colour its window paints behind
// the chat, it paints that itself and counts as opaque: scrolling then moves
// the pixels already drawn and paints only the strip that came into view,
// instead of the whole view for every streamed line. It only grows at the
// bottom, so growing repaints only the new part.
class ChatContent : public QWidget {
 public:
  ChatContent() {
    setObjectName(QStringLiteral("chat_content"));
    setAttribute(Qt::WA_StaticContents);
  }

  void set_backdrop(const QColor& color) {
    if (color == backdrop_) return;
    backdrop_ = color;
    setAttribute(Qt::WA_OpaquePaintEvent, backdrop_.isValid());
    update();
  }
  const QColor& backdrop() const { return backdrop_; }

 protected:
  void paintEvent(QPaintEvent* event) override {
    if (backdrop_.isValid()) fill_backdrop(this, event->region(), backdrop_);
  }

 private:
  QColor backdrop_;
};

// The column's layout: rows one under another, each at the height it needs,
// the room below them left empty. A box layout does more at every change than
// a chat needs, for every row: it shares out stretch and room, and given less
// height than the rows need (a row just shown adds its spacing, a bubble grew,
// and the scroll area has not made the column taller yet) it squeezes the
// tallest rows, moves every row below them, and puts them all back once the
// column has grown. Here a change costs a look at each row's cached height,
// only rows whose place changed are moved, and what passes the column's bottom
// edge waits there, unseen, until the column grows.
class ChatColumn : public QLayout {
 public:
  ChatColumn(QWidget* parent, int spacing) : QLayout(parent), spacing_(spacing) { setSpacing(spacing); }
  ~ChatColumn() override {
    for (QLayoutItem* item : std::as_const(items_)) delete item;
  }

  void addItem(QLayoutItem* item) override {
    items_.append(item);
    invalidate();
  }
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override { return items_.value(index); }
  QLayoutItem* takeAt(int index) override {
    if (index < 0 || index >= items_.size()) return nullptr;
    QLayoutItem* item = items_.takeAt(index);
    invalidate();
    return item;
  }

  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    if (width != hfw_width_) {
      const QMargins m = contentsMargins();
      hfw_ = m.top() + m.bottom() + stack(width - m.left() - m.right(), [](QLayoutItem*, int, int) {});
      hfw_width_ = width;
    }
    return hfw_;
  }
  QSize sizeHint() const override { return sizes().first; }
  QSize minimumSize() const override { return sizes().second; }

  void invalidate() override {
    hfw_width_ = -1;
    sizes_.reset();
    QLayout::invalidate();
  }

  void setGeometry(const QRect& rect) override {
    QLayout::setGeometry(rect);
    const QRect inner = rect.marginsRemoved(contentsMargins());
    QList<std::pair<QLayoutItem*, QRect>> moves;
    stack(inner.width(), [&](QLayoutItem* item, int top, int height) {
      const QRect place(inner.left(), inner.top() + top, inner.width(), height);
      if (item->geometry() != place) moves.append({item, place});
    });
    // A row is moved as drawn pixels only where it lands on no other row:
    // rows that go down are moved from the bottom up, the others after them,
    // from the top down.
    for (auto it = moves.crbegin(); it != moves.crend(); ++it) {
      if (it->second.top() > it->first->geometry().top()) it->first->setGeometry(it->second);
    }
    for (const auto& [item, place] : std::as_const(moves)) {
      if (item->geometry() != place) item->setGeometry(place);
    }
  }

 private:
  static int row_height(QLayoutItem* item, int width) {
    if (item->hasHeightForWidth()) return item->heightForWidth(width);
    return std::clamp(item->sizeHint().height(), item->minimumSize().height(), item->maximumSize().height());
  }

  // Walks the shown rows top to bottom at the given inner width, telling
  // `place` each row's top and height; returns the height they take in all.
  template <typename Place>
  int stack(int width, Place place) const {
    int y = 0;
    bool first = true;
    for (QLayoutItem* item : items_) {
      if (item->isEmpty()) continue;
      const int height = row_height(item, width);
      // Nothing shown yet (a page of spares): no room around it either.
      if (height <= 0) {
        place(item, y, 0);
        continue;
      }
      y += first ? 0 : spacing_;
      first = false;
      place(item, y, height);
      y += height;
    }
    return y;
  }

  // The preferred and the least size, worked out once per change.
  const std::pair<QSize, QSize>& sizes() const {
    if (!sizes_) {
      const QMargins m = contentsMargins();
      QSize hint, least;
      bool first = true;
      for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const QSize h = item->sizeHint();
        if (h.height() <= 0) continue;
        const QSize l = item->minimumSize();
        hint = QSize(std::max(hint.width(), h.width()), hint.height() + h.height() + (first ? 0 : spacing_));
        least = QSize(std::max(least.width(), l.width()), least.height() + l.height() + (first ? 0 : spacing_));
        first = false;
      }
      const QSize frame(m.left() + m.right(), m.top() + m.bottom());
      sizes_.emplace(hint + frame, least + frame);
    }
    return *sizes_;
  }

  QList<QLayoutItem*> items_;
  const int spacing_;
  mutable int hfw_width_ = -1;
  mutable int hfw_ = 0;
  mutable std::optional<std::pair<QSize, QSize>> sizes_;
};

// A part of the column that paints the column's backdrop itself and so
// counts as opaque: one that moves because a bubble above it grew is moved as
// drawn pixels instead of being painted again. It grows at the bottom.
class ColumnPart : public QWidget {
 public:
  ColumnPart(ChatContent* column, QWidget* parent) : QWidget(parent), column_(column) {
    setAttribute(Qt::WA_StaticContents);
    follow_backdrop();
  }
  void follow_backdrop() {
    setAttribute(Qt::WA_OpaquePaintEvent, column_->backdrop().isValid());
    update();
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    if (testAttribute(Qt::WA_OpaquePaintEvent)) fill_backdrop(this, event->region(), column_->backdrop());
  }

 private:
  ChatContent* column_;
};

// A bubble's row: the card and the room beside it.
class BubbleRow : public ColumnPart {
 public:
  using ColumnPart::ColumnPart;
};

// A run of rows, one under another as in the column. Qt walks all of a
// widget's children on frames that move, show or paint any of them: the
// column holds pages of rows, not every row, so that a frame during a long
// chat walks a few pages and the rows of one, instead of every row.
class ChatPage : public ColumnPart {
 public:
  static constexpr int ROWS = 32;

  ChatPage(ChatContent* column, int spacing) : ColumnPart(column, column) {
    (new ChatColumn(this, spacing))->setContentsMargins(0, 0, 0, 0);
  }
  // Rows made in it, shown or spare.
  int made = 0;
};

QString copied_tint(const QString& theme) {
  return theme == QLatin1String("dark") ? QStringLiteral("#a3be8c") : PALETTE_LIGHT.ai_role;
}

// The view's scroll bars. The scroll area asks both for their size hint
// whenever the column's size changes, in every frame of a growing answer, and
// a style-sheet scroll bar works it out through the whole style each time;
// it changes only with the style or the font.
class SteadyScrollBar : public QScrollBar {
 public:
  using QScrollBar::QScrollBar;

  QSize sizeHint() const override {
    if (!hint_.isValid()) hint_ = QScrollBar::sizeHint();
    return hint_;
  }

 protected:
  bool event(QEvent* e) override {
    switch (e->type()) {
      case QEvent::Polish:
      case QEvent::StyleChange:
      case QEvent::FontChange:
      case QEvent::LayoutDirectionChange:
        hint_ = QSize();
        break;
      default:
        break;
    }
    return QScrollBar::event(e);
  }

  // The vertical bar is always shown; with nothing to scroll its handle would
  // fill it, a stripe down the side of a chat that does not move.
  void paintEvent(QPaintEvent* e) override {
    if (maximum() <= minimum()) return;
    QScrollBar::paintEvent(e);
  }

 private:
  mutable QSize hint_;
};

}  // namespace

ChatView::ChatView(const QString& theme, QWidget* parent, double ui_alpha)
    : QScrollArea(parent), theme_(theme), ui_alpha_(clamp_ui_opacity(ui_alpha)) {
  enable_accessibility();
  setVerticalScrollBar(new SteadyScrollBar(Qt::Vertical, this));
  setHorizontalScrollBar(new SteadyScrollBar(Qt::Horizontal, this));
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setFrameShape(QFrame::NoFrame);
  setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
  viewport()->setAutoFillBackground(false);

  content_ = new ChatContent();
  content_->setStyleSheet(chat_sheet(theme_, ui_alpha_));
  column_ = new ChatColumn(content_, ROW_SPACING);
  column_->setContentsMargins(SIDE_MARGIN, SIDE_MARGIN, SIDE_MARGIN, SIDE_MARGIN);
  setWidget(content_);

  clock_.start();
  flush_timer_.setSingleShot(true);
  flush_timer_.setTimerType(Qt::PreciseTimer);
  connect(&flush_timer_, &QTimer::timeout, this, &ChatView::flush_pending);
  restyle_timer_.setSingleShot(true);
  restyle_timer_.setInterval(RESTYLE_DELAY_MS);
  connect(&restyle_timer_, &QTimer::timeout, this, &ChatView::restyle_all);
  thinking_timer_.setInterval(THINKING_INTERVAL_MS);
  connect(&thinking_timer_, &QTimer::timeout, this, &ChatView::tick_thinking);
  spare_timer_.setSingleShot(true);
  spare_timer_.setInterval(0);
  connect(&spare_timer_, &QTimer::timeout, this, &ChatView::make_spare);

  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &ChatView::on_scroll);
  // Content grows after a flush has asked for the bottom; follow it while stuck.
  connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int max) {
    if (stick_to_bottom_ && !settling_ && !scroll_due_) verticalScrollBar()->setValue(max);
  });
}

int ChatView::usable_width() const { return std::max(MIN_USABLE_WIDTH, viewport()->width() - 2 * SIDE_MARGIN); }

bool ChatView::owns(const BubblePtr& bubble) const { return bubble && !bubble->removed && bubble->card; }

namespace {

// The actions a bubble may offer besides copy, in the order its row shows
// them, each with the option that asks for it.
struct Action {
  const char* key;
  const char* tooltip;
  std::function<void()> BubbleOptions::*callback;
};
const Action ACTIONS[] = {
    {"regenerate", "Regenerate", &BubbleOptions::on_regenerate},
    {"edit", "Edit & resend", &BubbleOptions::on_edit},
    {"cancel", "Stop streaming", &BubbleOptions::on_cancel},
};

}  // namespace

ChatView::Makeup ChatView::makeup_of(const QString& sender, const QString& message, const BubbleOptions& options) {
  Makeup m;
  m.kind = kind_of(sender);
  m.has_message = !message.isEmpty();
  m.streaming = m.kind == QLatin1String("ai") && options.streaming;
  for (size_t i = 0; i < std::size(ACTIONS); ++i) {
    if (options.*ACTIONS[i].callback) m.actions |= 1u << i;
  }
  return m;
}

BubblePtr ChatView::make_bubble(const QString& sender, const Makeup& makeup, const QStringList& attachments) {
  auto b = std::make_shared<Bubble>();
  b->sender = sender;
  b->kind = makeup.kind;
  b->is_user = b->kind == QLatin1String("user");

  auto* row = new BubbleRow(static_cast<ChatContent*>(content_), page_for_new_row());
  row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* row_layout = new QHBoxLayout(row);
  row_layout->setContentsMargins(0, 0, 0, 0);
  row_layout->setSpacing(0);
  b->container = row;

  auto* card = new BubbleCard(row);
  card->setObjectName(QStringLiteral("bubble"));
  card->set_backdrop(backdrop());
  repaint_growth_only(card, CARD_EDGE);
  auto* card_layout = new QVBoxLayout(card);
  card_layout->setContentsMargins(14, 10, 14, 12);
  card_layout->setSpacing(6);
  b->card = card;

  auto* role = new LineLabel(sender, card);
  role->setObjectName(QStringLiteral("bubble_role"));
  role->setTextFormat(Qt::PlainText);
  QFont role_font = role->font();
  role_font.setLetterSpacing(QFont::AbsoluteSpacing, 0.3);
  role->setFont(role_font);
  card_layout->addWidget(role);
  b->role_label = role;

  if (!attachments.isEmpty()) {
    b->attachments_widget = build_attachments(attachments, card);
    card_layout->addWidget(b->attachments_widget);
  }

  auto* holder = new QWidget(card);
  holder->setAttribute(Qt::WA_StaticContents);
  auto* segments_layout = new QVBoxLayout(holder);
  segments_layout->setContentsMargins(0, 0, 0, 0);
  segments_layout->setSpacing(6);
  card_layout->addWidget(holder);
  b->segments_layout = segments_layout;

  if (b->is_user) {
    row_layout->addStretch();
    row_layout->addWidget(card);
  } else {
    row_layout->addWidget(card);
    row_layout->addStretch();
  }
  card->setProperty("kind", b->kind);

  const bool is_ai = b->kind == QLatin1String("ai");
  if (is_ai && !makeup.has_message) {
    // Made where it is laid out: moved there, a widget is styled all over again.
    auto* thinking = new LineLabel(THINKING_FRAMES[2], holder);
    thinking->setObjectName(QStringLiteral("thinking"));
    thinking->setTextFormat(Qt::PlainText);
    QFont f = thinking->font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, 6);
    thinking->setFont(f);
    segments_layout->addWidget(thinking);
    b->thinking_label = thinking;
    // The holder is laid out only later: its width is worked out from the card's.
    const QMargins m = card_layout->contentsMargins();
    b->spare_text = spare_text_segment(theme_, holder, usable_width() - m.left() - m.right());
    if (!code_warmed_) {
      code_warmed_ = true;
      b->spare_code = spare_code_segment(holder);
    }
  }

  if (makeup.actions || is_ai) {
    auto* actions = new QHBoxLayout();
    actions->setContentsMargins(0, 4, 0, 0);
    actions->setSpacing(2);
    actions->addStretch();
    card_layout->addLayout(actions);
    b->actions_layout = actions;
    if (is_ai) {
      QToolButton* copy = mk_action_btn(action_icon_name(QStringLiteral("copy")), QStringLiteral("Copy reply"));
      const std::weak_ptr<Bubble> weak = b;
      connect(copy, &QToolButton::clicked, this, [this, weak] {
        if (auto bubble = weak.lock()) copy_bubble(bubble);
      });
      b->action_buttons.insert(QStringLiteral("copy"), copy);
    }
    for (size_t i = 0; i < std::size(ACTIONS); ++i) {
      if (!(makeup.actions & (1u << i))) continue;
      const QString key = QString::fromLatin1(ACTIONS[i].key);
      b->action_buttons.insert(key, mk_action_btn(action_icon_name(key), QString::fromLatin1(ACTIONS[i].tooltip)));
    }
    // The map is ordered by key; the row keeps the table's order.
    for (const char* key : {"copy", "regenerate", "edit", "cancel"}) {
      if (QToolButton* button = b->action_buttons.value(QString::fromLatin1(key))) {
        button->setParent(card);
        actions->addWidget(button);
      }
    }
  }

  b->streaming = makeup.streaming;
  update_action_visibility(b);
  restyle_bubble(b);
  return b;
}

QWidget* ChatView::page_for_new_row() {
  auto* page = pages_.isEmpty() ? nullptr : static_cast<ChatPage*>(pages_.last());
  if (!page || page->made >= ChatPage::ROWS) {
    page = new ChatPage(static_cast<ChatContent*>(content_), ROW_SPACING);
    column_->addWidget(page);
    page->show();
    pages_.append(page);
    // Spares of the page before would be shown above this one's rows: they
    // are made again here.
    bool dropped = false;
    for (SpareBubble& spare : spare_bubbles_) {
      if (!spare.bubble) continue;
      if (spare.bubble->container) spare.bubble->container->deleteLater();
      spare.bubble = nullptr;
      dropped = true;
    }
    if (dropped && !spare_timer_.isActive()) spare_timer_.start();
  }
  ++page->made;
  return page;
}

BubblePtr ChatView::take_spare_bubble(const Makeup& makeup) {
  for (SpareBubble& spare : spare_bubbles_) {
    if (spare.makeup == makeup && spare.bubble && spare.bubble->card) return std::exchange(spare.bubble, nullptr);
  }
  return nullptr;
}

void ChatView::make_spare_bubble(SpareBubble& spare) {
  BubblePtr b = make_bubble(spare.sender, spare.makeup, {});
  if (spare.makeup.has_message) {
    b->body = spare.message;
    render(b);
  }
  QWidget* row = b->container;
  row->ensurePolished();
  // Laid out at the column's width, as it will be shown.
  const QMargins m = column_->contentsMargins();
  const int width = std::max(1, content_->width() - m.left() - m.right());
  row->resize(width, std::max(row->heightForWidth(width), 1));
  row->layout()->activate();
  spare.bubble = std::move(b);
}

bool ChatView::lacks_spare_bubble() const {
  return std::any_of(spare_bubbles_.cbegin(), spare_bubbles_.cend(),
                     [](const SpareBubble& spare) { return !spare.bubble; });
}

void ChatView::want_spare_bubble(const QString& sender, const Makeup& makeup, const QString& message) {
  const auto it = std::find_if(spare_bubbles_.begin(), spare_bubbles_.end(),
                               [&](const SpareBubble& s) { return s.makeup == makeup; });
  SpareBubble wanted{sender, makeup, message, nullptr};
  if (it != spare_bubbles_.end()) {
    // A spare made for other words still serves: they are rendered over.
    wanted.bubble = std::move(it->bubble);
    spare_bubbles_.erase(it);
  }
  spare_bubbles_.append(std::move(wanted));
  while (spare_bubbles_.size() > MAX_SPARE_BUBBLES) {
    if (const BubblePtr& old = spare_bubbles_.first().bubble; old && old->container) old->container->deleteLater();
    spare_bubbles_.removeFirst();
  }
  if (!spare_timer_.isActive()) spare_timer_.start();
}

BubblePtr ChatView::add_bubble(const QString& sender, const QString& message, BubbleOptions options) {
  const Makeup makeup = makeup_of(sender, message, options);
  // Bubbles made the same way as an earlier one come from a spare made ahead,
  // already built and styled: making and styling its widgets is most of what
  // a new bubble costs, and a spoken question's first words wait for it. Not
  // the user's: a user's card takes the width of its text when its row is
  // first laid out, and a spare's row was laid out for other text.
  const bool plain = options.attachments.isEmpty() && makeup.kind == QLatin1String("ai");
  BubblePtr b = plain ? take_spare_bubble(makeup) : nullptr;
  if (b) {
    b->sender = sender;
    if (b->role_label->text() != sender) b->role_label->setText(sender);
    // Sized and tinted for the window and theme as they are now.
    restyle_bubble(b);
  } else {
    b = make_bubble(sender, makeup, options.attachments);
  }
  for (const Action& action : ACTIONS) {
    if (QToolButton* button = b->action_buttons.value(QString::fromLatin1(action.key))) {
      connect(button, &QToolButton::clicked, this, [cb = std::move(options.*action.callback)] { cb(); });
    }
  }
  if (b->thinking_label) {
    b->thinking_since.start();
    if (!thinking_timer_.isActive()) thinking_timer_.start();
  }
  settle_finished_bubbles();
  mark_growing(b);
  // Rows made ahead would otherwise sit in the column's list of children
  // before rows made since, though shown below them. Qt builds the column's
  // opaque region from its children in that order, and a row out of order
  // makes that a merge over every row instead of an append; assistive tools
  // read the rows in that order too.
  b->container->raise();
  b->container->parentWidget()->layout()->addWidget(b->container);
  bubbles_.append(b);
  // A spare may have these very words rendered already.
  if (!message.isEmpty() && b->body != message) {
    b->body = message;
    b->parsed.reset();
    render(b);
  }
  // The layout would show the row with a later turn of the event loop: an
  // answer's first words, queued behind the question that made its bubbles,
  // would be drawn into bubbles not yet shown, and a quick answer would be
  // whole before any of it was on screen. Shown now, it is laid out at its
  // full height at once: the column squeezes no row, and one below its bottom
  // edge waits there unseen until the column grows. Not the user's: shown
  // ahead of its first layout, a user's narrow card is stretched across half
  // the row.
  if (!b->is_user && content_->isVisible()) b->container->show();
  defer_scroll_to_bottom();
  if (plain) want_spare_bubble(sender, makeup, message);
  return b;
}

QToolButton* ChatView::mk_action_btn(const QString& icon_name, const QString& tooltip) {
  auto* button = new ActionButton();
  button->setIcon(icon(icon_name, icon_tint(theme_), 16));
  button->setIconSize(QSize(16, 16));
  button->setToolTip(tooltip);
  button->setFixedSize(30, 28);
  button->setCursor(Qt::PointingHandCursor);
  button->setObjectName(QStringLiteral("bubble_action"));
  return button;
}

void ChatView::update_action_visibility(const BubblePtr& b) {
  const auto set = [&b](const char* key, bool visible) {
    if (QToolButton* button = b->action_buttons.value(QString::fromLatin1(key))) button->setVisible(visible);
  };
  set("copy", !b->streaming);
  set("regenerate", !b->streaming);
  set("edit", true);
  set("cancel", b->streaming);
}

void ChatView::copy_bubble(const BubblePtr& b) {
  if (QClipboard* cb = QGuiApplication::clipboard()) cb->setText(b->body);
  QPointer<QToolButton> button = b->action_buttons.value(QStringLiteral("copy"));
  if (!button) return;
  button->setIcon(icon(QStringLiteral("check"), copied_tint(theme_), 16));
  QTimer::singleShot(COPY_FEEDBACK_MS, button, [this, button] {
    if (button) button->setIcon(icon(QStringLiteral("copy"), icon_tint(theme_), 16));
  });
}

void ChatView::end_thinking(const BubblePtr& b) {
  if (!b->thinking_label) return;
  b->thinking_label->hide();
  b->thinking_label->deleteLater();
  b->thinking_label = nullptr;
  const bool still_waiting =
      std::any_of(bubbles_.cbegin(), bubbles_.cend(), [](const BubblePtr& other) { return other->thinking_label; });
  if (!still_waiting) thinking_timer_.stop();
}

// The first line of an answer is shorter than the thinking dots it replaces.
// A shorter column would pull the view, stuck to the bottom, down by the
// difference at once: the whole chat would jump, and be drawn again instead
// of moved, just as the first words are awaited. The room left below fills as
// the answer grows, and what is still left goes once nothing streams.
void ChatView::keep_column_height() {
  if (content_->minimumHeight() < content_->height()) content_->setMinimumHeight(content_->height());
}

void ChatView::fit_column_height() {
  if (content_->minimumHeight() > 0) content_->setMinimumHeight(0);
}

void ChatView::append_text(const BubblePtr& b, const QString& chunk) {
  if (chunk.isEmpty() || !owns(b)) return;
  std::optional<double> thought_ms;
  if (b->thinking_label) {
    thought_ms = b->thinking_since.isValid() ? b->thinking_since.nsecsElapsed() / 1e6 : 0.0;
    keep_column_height();
    end_thinking(b);
  }
  b->body += chunk;
  if (!b->pending) {
    b->pending = true;
    b->unrendered_since_ns = clock_.nsecsElapsed();
    pending_.append(b);
    // It may be due before the tick the timer was set for.
    schedule_flush();
  }
  // An answer's first words are what the user waits for: they are drawn at
  // once, before the pieces queued behind them are even read; those share the
  // next tick.
  if (b->rendered_at_ns < 0) flush_pending();
  // Written once those words are drawn, not while they wait.
  if (thought_ms) LOG.debug(QStringLiteral("first text after %1 ms of thinking").arg(*thought_ms, 0, 'f', 1));
}

namespace {

// Whether the text not yet rendered may open or close a code block: that
// render makes a new segment, which costs as much as several ordinary ones,
// and answers that reach their blocks together would make one long frame.
bool may_add_segment(const Bubble& b) {
  // A fence may have begun at the end of what was rendered.
  const qsizetype from = std::max<qsizetype>(0, b.rendered_chars - (FENCE.size() - 1));
  return QStringView(b.body).mid(from).contains(FENCE);
}

}  // namespace

double ChatView::since_ms(qint64 then_ns) const { return (clock_.nsecsElapsed() - then_ns) / 1e6; }

ChatView::Cadence ChatView::cadence() const {
  Cadence c;
  // With several answers streaming, frames are kept short by the frame budget
  // below instead: a few bubbles every tick, not all of them every few ticks.
  c.crowded = pending_.size() > 1;
  c.frame_ms = frame_ms_ + extra_cost_ms_;
  c.view_gap = c.crowded ? double(FLUSH_INTERVAL_MS) : gap_after(c, c.frame_ms);
  return c;
}

double ChatView::gap_after(const Cadence& c, double cost_ms) const {
  if (c.crowded) return std::clamp(COST_FACTOR * cost_ms, double(FLUSH_INTERVAL_MS), double(MAX_GAP_MS));
  return std::clamp(SOLO_COST_FACTOR * cost_ms, double(FLUSH_INTERVAL_MS), double(SOLO_MAX_GAP_MS));
}

bool ChatView::lag_at(const Cadence& c, const Bubble& b, double wait_ms) const {
  return since_ms(b.unrendered_since_ns) + wait_ms + c.frame_ms + LAG_SAFETY_MS >= MAX_LAG_MS;
}

bool ChatView::ready(const Cadence& c, const Bubble& b) const {
  // An answer's first words never wait for the view's gap after the last,
  // perhaps expensive, frame of another answer.
  if (b.rendered_at_ns < 0) return true;
  const bool view_ready = frame_end_ns_ < 0 || since_ms(frame_end_ns_) >= c.view_gap;
  return view_ready && since_ms(b.rendered_at_ns) >= gap_after(c, b.render_ms + extra_cost_ms_);
}

void ChatView::flush_pending() {
  flush_due();
  schedule_flush();
}

void ChatView::schedule_flush() {
  if (pending_.isEmpty()) {
    flush_timer_.stop();
    return;
  }
  const qint64 now = clock_.nsecsElapsed();
  // One grid for the view's life: a frame's end falls after its tick, so the
  // tick right after a frame never finds the view's own gap over.
  if (tick_origin_ns_ < 0) tick_origin_ns_ = now;
  // How long until the first waiting bubble is ready, or near the lag limit
  // at a tick's distance: the rules flush_due() applies, solved for time.
  const Cadence c = cadence();
  const double view_in = frame_end_ns_ < 0 ? 0.0 : c.view_gap - since_ms(frame_end_ns_);
  double wait_ms = std::numeric_limits<double>::max();
  for (const BubblePtr& b : pending_) {
    if (b->rendered_at_ns < 0) {
      wait_ms = 0.0;
      break;
    }
    const double own_in = gap_after(c, b->render_ms + extra_cost_ms_) - since_ms(b->rendered_at_ns);
    const double lag_in =
        MAX_LAG_MS - LAG_SAFETY_MS - FLUSH_INTERVAL_MS - c.frame_ms - since_ms(b->unrendered_since_ns);
    wait_ms = std::min(wait_ms, std::min(std::max(view_in, own_in), lag_in));
  }
  const qint64 tick_ns = qint64(FLUSH_INTERVAL_MS) * 1'000'000;
  const qint64 due_ns = now + qint64(std::max(0.0, wait_ms) * 1e6);
  // The first tick after now at which it is due.
  const qint64 ticks =
      std::max((now - tick_origin_ns_) / tick_ns + 1, (due_ns - tick_origin_ns_ + tick_ns - 1) / tick_ns);
  const qint64 fire_ns = tick_origin_ns_ + ticks * tick_ns;
  flush_timer_.start(int(std::max<qint64>(1, (fire_ns - now + 999'999) / 1'000'000)));
}

void ChatView::flush_due() {
  if (pending_.isEmpty()) return;
  const Cadence c = cadence();
  const bool any_due = std::any_of(bubbles_.cbegin(), bubbles_.cend(), [&](const BubblePtr& b) {
    return b->pending && (ready(c, *b) || lag_at(c, *b, FLUSH_INTERVAL_MS));
  });
  if (!any_due) return;
  // A frame is drawn anyway: bubbles that could not wait for the next one, or
  // for the next frame the view's own gap allows, join it.
  QList<BubblePtr> due;
  for (const BubblePtr& b : bubbles_) {
    if (b->pending && (ready(c, *b) || lag_at(c, *b, c.view_gap))) due.append(b);
  }
  // Many answers streaming at once would make one long frame: the text that
  // has waited longest goes first, and the rest joins only while the frame's
  // expected cost stays within its budget. Text at the lag limit never waits.
  std::stable_sort(due.begin(), due.end(), [](const BubblePtr& a, const BubblePtr& b) {
    return a->unrendered_since_ns < b->unrendered_since_ns;
  });
  QList<BubblePtr> now;
  double expected_ms = 0.0;
  for (const BubblePtr& b : due) {
    const double cost = b->render_ms + extra_cost_ms_ + (may_add_segment(*b) ? new_segment_ms_ : 0.0);
    if (now.isEmpty() || lag_at(c, *b, FLUSH_INTERVAL_MS) || expected_ms + cost <= FRAME_BUDGET_MS) {
      now.append(b);
      expected_ms += cost;
    }
  }
  flush_bubbles(now);
}

void ChatView::render_pending(const BubblePtr& b) {
  b->pending = false;
  pending_.removeAll(b);
  const qint64 start = clock_.nsecsElapsed();
  const double usual_ms = b->render_ms;
  const bool rendered_before = b->rendered_at_ns >= 0;
  const int made = render(b);
  b->rendered_at_ns = clock_.nsecsElapsed();
  b->render_ms = (b->rendered_at_ns - start) / 1e6;
  if (made > 0 && rendered_before) {
    const double each = std::max(0.0, b->render_ms - usual_ms) / made;
    new_segment_ms_ = 0.75 * new_segment_ms_ + 0.25 * each;
  }
}

void ChatView::flush_bubbles(const QList<BubblePtr>& due) {
  const qint64 start = clock_.nsecsElapsed();
  QList<BubblePtr> rendered;
  try {
    for (const BubblePtr& b : due) {
      if (!b->pending) continue;
      rendered.append(b);
      render_pending(b);
    }
  } catch (const std::exception& e) {
    LOG.exception(QStringLiteral("chat flush failed"), e);
  }
  for (const BubblePtr& b : due) b->pending = false;
  // Bubbles that left the view are dropped unrendered.
  pending_.removeIf([](const BubblePtr& b) { return !b->pending || b->removed; });
  last_flush_ms_ = (clock_.nsecsElapsed() - start) / 1e6;
  if (last_flush_ms_ > 8.0) LOG.debug(QStringLiteral("slow chat flush: %1 ms").arg(last_flush_ms_, 0, 'f', 1));
  // Settle the new sizes now, so the bottom is known before scrolling and the
  // frame is drawn once, with only what changed marked for painting.
  const qint64 layout_start = clock_.nsecsElapsed();
  {
    const QScopedValueRollback settling(settling_, true);
    settle(rendered);
  }
  const qint64 paint_start = clock_.nsecsElapsed();
  QScrollBar* bar = verticalScrollBar();
  const auto draw = [this] {
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(window(), &request);
  };
  if (stick_to_bottom_ && bar->value() != bar->maximum() && isVisible()) {
    // Scrolling moves drawn pixels only when nothing under them waits to be
    // painted: the changed text is drawn where it is first, then the view
    // moves up and paints only the strip that came into view.
    draw();
  }
  if (stick_to_bottom_) scroll_to_bottom();
  if (isVisible()) draw();
  frame_end_ns_ = clock_.nsecsElapsed();
  last_layout_ms_ = (paint_start - layout_start) / 1e6;
  last_paint_ms_ = (frame_end_ns_ - paint_start) / 1e6;
  frame_ms_ = (frame_end_ns_ - start) / 1e6;
  for (const BubblePtr& b : rendered) {
    if (b->unrendered_since_ns >= 0) {
      max_lag_ms_ = std::max(max_lag_ms_, (frame_end_ns_ - b->unrendered_since_ns) / 1e6);
    }
  }
  for (const BubblePtr& b : due) b->unrendered_since_ns = -1;
  if (!spare_timer_.isActive() &&
      (lacks_spare_bubble() ||
       std::any_of(rendered.cbegin(), rendered.cend(), [this](const BubblePtr& b) { return lacks_spare(*b); }))) {
    spare_timer_.start();
  }
}

bool ChatView::lacks_spare(const Bubble& b) const {
  // Not before the first words are on screen: they are what the user waits for.
  return b.streaming && !b.removed && b.card && b.rendered_at_ns >= 0 && (!b.spare_text || !b.spare_code);
}

void ChatView::make_spare() {
  for (const BubblePtr& b : bubbles_) {
    if (!lacks_spare(*b)) continue;
    QWidget* holder = segments_holder(*b);
    if (!b->spare_code) {
      b->spare_code = spare_code_segment(holder);
    } else {
      b->spare_text = spare_text_segment(theme_, holder, holder->width());
    }
    spare_timer_.start();
    return;
  }
  // Not while an answer awaits its first words; the frame that draws them comes back here.
  if (std::any_of(bubbles_.cbegin(), bubbles_.cend(),
                  [](const BubblePtr& b) { return b->streaming && b->rendered_at_ns < 0; })) {
    return;
  }
  // The make-up asked for last first.
  for (auto it = spare_bubbles_.rbegin(); it != spare_bubbles_.rend(); ++it) {
    if (it->bubble) continue;
    make_spare_bubble(*it);
    spare_timer_.start();
    return;
  }
}

void ChatView::mark_growing(const BubblePtr& b) {
  if (b->grows) return;
  b->grows = true;
  growing_.append(b);
}

void ChatView::settle_finished_bubbles() {
  // A widget that grows repaints only what it grew by (WA_StaticContents),
  // but Qt visits every such widget in the window on every frame: several
  // for each bubble, so a long chat made every frame slower. A bubble that no
  // longer streams has stopped growing, short of a new width, which redraws
  // it all anyway. A render puts it back here: it may make new ones.
  growing_.removeIf([](const BubblePtr& b) {
    if (b->streaming) return false;
    if (QWidget* row = b->container) {
      row->setAttribute(Qt::WA_StaticContents, false);
      for (QWidget* w : row->findChildren<QWidget*>()) w->setAttribute(Qt::WA_StaticContents, false);
    }
    b->grows = false;
    return true;
  });
}

void ChatView::settle(const QList<BubblePtr>& rendered) {
  // Left to itself, Qt settles grown text bottom-up, one posted request per
  // level, laying each level out inside its parent's old size: the bubbles
  // above are squeezed and then moved back, and everything they crossed is
  // painted again. Instead every level from the changed text up is marked, and
  // the column is laid out once, from the top, at its new height.
  for (const BubblePtr& b : rendered) {
    if (!owns(b) || b->segments.isEmpty() || !b->segments.last()) continue;
    for (QWidget* w = b->segments.last(); w && w != content_; w = w->parentWidget()) w->updateGeometry();
  }
  const int needed = content_->heightForWidth(content_->width());
  if (needed > content_->height()) {
    content_->resize(content_->width(), needed);
  } else {
    column_->activate();
  }
  // What is still posted finds its layout settled.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

void ChatView::add_segment(const BubblePtr& b, const QString& kind) {
  QWidget* w = nullptr;
  if (kind == QLatin1String("code")) {
    if (b->spare_code) {
      w = b->spare_code;
      b->spare_code = nullptr;
    } else {
      w = new CodeSegment(segments_holder(*b));
    }
  } else if (b->spare_text) {
    w = b->spare_text;
    b->spare_text = nullptr;
  } else {
    auto* text = new TextSegment(theme_, segments_holder(*b));
    text->set_fills_width(!b->is_user);
    w = text;
  }
  style_segment(w);
  b->segments.append(w);
  b->segment_kinds.append(kind);
  b->segments_layout->addWidget(w);
  // The layout would show it with a later turn of the event loop, after
  // this frame was laid out and drawn without it. A spare is shown already.
  if (w->isHidden()) show_in_place(w);
}

int ChatView::render(const BubblePtr& b) {
  if (!owns(b) || !b->segments_layout) return 0;
  mark_growing(b);
  ++renders_;
  ++b->renders;
  b->rendered_chars = b->body.size();
  int made = 0;
  const qsizetype first_changed = b->parsed.update(b->body);
  const QList<Segment>& segments = b->parsed.segments();
  QStringList kinds;
  kinds.reserve(segments.size());
  for (const Segment& s : segments) kinds.append(s.kind);

  if (kinds != b->segment_kinds) {
    qsizetype common = 0;
    const qsizetype shorter = std::min(kinds.size(), b->segment_kinds.size());
    while (common < shorter && kinds[common] == b->segment_kinds[common]) ++common;
    for (qsizetype i = common; i < b->segments.size(); ++i) {
      if (QWidget* w = b->segments[i]) {
        b->segments_layout->removeWidget(w);
        w->hide();
        w->deleteLater();
      }
    }
    b->segments.resize(common);
    b->segment_kinds.resize(common);
    for (qsizetype i = common; i < kinds.size(); ++i) {
      add_segment(b, kinds[i]);
      ++made;
    }
  }

  for (qsizetype i = first_changed; i < segments.size() && i < b->segments.size(); ++i) {
    QWidget* w = b->segments[i];
    if (auto* code = qobject_cast<CodeSegment*>(w)) {
      code->set_content(segments[i].language, segments[i].content);
    } else if (auto* text = qobject_cast<TextSegment*>(w)) {
      text->set_markdown(segments[i].content);
    }
  }
  return made;
}

void ChatView::finalize(const BubblePtr& b) {
  if (!owns(b)) return;
  if (b->pending) {
    render_pending(b);
    b->unrendered_since_ns = -1;
  }
  if (pending_.isEmpty()) schedule_flush();
  // Stopped or failed before its first piece: nothing more will come to wait for.
  end_thinking(b);
  if (b->spare_text) b->spare_text->deleteLater();
  if (b->spare_code) b->spare_code->deleteLater();
  b->streaming = false;
  if (std::none_of(bubbles_.cbegin(), bubbles_.cend(), [](const BubblePtr& other) { return other->streaming; })) {
    fit_column_height();
  }
  update_action_visibility(b);
  defer_scroll_to_bottom();
  // An answer that ended before its first words leaves the spares it held back to be made.
  if (!spare_timer_.isActive() && lacks_spare_bubble()) spare_timer_.start();
}

void ChatView::replace_text(const BubblePtr& b, const QString& text) {
  if (!owns(b)) return;
  b->body = text;
  b->parsed.reset();
  // A spoken question's transcription comes in the same reply as its
  // answer's first words, which the user waits for: while an answer awaits
  // them, the transcription is drawn once what is already queued (those
  // words, when they came with it) is on screen.
  const bool answer_waits = std::any_of(bubbles_.cbegin(), bubbles_.cend(),
                                        [&b](const BubblePtr& other) { return other != b && other->thinking_label; });
  if (!answer_waits) {
    render(b);
    defer_scroll_to_bottom();
    return;
  }
  const std::weak_ptr<Bubble> weak = b;
  QMetaObject::invokeMethod(
      this,
      [this, weak, text] {
        const BubblePtr bubble = weak.lock();
        // Replaced again meanwhile: that call draws its own text.
        if (!owns(bubble) || bubble->body != text) return;
        render(bubble);
        defer_scroll_to_bottom();
      },
      Qt::QueuedConnection);
}

void ChatView::tick_thinking() {
  QList<QLabel*> labels;
  for (const BubblePtr& b : bubbles_) {
    if (b->thinking_label) labels.append(b->thinking_label.data());
  }
  if (labels.isEmpty()) {
    thinking_timer_.stop();
    return;
  }
  thinking_phase_ = (thinking_phase_ + 1) % 4;
  for (QLabel* label : labels) label->setText(THINKING_FRAMES[thinking_phase_]);
}

void ChatView::clear() {
  for (const BubblePtr& b : bubbles_) {
    b->removed = true;
    b->pending = false;
    if (QWidget* row = b->container) {
      row->parentWidget()->layout()->removeWidget(row);
      row->hide();
      row->deleteLater();
    }
  }
  // Pages go with their rows, but for the last: the spares are made there.
  while (pages_.size() > 1) {
    QWidget* page = pages_.takeFirst();
    column_->removeWidget(page);
    page->hide();
    page->deleteLater();
  }
  if (!pages_.isEmpty()) {
    static_cast<ChatPage*>(pages_.last())->made =
        static_cast<int>(std::count_if(spare_bubbles_.cbegin(), spare_bubbles_.cend(),
                                       [](const SpareBubble& spare) { return spare.bubble != nullptr; }));
  }
  bubbles_.clear();
  growing_.clear();
  pending_.clear();
  fit_column_height();
  schedule_flush();
}

void ChatView::style_segment(QWidget* segment) {
  // Code blocks follow the theme through the chat's sheet.
  if (auto* text = qobject_cast<TextSegment*>(segment)) text->set_theme(theme_);
}

void ChatView::restyle_bubble(const BubblePtr& b) {
  if (!owns(b)) return;
  const int usable = usable_width();
  if (b->is_user) {
    b->card->setMaximumWidth(static_cast<int>(0.82 * usable));
  } else {
    b->card->setMinimumWidth(usable);
    b->card->setMaximumWidth(usable);
  }
  for (auto it = b->action_buttons.cbegin(); it != b->action_buttons.cend(); ++it) {
    if (!it.value()) continue;
    it.value()->setIcon(icon(action_icon_name(it.key()), icon_tint(theme_), 16));
  }
  for (const QPointer<QWidget>& w : b->segments) {
    if (w) style_segment(w);
  }
}

QWidget* ChatView::build_attachments(const QStringList& paths, QWidget* parent) {
  auto* strip = new QWidget(parent);
  strip->setAttribute(Qt::WA_StyledBackground, true);
  strip->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* layout = new QHBoxLayout(strip);
  layout->setContentsMargins(0, 4, 0, 4);
  layout->setSpacing(6);
  const QString thumb_style =
      QStringLiteral("QLabel { background: rgba(0,0,0,0.25); border-radius: 6px; padding: 2px; }");
  for (qsizetype i = 0; i < paths.size() && i < MAX_THUMBNAILS; ++i) {
    auto* thumb = new QLabel(strip);
    thumb->setObjectName(QStringLiteral("thumbnail"));
    thumb->setStyleSheet(thumb_style);
    const QPixmap image(paths[i]);
    if (!image.isNull()) {
      thumb->setPixmap(image.scaled(72, 72, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    } else {
      thumb->setText(QStringLiteral("📎"));
      thumb->setAlignment(Qt::AlignCenter);
      thumb->setFixedSize(72, 72);
    }
    layout->addWidget(thumb);
  }
  if (paths.size() > MAX_THUMBNAILS) {
    auto* more = new QLabel(QStringLiteral("+%1").arg(paths.size() - MAX_THUMBNAILS), strip);
    more->setObjectName(QStringLiteral("thumbnail_more"));
    more->setStyleSheet(QStringLiteral("QLabel { color: #cdd2dc; padding-left: 6px; padding-right: 6px; }"));
    layout->addWidget(more);
  }
  layout->addStretch();
  return strip;
}

void ChatView::on_scroll(int value) { stick_to_bottom_ = value >= verticalScrollBar()->maximum() - STICK_SLACK; }

void ChatView::scroll_to_bottom() {
  QScrollBar* bar = verticalScrollBar();
  bar->setValue(bar->maximum());
  stick_to_bottom_ = true;
}

void ChatView::defer_scroll_to_bottom() {
  if (scroll_due_) return;
  scroll_due_ = true;
  QTimer::singleShot(0, this, [this] {
    // As a flush does: what was just shown is laid out and drawn where it is
    // first, then the view moves up as drawn pixels and paints only the strip
    // that came into view. Moved while something on screen still waited to
    // be painted, the whole view would be painted again.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    scroll_due_ = false;
    QScrollBar* bar = verticalScrollBar();
    if (bar->value() != bar->maximum() && isVisible()) {
      QEvent request(QEvent::UpdateRequest);
      QCoreApplication::sendEvent(window(), &request);
    }
    scroll_to_bottom();
  });
}

void ChatView::restyle_all() {
  for (const BubblePtr& b : bubbles_) restyle_bubble(b);
}

void ChatView::set_theme(const QString& theme) {
  if (theme == theme_) return;
  theme_ = theme;
  content_->setStyleSheet(chat_sheet(theme_, ui_alpha_));
  restyle_all();
}

void ChatView::set_ui_alpha(double alpha) {
  const double clamped = clamp_ui_opacity(alpha);
  if (clamped == ui_alpha_) return;
  ui_alpha_ = clamped;
  content_->setStyleSheet(chat_sheet(theme_, ui_alpha_));
}

QString ChatView::style_sheet() const { return content_->styleSheet(); }

void ChatView::set_backdrop(const QColor& color) {
  static_cast<ChatContent*>(content_)->set_backdrop(color);
  for (QWidget* page : std::as_const(pages_)) static_cast<ChatPage*>(page)->follow_backdrop();
  const auto follow = [&color](const BubblePtr& b) {
    if (auto* row = static_cast<BubbleRow*>(b->container.data())) row->follow_backdrop();
    if (auto* card = static_cast<BubbleCard*>(b->card.data())) card->set_backdrop(color);
  };
  for (const BubblePtr& b : bubbles_) follow(b);
  for (const SpareBubble& spare : std::as_const(spare_bubbles_)) {
    if (spare.bubble) follow(spare.bubble);
  }
}

QColor ChatView::backdrop() const { return static_cast<const ChatContent*>(content_)->backdrop(); }

void ChatView::resizeEvent(QResizeEvent* event) {
  // Rows take other heights at another width.
  if (event->size().width() != event->oldSize().width()) fit_column_height();
  QScrollArea::resizeEvent(event);
  restyle_timer_.start();
}

}  // namespace lumora
