/*
 * Builds the chat's input area: a text box that sizes itself to its wrapped lines, a row of
 * attachment chips, and the buttons around them. Enter and the Send button both end in on_submit,
 * which emits the trimmed text together with the attachment list. Image files dropped anywhere on
 * the area, the text box included, go through dropEvent to add_attachment. The path list and the
 * chip list describe the same attachments, so adding, removing and clearing change both together
 * and show or hide the row to match. The theme and opacity are kept because the style sheets are
 * rebuilt from them.
 */
#include "modules/chat/composer.h"

#include "modules/look/accessibility.h"
#include "modules/look/icons.h"
#include "modules/look/theme.h"

#include <QAbstractTextDocumentLayout>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMimeData>
#include <QPixmap>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QUrl>
#include <QVBoxLayout>
#include <QtMath>

#include <algorithm>

namespace lumora {

namespace {

// White overlays suit the dark card; the light card needs dark ones to show.
QString overlay_rgb(const QString& theme) {
  // Any name other than "dark" gets the dark overlay. The result is a bare colour triple, so that
  // each sheet can add its own alpha inside rgba().
  return theme == QLatin1String("dark") ? QStringLiteral("255,255,255") : QStringLiteral("0,0,0");
}

// The idle border is transparent rather than absent: focus then only recolours a pixel that is
// already reserved, and the icon does not shift.
QString tool_style(const QString& theme) {
  return QStringLiteral(
             "QToolButton { background: transparent; border: 1px solid transparent; border-radius: 8px; padding: 0px; } "
             "QToolButton:hover { background: rgba(%1,0.08); } "
             "QToolButton:pressed { background: rgba(%1,0.16); } "
             "QToolButton:focus { border-color: %2; }")
      .arg(overlay_rgb(theme), lumora::palette(theme).accent);
}

}  // namespace

// --- AutoTextEdit

AutoTextEdit::AutoTextEdit(QWidget* parent) : QPlainTextEdit(parent) {
  setPlaceholderText(QStringLiteral("Type a message — attach images, hit Enter to send."));
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  document()->setDocumentMargin(6);
  setFrameShape(QFrame::NoFrame);
  // Typing or pasting changes the laid-out size without resizing the widget, so this signal covers
  // what resizeEvent does not see.
  connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
          &AutoTextEdit::adjust_height);
  adjust_height();
}

// Counts lines as laid out, not newlines: a paragraph wrapped into three lines, an empty one and a
// short one give 3 + 1 + 1 = 5.
int AutoTextEdit::visual_lines() const {
  auto* layout = qobject_cast<QPlainTextDocumentLayout*>(document()->documentLayout());
  int lines = 0;
  for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
    // The plain-text layout lays blocks out lazily; a block not yet laid out would report no lines
    // and the box would come out too short.
    if (layout) layout->ensureBlockLayout(block);
    const int n = block.layout() ? block.layout()->lineCount() : 0;
    // A block that has no line count yet still takes up one line.
    lines += std::max(1, n);
  }
  return std::max(1, lines);
}

void AutoTextEdit::adjust_height() {
  // The plain-text layout wraps at the viewport's width, which Qt keeps in step
  // on every resize; before the first layout it has none and does not wrap.
  const int lines = std::clamp(visual_lines(), MIN_LINES, MAX_LINES);
  // The editor lays lines out at the font's exact height rounded up, which can
  // exceed the integer line spacing; sizing by the spacing alone would leave
  // the last line cut off and the scroll bar showing from about six lines.
  const int line = std::max(fontMetrics().lineSpacing(), qCeil(QFontMetricsF(font()).height()));
  // With no frame and the margin of 6 set in the constructor this is 12 + 0 + 6 = 18 px, so three
  // lines of 17 px make a box 69 px high.
  const int chrome = static_cast<int>(2 * document()->documentMargin()) + 2 * frameWidth() + 6;
  const int h = std::max(lines * line + chrome, MIN_LINES * line + chrome);
  // setFixedHeight can resize the box, and resizeEvent calls this method again; the comparison
  // ends that round once the height fits. The minimum and maximum are compared too, because a
  // matching height alone does not mean it is fixed.
  if (height() != h || minimumHeight() != h || maximumHeight() != h) setFixedHeight(h);
}

void AutoTextEdit::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  // Returns before the base class sees the key, so a submitting Enter adds no line break to the
  // text. Both the main and the keypad key count.
  if (enter && !(event->modifiers() & Qt::ShiftModifier)) {
    event->accept();
    Q_EMIT submit();
    return;
  }
  QPlainTextEdit::keyPressEvent(event);
}

void AutoTextEdit::resizeEvent(QResizeEvent* event) {
  // The base class goes first, so that the lines are counted for the new width: a narrower box
  // wraps into more lines and must grow.
  QPlainTextEdit::resizeEvent(event);
  adjust_height();
}

// --- Chip

Chip::Chip(const QString& path, const QString& theme, QWidget* parent) : QFrame(parent), path_(path), theme_(theme) {
  // The sheet below selects by this name. A plain QFrame rule would also match the labels inside,
  // as QLabel is a QFrame, and give each its own border.
  setObjectName(QStringLiteral("chip"));
  setAttribute(Qt::WA_StyledBackground, true);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(6, 4, 6, 4);
  layout->setSpacing(6);

  auto* thumb = new QLabel(this);
  thumb->setObjectName(QStringLiteral("chip_thumb"));
  // The pixmap is null when the file is missing or cannot be decoded, and the chip then shows a
  // paperclip. A 280x140 picture becomes 28x14, since the aspect ratio is kept.
  const QPixmap image(path);
  if (!image.isNull()) {
    thumb->setPixmap(image.scaled(28, 28, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  } else {
    thumb->setText(QStringLiteral("📎"));
    thumb->setAlignment(Qt::AlignCenter);
    thumb->setFixedSize(28, 28);
  }
  layout->addWidget(thumb);

  auto* name = new QLabel(short_name(path), this);
  name->setObjectName(QStringLiteral("chip_name"));
  // Otherwise the label would guess the format, and a file name that contains tags could be shown
  // as markup.
  name->setTextFormat(Qt::PlainText);
  name->setToolTip(path);
  layout->addWidget(name);

  auto* close = new QToolButton(this);
  close->setObjectName(QStringLiteral("chip_close"));
  close->setIcon(icon(QStringLiteral("x"), icon_tint(theme), 14));
  close->setCursor(Qt::PointingHandCursor);
  close->setToolTip(QStringLiteral("Remove attachment"));
  close->setStyleSheet(QStringLiteral("QToolButton { background: transparent; border: 1px solid transparent; "
                                      "border-radius: 6px; padding: 0px 4px; } "
                                      "QToolButton:hover { background: rgba(%1,0.08); } "
                                      "QToolButton:focus { border-color: %2; }")
                           .arg(overlay_rgb(theme), lumora::palette(theme).accent));
  // The chip only announces the click and does not delete itself; its owner has to update its own
  // lists first.
  connect(close, &QToolButton::clicked, this, [this] { Q_EMIT removed(this); });
  layout->addWidget(close);

  const Palette& p = lumora::palette(theme);
  setStyleSheet(QStringLiteral("QFrame#chip { background-color: %1; border: 1px solid %2; border-radius: 14px; }")
                    .arg(p.surface_alt, p.border));
}

// The result never exceeds 19 characters: a name of 19 stays whole, one of 20 becomes its first 18
// plus the ellipsis.
QString Chip::short_name(const QString& path) {
  const QString name = QFileInfo(path).fileName();
  return name.size() > 19 ? name.left(18) + QStringLiteral("…") : name;
}

// --- Composer

const QStringList Composer::IMAGE_EXTS{QStringLiteral(".bmp"), QStringLiteral(".gif"),  QStringLiteral(".jpg"),
                                       QStringLiteral(".png"), QStringLiteral(".jpeg"), QStringLiteral(".webp")};

Composer::Composer(const QString& theme, QWidget* parent, double ui_alpha)
    : QWidget(parent), theme_(theme), ui_alpha_(clamp_ui_opacity(ui_alpha)) {
  enable_accessibility();
  setObjectName(QStringLiteral("composer_root"));
  setAcceptDrops(true);
  // Runs last because it reads theme_ and the clamped ui_alpha_ for the sheets and icons.
  build();
}

// Judges by the name alone and never opens the file. The listed suffixes are lower case and
// include the dot, so only the path is lowered: "photo.PNG" passes, a file called just "png" does
// not.
bool Composer::is_image_path(const QString& path) {
  const QString lower = path.toLower();
  return std::any_of(IMAGE_EXTS.begin(), IMAGE_EXTS.end(),
                     [&lower](const QString& ext) { return lower.endsWith(ext); });
}

void Composer::build() {
  // A QWidget subclass paints a style sheet background only with this attribute set.
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("QWidget#composer_root { background: transparent; }"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(12, 6, 12, 12);
  outer->setSpacing(6);

  chips_row_ = new QWidget(this);
  chips_row_->setObjectName(QStringLiteral("chips_row"));
  chips_layout_ = new QHBoxLayout(chips_row_);
  chips_layout_->setContentsMargins(0, 0, 0, 0);
  chips_layout_->setSpacing(6);
  // This stretch must stay the last item: it keeps the chips to the left, and add_attachment
  // inserts just before it.
  chips_layout_->addStretch();
  chips_row_->hide();
  outer->addWidget(chips_row_);

  card_ = new QFrame(this);
  card_->setObjectName(QStringLiteral("composer_card"));
  card_->setAttribute(Qt::WA_StyledBackground, true);
  card_->setStyleSheet(card_style());
  auto* card_layout = new QVBoxLayout(card_);
  card_layout->setContentsMargins(8, 6, 8, 6);
  card_layout->setSpacing(4);

  text_edit_ = new AutoTextEdit(card_);
  // The text box takes drops itself and would insert dropped files as links;
  // files dropped there are the composer's, as anywhere else on it.
  text_edit_->viewport()->installEventFilter(this);
  // The application's input padding would eat into the line-based height.
  text_edit_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; border: none; padding: 0px; }"));
  connect(text_edit_, &AutoTextEdit::submit, this, &Composer::on_submit);
  // Tab leaves the box for the buttons instead of typing a tab: the composer
  // must be usable without a mouse.
  text_edit_->setTabChangesFocus(true);
  text_edit_->setAccessibleName(QStringLiteral("Message"));
  text_edit_->setAccessibleDescription(text_edit_->placeholderText());
  card_layout->addWidget(text_edit_);

  auto* bottom = new QHBoxLayout();
  bottom->setContentsMargins(0, 0, 0, 0);
  bottom->setSpacing(6);
  // The tool buttons are children of card_, so the card has to exist by now. Tab visits the
  // controls in the order they are created: text box, these three, then Send.
  btn_attach_ = tool(QStringLiteral("paperclip"), QStringLiteral("Attach images"));
  connect(btn_attach_, &QToolButton::clicked, this, &Composer::attach_images_requested);
  btn_screenshot_ = tool(QStringLiteral("camera"), QStringLiteral("Attach screenshot"));
  connect(btn_screenshot_, &QToolButton::clicked, this, &Composer::attach_screenshot_requested);
  btn_mic_ = tool(QStringLiteral("mic"), QStringLiteral("Toggle listening"));
  connect(btn_mic_, &QToolButton::clicked, this, &Composer::toggle_listen_requested);
  bottom->addWidget(btn_attach_);
  bottom->addWidget(btn_screenshot_);
  bottom->addWidget(btn_mic_);
  bottom->addStretch();
  hint_ = new QLabel(QStringLiteral("Enter / Ctrl+Enter to send · Shift+Enter for newline"), card_);
  hint_->setObjectName(QStringLiteral("composer_hint"));
  hint_->setStyleSheet(QStringLiteral("color: #9aa3b8; font-size: 11px;"));
  bottom->addWidget(hint_);

  btn_send_ = new QPushButton(QStringLiteral("  Send"), card_);
  btn_send_->setObjectName(QStringLiteral("primary"));
  btn_send_->setIcon(icon(QStringLiteral("send"), lumora::palette(theme_).bg, 15));
  btn_send_->setCursor(Qt::PointingHandCursor);
  connect(btn_send_, &QPushButton::clicked, this, &Composer::on_submit);
  bottom->addWidget(btn_send_);
  card_layout->addLayout(bottom);
  outer->addWidget(card_);
}

QToolButton* Composer::tool(const QString& icon_name, const QString& tooltip) {
  auto* button = new QToolButton(card_);
  // Remembered on the button so that set_theme can draw the same icon again in the new tint.
  button->setProperty("icon_name", icon_name);
  button->setIcon(icon(icon_name, icon_tint(theme_), 18));
  button->setIconSize(QSize(18, 18));
  button->setFixedSize(32, 32);
  button->setCursor(Qt::PointingHandCursor);
  button->setToolTip(tooltip);
  button->setStyleSheet(tool_style(theme_));
  return button;
}

QString Composer::card_style() const {
  const Palette& p = lumora::palette(theme_);
  // The opacity goes into the card's fill only; the border colours are used as the palette gives
  // them.
  return QStringLiteral(
             "QFrame#composer_card { background-color: %1; border: 1px solid %2; border-radius: 14px; } "
             "QFrame#composer_card:focus-within { border: 1px solid %3; }")
      .arg(hex_to_rgba(p.surface, ui_alpha_), p.border, p.accent);
}

void Composer::on_submit() {
  const QString text = text_edit_->toPlainText().trimmed();
  // Text of nothing but whitespace counts as empty, yet attachments alone may be sent, with an
  // empty text.
  if (text.isEmpty() && attachments_.isEmpty()) return;
  Q_EMIT send_requested(text, attachments_);
}

void Composer::add_attachment(const QString& path) {
  // Paths are compared as exact strings. The file type is not checked here; dropEvent filters its
  // files before calling.
  if (path.isEmpty() || attachments_.contains(path)) return;
  attachments_.append(path);
  auto* chip = new Chip(path, theme_, chips_row_);
  connect(chip, &Chip::removed, this, &Composer::remove_chip);
  chips_.append(chip);
  // With two chips and the stretch, count() is 3, so the new chip goes in at index 2, after the
  // chips and before the stretch.
  chips_layout_->insertWidget(chips_layout_->count() - 1, chip);
  chips_row_->show();
}

// Runs while the chip is still emitting its signal, so the chip is hidden at once but deleted only
// when control is back in the event loop.
void Composer::remove_chip(Chip* chip) {
  if (!chip) return;
  attachments_.removeAll(chip->path());
  chips_.removeAll(chip);
  chips_layout_->removeWidget(chip);
  chip->hide();
  chip->deleteLater();
  if (attachments_.isEmpty()) chips_row_->hide();
}

void Composer::clear() {
  text_edit_->clear();
  // Chips are taken down here rather than through remove_chip, which would change chips_ while
  // this loop walks it.
  for (Chip* chip : chips_) {
    chips_layout_->removeWidget(chip);
    chip->hide();
    chip->deleteLater();
  }
  chips_.clear();
  attachments_.clear();
  chips_row_->hide();
}

void Composer::focus_input() { text_edit_->setFocus(Qt::OtherFocusReason); }

void Composer::set_theme(const QString& theme) {
  theme_ = theme;
  card_->setStyleSheet(card_style());
  btn_send_->setIcon(icon(QStringLiteral("send"), lumora::palette(theme_).bg, 15));
  for (QToolButton* b : {btn_attach_, btn_screenshot_, btn_mic_}) {
    // The tint is drawn into the icon itself, so a new style sheet alone would leave the old
    // colour.
    b->setIcon(icon(b->property("icon_name").toString(), icon_tint(theme_), 18));
    b->setStyleSheet(tool_style(theme_));
  }
  for (Chip* chip : chips_) chip->set_theme(theme);
}

void Composer::set_ui_alpha(double alpha) {
  ui_alpha_ = clamp_ui_opacity(alpha);
  card_->setStyleSheet(card_style());
}

namespace {

// One local file among the URLs is enough, whatever its type. Dragged text and web links give
// false and stay with the text box.
bool carries_local_files(const QMimeData* data) {
  if (!data || !data->hasUrls()) return false;
  const QList<QUrl> urls = data->urls();
  return std::any_of(urls.begin(), urls.end(), [](const QUrl& u) { return u.isLocalFile(); });
}

}  // namespace

// Watches the text box's viewport, where a scroll area receives its drags. A drag with local files
// is handed to the composer's own handlers and consumed, even when they refuse it: a dropped
// "notes.txt" is neither attached nor inserted as a link. Everything else passes through to the
// box.
bool Composer::eventFilter(QObject* watched, QEvent* event) {
  if (watched == text_edit_->viewport()) {
    switch (event->type()) {
      case QEvent::DragEnter:
        if (!carries_local_files(static_cast<QDragEnterEvent*>(event)->mimeData())) break;
        dragEnterEvent(static_cast<QDragEnterEvent*>(event));
        return true;
      case QEvent::DragMove:
        if (!carries_local_files(static_cast<QDragMoveEvent*>(event)->mimeData())) break;
        dragMoveEvent(static_cast<QDragMoveEvent*>(event));
        return true;
      case QEvent::Drop:
        if (!carries_local_files(static_cast<QDropEvent*>(event)->mimeData())) break;
        dropEvent(static_cast<QDropEvent*>(event));
        return true;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void Composer::dragEnterEvent(QDragEnterEvent* event) {
  const QMimeData* data = event->mimeData();
  if (data && data->hasUrls()) {
    const QList<QUrl> urls = data->urls();
    // One local image is enough to accept the drag; dropEvent sorts out the rest.
    if (std::any_of(urls.begin(), urls.end(),
                    [](const QUrl& u) { return u.isLocalFile() && is_image_path(u.toLocalFile()); })) {
      event->acceptProposedAction();
      return;
    }
  }
  event->ignore();
}

void Composer::dragMoveEvent(QDragMoveEvent* event) {
  // File types are not looked at again here: moves follow an accepted enter, and dropEvent tests
  // each file itself.
  if (event->mimeData() && event->mimeData()->hasUrls()) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void Composer::dropEvent(QDropEvent* event) {
  bool found = false;
  if (const QMimeData* data = event->mimeData(); data && data->hasUrls()) {
    for (const QUrl& url : data->urls()) {
      // Unsuitable files are skipped, not fatal: dropping a.png, notes.txt and b.jpg together adds
      // two chips.
      if (!url.isLocalFile() || !is_image_path(url.toLocalFile())) continue;
      add_attachment(url.toLocalFile());
      // Set even if add_attachment ignored the path as a duplicate, so dropping the same image
      // twice still counts as accepted.
      found = true;
    }
  }
  if (!found) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  focus_input();
}

}  // namespace lumora
