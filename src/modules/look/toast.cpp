/*
 * Shows short messages as frames stacked in the top-right corner of a parent widget. show() builds
 * a frame with its text, close button and one-shot timer, records it in entries_ and has
 * reposition() lay out the stack. The timer and the button both lead to dismiss(), which removes
 * the entry and closes the gap. A filter on the parent runs reposition() again when the parent is
 * resized or shown. entries_ stays in order of creation and is walked backwards, which puts the
 * newest toast on top.
 */
#include "modules/look/toast.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

#include <algorithm>
#include <functional>

namespace lumora {

namespace {

struct KindColors {
  const char* name;
  const char* background;
  const char* text;
  const char* accent;
};

// "info" has to stay first: colors_of falls back to KINDS[0] for an unknown kind.
constexpr KindColors KINDS[] = {
    {"info", "#3b4256", "#e5e9f0", "#88c0d0"},
    {"success", "#2f4838", "#e5e9f0", "#a3be8c"},
    {"warning", "#5a4a2c", "#fff5d6", "#ebcb8b"},
    {"error", "#5a3036", "#fff0f0", "#bf616a"},
};

const KindColors& colors_of(const QString& kind) {
  for (const KindColors& k : KINDS) {
    if (kind == QLatin1String(k.name)) return k;
  }
  return KINDS[0];
}

// Calls on_change when the parent is resized or shown. The filter returns false, so the parent
// still gets the event itself.
class ResizeHook : public QObject {
 public:
  ResizeHook(QWidget* parent, std::function<void()> on_change) : QObject(parent), on_change_(std::move(on_change)) {
    parent->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == parent() && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) on_change_();
    return false;
  }

 private:
  std::function<void()> on_change_;
};

int toast_height(QWidget* toast) {
  // A wrapped message needs the height for the fixed width, which the size hint may not give.
  int h = toast->sizeHint().height();
  if (toast->hasHeightForWidth()) h = std::max(h, toast->heightForWidth(ToastManager::WIDTH));
  return h;
}

}  // namespace

ToastManager::ToastManager(QWidget* parent) : QObject(parent), parent_(parent) {
  resize_hook_ = new ResizeHook(parent, [this] { reposition(); });
}

void ToastManager::show(const QString& message, const QString& kind, std::optional<int> duration_ms) {
  if (message.isEmpty()) return;
  const KindColors& k = colors_of(kind);

  auto* toast = new QFrame(parent_);
  toast->setObjectName(QStringLiteral("toast"));
  toast->setAttribute(Qt::WA_StyledBackground, true);
  toast->setProperty("kind", QString::fromLatin1(k.name));
  // The selector names the object because QLabel is a QFrame too; a bare QFrame rule would draw
  // the accent border round the message as well.
  toast->setStyleSheet(QStringLiteral("QFrame#toast { background-color: %1; color: %2; border: none; "
                                      "border-left: 3px solid %3; border-radius: 10px; }")
                           .arg(QLatin1String(k.background), QLatin1String(k.text), QLatin1String(k.accent)));
  toast->setFixedWidth(WIDTH);
  auto* shadow = new QGraphicsDropShadowEffect(toast);
  shadow->setBlurRadius(28);
  shadow->setColor(QColor(0, 0, 0, 160));
  shadow->setOffset(0, 6);
  toast->setGraphicsEffect(shadow);

  auto* row = new QHBoxLayout(toast);
  row->setContentsMargins(12, 10, 8, 10);
  row->setSpacing(10);
  auto* label = new QLabel(message, toast);
  label->setObjectName(QStringLiteral("toast_message"));
  label->setWordWrap(true);
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QLatin1String(k.text)));
  row->addWidget(label, 1);
  auto* close = new QToolButton(toast);
  close->setObjectName(QStringLiteral("toast_close"));
  close->setText(QStringLiteral("✕"));
  // The mark is a glyph, not a word: it is named like an icon.
  close->setToolTip(QStringLiteral("Close"));
  close->setAccessibleName(close->toolTip());
  close->setCursor(Qt::PointingHandCursor);
  close->setStyleSheet(
      QStringLiteral("QToolButton { color: rgba(255, 255, 255, 160); background: transparent; "
                     "border: 1px solid transparent; border-radius: 6px; padding: 0px 4px; } "
                     "QToolButton:hover { color: #ffffff; } QToolButton:focus { border-color: #ffffff; }"));
  row->addWidget(close, 0, Qt::AlignTop);

  toast->resize(WIDTH, toast_height(toast));
  toast->show();
  toast->raise();

  auto* timer = new QTimer(toast);
  timer->setSingleShot(true);
  entries_.append({toast, timer});
  // A raw pointer could outlive the frame; the guard turns null then, and dismiss() ignores null.
  QPointer<QFrame> guard(toast);
  connect(timer, &QTimer::timeout, this, [this, guard] { dismiss(guard.data()); });
  connect(close, &QToolButton::clicked, this, [this, guard] { dismiss(guard.data()); });
  // None and 0 both give 3500 ms; 1000 gives 1000.
  timer->start(duration_ms && *duration_ms != 0 ? *duration_ms : DEFAULT_DURATION_MS);
  reposition();
}

void ToastManager::info(const QString& message, std::optional<int> duration_ms) {
  show(message, QStringLiteral("info"), duration_ms);
}
void ToastManager::success(const QString& message, std::optional<int> duration_ms) {
  show(message, QStringLiteral("success"), duration_ms);
}
void ToastManager::warning(const QString& message, std::optional<int> duration_ms) {
  show(message, QStringLiteral("warning"), duration_ms);
}
void ToastManager::error(const QString& message, std::optional<int> duration_ms) {
  show(message, QStringLiteral("error"), duration_ms);
}

QList<QFrame*> ToastManager::toasts() const {
  QList<QFrame*> out;
  for (const ToastEntry& e : entries_) {
    if (e.widget) out.append(e.widget.data());
  }
  return out;
}

void ToastManager::dismiss(QFrame* widget) {
  if (!widget) return;
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [widget](const ToastEntry& e) { return e.widget.data() == widget; });
  if (it == entries_.end()) return;  // already dismissed
  // Copied and erased before the widget is touched, so a second call for the same toast, say a
  // timeout just after a click, finds no entry and returns.
  const ToastEntry entry = *it;
  entries_.erase(it);
  try {
    if (entry.timer) entry.timer->stop();
    widget->hide();
    // The call can come from the toast's own button or timer, which must not be destroyed while
    // its signal is still running, so deletion waits for the event loop.
    widget->deleteLater();
  } catch (...) {
  }
  reposition();
}

void ToastManager::reposition() {
  // Frames deleted elsewhere leave a null pointer; dropping them first lets the loop below use the
  // widgets unchecked.
  entries_.removeIf([](const ToastEntry& e) { return e.widget.isNull(); });
  if (entries_.isEmpty()) return;
  // With a parent 420 wide, right is 406 and the toasts start at x = 86. If the newest is 50 high,
  // it sits at y = 14 and the next one at 14 + 50 + 8 = 72.
  const int right = parent_->width() - MARGIN;
  int y = MARGIN;
  for (auto it = entries_.crbegin(); it != entries_.crend(); ++it) {
    QFrame* toast = it->widget.data();
    const int h = toast_height(toast);
    toast->resize(WIDTH, h);
    toast->move(right - WIDTH, y);
    y += toast->height() + SPACING;
  }
}

}  // namespace lumora
