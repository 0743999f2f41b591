#include "modules/look/window_chrome.h"

#include "modules/look/icons.h"
#include "platform/os.h"
#include "platform/window_platform.h"
#include "platform/x11_window.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainterPath>
#include <QPointer>
#include <QPolygon>
#include <QRegion>
#include <QToolButton>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace lumora {

namespace {

void apply_rounded_mask(QWidget* widget, int radius) {
  if (widget->width() <= 0 || widget->height() <= 0) return;
  QPainterPath path;
  path.addRoundedRect(QRectF(widget->rect()), radius, radius);
  widget->setMask(QRegion(path.toFillPolygon().toPolygon()));
}

constexpr const char* SKIPS_TASKBAR = "lumora_skips_taskbar";

// Through XWayland: sets the skip-taskbar state each time the window is about
// to be mapped (the window manager drops it whenever the window is withdrawn),
// and maps a window shown again as a new X window: weston takes the position
// of a window mapped a second time from its frame, 32 pixels up and to the
// left, so each hide and show would walk it towards the corner.
class SkipTaskbarFilter : public QObject {
 public:
  explicit SkipTaskbarFilter(QWidget* widget) : QObject(widget), widget_(widget) { widget->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != widget_) return false;
    if (event->type() == QEvent::Show && widget_->windowHandle()) {
      platform::skip_taskbar_x11(static_cast<std::uintptr_t>(widget_->winId()));
    } else if (event->type() == QEvent::Hide && !event->spontaneous()) {
      // At once: a move made before the next show must reach no X window.
      QWindow* window = widget_->windowHandle();
      if (window && window->handle()) window->destroy();
    }
    return false;
  }

 private:
  QWidget* widget_;
};

class RoundedCornersFilter : public QObject {
 public:
  RoundedCornersFilter(QWidget* widget, int radius) : QObject(widget), widget_(widget), radius_(radius) {
    widget->installEventFilter(this);
    apply_rounded_mask(widget, radius);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == widget_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
      apply_rounded_mask(widget_, radius_);
    }
    return false;
  }

 private:
  QWidget* widget_;
  int radius_;
};

void place_floating(QWidget* target, QToolButton* button, int top, int right) {
  button->move(std::max(0, target->width() - right - button->width()), top);
  button->raise();
}

class FloatingCloseFilter : public QObject {
 public:
  FloatingCloseFilter(QWidget* target, QToolButton* button, int top, int right)
      : QObject(target), target_(target), button_(button), top_(top), right_(right) {
    target->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == target_ && button_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
      place_floating(target_, button_, top_, right_);
    }
    return false;
  }

 private:
  QWidget* target_;
  QPointer<QToolButton> button_;
  int top_;
  int right_;
};

class WindowDragFilter : public QObject {
 public:
  explicit WindowDragFilter(QWidget* window) : QObject(window), window_(window) { window->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Presses a child took never arrive here; a child that ignores one hands it
    // on to the window, which is then the watched object.
    if (watched != window_ || event->type() != QEvent::MouseButtonPress) return false;
    auto* press = static_cast<QMouseEvent*>(event);
    if (press->button() != Qt::LeftButton) return false;
    QWindow* handle = window_->windowHandle();
    if (!handle) return false;
    bool started = false;
    try {
      started = handle->startSystemMove();
    } catch (...) {
      started = false;
    }
    if (!started) return false;
    event->accept();
    return true;
  }

 private:
  QWidget* window_;
};

// The close glyph's grey is made for dark surfaces and all but vanishes on a
// light one; there it takes the light theme's muted text colour instead.
QString close_tint(QWidget* target) {
  const QColor bg = target->palette().color(target->backgroundRole());
  return bg.lightness() > 160 ? QStringLiteral("#5f6779") : QStringLiteral("#cdd2dc");
}

// Re-tints a close button whenever it is shown or the look around it changes.
class CloseTintFilter : public QObject {
 public:
  CloseTintFilter(QToolButton* button, QWidget* target) : QObject(button), button_(button), target_(target) {
    button->installEventFilter(this);
    target->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const auto type = event->type();
    const bool relevant = (watched == button_ && type == QEvent::Show) ||
                          (watched == target_ && (type == QEvent::PaletteChange || type == QEvent::StyleChange));
    if (relevant && target_) button_->setIcon(icon(QStringLiteral("x"), close_tint(target_), 14));
    return false;
  }

 private:
  QToolButton* button_;
  QPointer<QWidget> target_;
};

// The NSWindow behind a widget: its winId is the NSView.
std::uintptr_t mac_nswindow(QWidget* widget) {
  try {
    if (!widget || !platform::is_macos()) return 0;
    auto* api = platform::appkit_window_api();
    if (!api) return 0;
    const auto view = static_cast<std::uintptr_t>(widget->winId());
    if (view == 0) return 0;
    return api->window_of_view(view);
  } catch (...) {
    return 0;
  }
}

void apply_collection_behavior(std::uintptr_t ns_window) {
  if (auto* api = platform::appkit_window_api()) {
    api->set_collection_behavior(ns_window, NS_CB_CAN_JOIN_ALL_SPACES | NS_CB_FULLSCREEN_AUXILIARY);
  }
}

void force_foreground_windows(QWidget* window) {
  auto* api = platform::win32_window_api();
  if (!api) return;
  const auto hwnd = static_cast<std::uintptr_t>(window->winId());
  if (hwnd == 0) return;
  // Tapping Alt counts as user input, which lifts the foreground lock.
  api->keybd_event(VK_MENU, 0, 0, 0);
  api->keybd_event(VK_MENU, 0, KEYEVENTF_KEYUP, 0);
  const std::uint32_t fg_thread = api->get_window_thread_process_id(api->get_foreground_window());
  const std::uint32_t own_thread = api->get_current_thread_id();
  bool attached = false;
  if (fg_thread != 0 && fg_thread != own_thread) attached = api->attach_thread_input(own_thread, fg_thread, true);
  try {
    api->show_window(hwnd, SW_RESTORE);
    api->bring_window_to_top(hwnd);
    api->set_foreground_window(hwnd);
    api->set_focus(hwnd);
  } catch (...) {
  }
  if (attached) api->attach_thread_input(own_thread, fg_thread, false);
}

}  // namespace

void install_rounded_corners(QWidget* widget, int radius) {
  if (!widget) return;
  new RoundedCornersFilter(widget, radius);
}

void force_foreground(QWidget* window) {
  if (!window) return;
  try {
    window->raise();
    window->activateWindow();
  } catch (...) {
  }
  if (!platform::is_windows()) return;
  try {
    force_foreground_windows(window);
  } catch (...) {
  }
}

void install_mac_floating_panel(QWidget* widget) {
  try {
    if (const std::uintptr_t ns_window = mac_nswindow(widget)) apply_collection_behavior(ns_window);
  } catch (...) {
  }
}

void set_mac_floating(QWidget* widget, bool enabled) {
  try {
    const std::uintptr_t ns_window = mac_nswindow(widget);
    if (!ns_window) return;
    if (auto* api = platform::appkit_window_api()) {
      api->set_level(ns_window, enabled ? NS_FLOATING_WINDOW_LEVEL : NS_NORMAL_WINDOW_LEVEL);
    }
    apply_collection_behavior(ns_window);
  } catch (...) {
  }
}

bool set_stays_on_top(QWidget* window, bool on) {
  Qt::WindowFlags flags = window->windowFlags();
  flags.setFlag(Qt::WindowStaysOnTopHint, on);
  if (flags == window->windowFlags()) return false;
  QWindow* handle = window->windowHandle();
  if (!handle || !window->testAttribute(Qt::WA_WState_Created)) {
    window->setWindowFlags(flags);
    return true;
  }
  // setWindowFlags would make the native window anew.
  window->overrideWindowFlags(flags);
  handle->setFlags(flags);
  return true;
}

void hide_from_taskbar(QWidget* widget) {
  if (!widget) return;
  if (platform::x11_through_xwayland()) {
    // Qt raises a tool window before mapping it; XWayland window managers that
    // take the position only at the map (weston) then lose the position asked
    // for and show the window blank. A window that asks to skip the taskbar is
    // placed as asked and stays out of the taskbar all the same.
    if (!widget->property(SKIPS_TASKBAR).toBool()) {
      widget->setProperty(SKIPS_TASKBAR, true);
      new SkipTaskbarFilter(widget);
    }
    return;
  }
  const Qt::WindowFlags flags = widget->windowFlags();
  const Qt::WindowFlags wanted = flags | Qt::Tool;
  if (wanted != flags) widget->setWindowFlags(wanted);
}

QToolButton* make_close_button(QWidget* target, int size) {
  auto* button = new QToolButton(target);
  button->setIcon(icon(QStringLiteral("x"), QStringLiteral("#cdd2dc"), 14));
  button->setIconSize(QSize(14, 14));
  button->setToolTip(QStringLiteral("Close"));
  button->setCursor(Qt::PointingHandCursor);
  button->setFixedSize(size, size);
  button->setStyleSheet(
      QStringLiteral("QToolButton { background: transparent; border: 1px solid transparent; border-radius: 6px; "
                     "padding: 0px; }"
                     "QToolButton:hover { background: #c0392b; }"
                     "QToolButton:focus { border-color: #88c0d0; }"));
  QObject::connect(button, &QToolButton::clicked, target, &QWidget::close);
  new CloseTintFilter(button, target);
  return button;
}

QToolButton* install_floating_close_button(QWidget* target, int top, int right, int size) {
  QToolButton* button = make_close_button(target, size);
  button->show();
  place_floating(target, button, top, right);
  new FloatingCloseFilter(target, button, top, right);
  return button;
}

void install_window_drag(QWidget* window) {
  if (!window) return;
  new WindowDragFilter(window);
}

}  // namespace lumora
