/*
 * Makes a window resizable by its outer margin. A filter on the application object turns the
 * global cursor position into an edge mask; moves turn the mask into an override cursor and a
 * highlight, and a left press turns it into a system resize. cursor_pushed_ tells whether the
 * filter has its one entry on Qt's override cursor stack, so that a push is matched by a single
 * pop. ResizeHighlight is a separate overlay that draws the mask it is given.
 */
#include "modules/look/resizing.h"

#include "modules/core/logging.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

namespace lumora {

namespace {

const Log LOG{"modules.resizing"};

}  // namespace

int edges_at(const QPoint& pos, int width, int height) {
  // In an 800 by 600 window with a margin of 6, x = 6 is still left and x = 794 already right. The
  // point (3, 597) gives LEFT | BOTTOM, 1 + 8 = 9.
  const int m = ResizeFilter::MARGIN;
  int edges = 0;
  if (pos.x() <= m) {
    edges |= LEFT;
  } else if (pos.x() >= width - m) {
    edges |= RIGHT;
  }
  if (pos.y() <= m) {
    edges |= TOP;
  } else if (pos.y() >= height - m) {
    edges |= BOTTOM;
  }
  return edges;
}

std::optional<Qt::CursorShape> cursor_for(int edges) {
  // Corners come first, because a mask such as LEFT | TOP would also pass the single-side tests
  // below.
  if (edges == (LEFT | TOP) || edges == (RIGHT | BOTTOM)) return Qt::SizeFDiagCursor;
  if (edges == (RIGHT | TOP) || edges == (LEFT | BOTTOM)) return Qt::SizeBDiagCursor;
  if (edges & (LEFT | RIGHT)) return Qt::SizeHorCursor;
  if (edges & (TOP | BOTTOM)) return Qt::SizeVerCursor;
  return std::nullopt;
}

Qt::Edges to_qt_edges(int edges) {
  // Mapped bit by bit because the values differ: LEFT is 1, which is Qt's top edge, so a plain
  // cast would swap left and top.
  Qt::Edges out;
  if (edges & LEFT) out |= Qt::LeftEdge;
  if (edges & RIGHT) out |= Qt::RightEdge;
  if (edges & TOP) out |= Qt::TopEdge;
  if (edges & BOTTOM) out |= Qt::BottomEdge;
  return out;
}

// ---------------------------------------------------------------- ResizeFilter

ResizeFilter::ResizeFilter(QWidget* window) : QObject(window), window_(window) {
  if (qApp) {
    qApp->installEventFilter(this);
    installed_ = true;
  }
}

ResizeFilter::~ResizeFilter() {
  // A cursor left on Qt's stack would outlive the window it belongs to.
  if (cursor_pushed_) QApplication::restoreOverrideCursor();
}

bool ResizeFilter::eventFilter(QObject* watched, QEvent* event) {
  // Exceptions must not pass through Qt's event delivery. After one, the hover state is cleared,
  // and returning false lets the event go on to its receiver.
  try {
    return filter(watched, event);
  } catch (const std::exception& e) {
    LOG.exception(QStringLiteral("ResizeFilter eventFilter crashed; recovering"), e);
  } catch (...) {
    LOG.exception(QStringLiteral("ResizeFilter eventFilter crashed; recovering"), QStringLiteral("unknown exception"));
  }
  try {
    reset();
  } catch (...) {
  }
  return false;
}

bool ResizeFilter::filter(QObject* watched, QEvent* event) {
  if (!installed_) return false;
  // The QPointer turns null when the window is destroyed, and events may still arrive before this
  // child object is deleted.
  if (!window_) {
    uninstall();
    return false;
  }
  QWidget* window = window_;
  if (!window->isVisible() || window->isMaximized() || window->isFullScreen()) {
    if (edges_ != 0 || cursor_pushed_) reset();
    return false;
  }
  switch (event->type()) {
    case QEvent::MouseMove:
    case QEvent::HoverMove: {
      // The event may be addressed to the native window, any child or another
      // window, so its own position says nothing; the global cursor does.
      const QPoint pos = QCursor::pos();
      const QRect frame = window->frameGeometry();
      if (!frame.contains(pos)) {
        if (edges_ != 0 || cursor_pushed_) reset();
        return false;
      }
      update_edges(edges_at(pos - frame.topLeft(), frame.width(), frame.height()));
      return false;
    }
    case QEvent::MouseButtonPress: {
      if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton) return false;
      const QPoint pos = QCursor::pos();
      const QRect frame = window->frameGeometry();
      if (!frame.contains(pos)) return false;
      // Worked out anew rather than taken from edges_, since a press can come without a move
      // before it.
      const int edges = edges_at(pos - frame.topLeft(), frame.width(), frame.height());
      if (edges == 0) return false;
      if (QWindow* handle = window->windowHandle()) {
        if (!handle->startSystemResize(to_qt_edges(edges))) LOG.debug(QStringLiteral("system resize refused"));
      }
      // The press is consumed even when no resize began, so a widget under the margin does not get
      // it.
      event->accept();
      return true;
    }
    case QEvent::Leave:
      if (watched == window) reset();
      return false;
    default:
      return false;
  }
}

void ResizeFilter::uninstall() {
  if (installed_ && qApp) qApp->removeEventFilter(this);
  installed_ = false;
  window_ = nullptr;
  edges_ = 0;
  if (cursor_pushed_) {
    QApplication::restoreOverrideCursor();
    cursor_pushed_ = false;
  }
}

void ResizeFilter::update_edges(int edges) {
  if (edges == edges_) return;
  edges_ = edges;
  const std::optional<Qt::CursorShape> shape = cursor_for(edges);
  // Zero has no shape, so the entry is popped. Otherwise the first edge pushes and later ones
  // replace the top: going from LEFT to LEFT | TOP swaps the cursor without growing the stack.
  if (!shape) {
    if (cursor_pushed_) {
      QApplication::restoreOverrideCursor();
      cursor_pushed_ = false;
    }
  } else if (cursor_pushed_) {
    QApplication::changeOverrideCursor(QCursor(*shape));
  } else {
    QApplication::setOverrideCursor(QCursor(*shape));
    cursor_pushed_ = true;
  }
  notify_window(edges);
}

void ResizeFilter::reset() {
  if (edges_ != 0) {
    edges_ = 0;
    // notify_window() swallows exceptions, so the cursor below is restored even when the window's
    // handler throws.
    notify_window(0);
  }
  if (cursor_pushed_) {
    QApplication::restoreOverrideCursor();
    cursor_pushed_ = false;
  }
}

void ResizeFilter::notify_window(int edges) {
  if (!window_) return;
  try {
    if (auto* host = dynamic_cast<ResizeHoverHost*>(window_.data())) host->set_resize_hover(edges);
  } catch (...) {
  }
}

// ---------------------------------------------------------------- ResizeHighlight

ResizeHighlight::ResizeHighlight(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_TranslucentBackground);
}

void ResizeHighlight::set_color(const QString& color) {
  color_ = QColor(color);
  if (edges_ != 0) update();
}

void ResizeHighlight::set_edges(int edges) {
  if (edges == edges_) return;
  edges_ = edges;
  update();
}

void ResizeHighlight::paintEvent(QPaintEvent*) {
  if (edges_ == 0) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(QPen(color_, 2));
  const QRect r = rect();
  if (edges_ & LEFT) p.drawLine(r.topLeft(), r.bottomLeft());
  // The right side of rect() is the last pixel column, 99 for a width of 100. Drawing at x = 98
  // keeps the 2 px pen inside the widget; the bottom line is moved in likewise.
  if (edges_ & RIGHT) p.drawLine(r.topRight() - QPoint(1, 0), r.bottomRight() - QPoint(1, 0));
  if (edges_ & TOP) p.drawLine(r.topLeft(), r.topRight());
  if (edges_ & BOTTOM) p.drawLine(r.bottomLeft() - QPoint(0, 1), r.bottomRight() - QPoint(0, 1));
}

}  // namespace lumora
