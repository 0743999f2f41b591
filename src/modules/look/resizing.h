#pragma once

#include <QColor>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <optional>

namespace lumora {

// Edge mask bits.
inline constexpr int LEFT = 1;
inline constexpr int TOP = 2;
inline constexpr int RIGHT = 4;
inline constexpr int BOTTOM = 8;

// The edges under a point relative to the window's top-left corner. Both bounds
// are inclusive; left wins over right and top over bottom on a tiny window.
int edges_at(const QPoint& pos, int width, int height);

// The resize cursor of a mask; none for 0.
std::optional<Qt::CursorShape> cursor_for(int edges);

// A mask as Qt edges, for the moment a resize is handed to the window system.
Qt::Edges to_qt_edges(int edges);

// A window that shows which of its edges the pointer is on.
class ResizeHoverHost {
 public:
  virtual ~ResizeHoverHost() = default;
  virtual void set_resize_hover(int edges) = 0;
};

// Watches every mouse event of the program for the target window's margin:
// sets the resize cursor, tells the window (when it is a ResizeHoverHost)
// which edges to light, and hands a left press there to the window system.
// A child of the target, installed on the application object at once.
class ResizeFilter : public QObject {
  Q_OBJECT
 public:
  static constexpr int MARGIN = 6;

  explicit ResizeFilter(QWidget* window);
  ~ResizeFilter() override;

  QWidget* target() const { return window_; }
  int edges() const { return edges_; }
  bool cursor_pushed() const { return cursor_pushed_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool filter(QObject* watched, QEvent* event);
  void uninstall();
  void update_edges(int edges);
  void reset();
  void notify_window(int edges);

  QPointer<QWidget> window_;
  bool installed_ = false;
  int edges_ = 0;
  bool cursor_pushed_ = false;
};

// A transparent overlay that paints the hovered edges; it never takes a click.
class ResizeHighlight : public QWidget {
  Q_OBJECT
 public:
  explicit ResizeHighlight(QWidget* parent);

  void set_color(const QString& color);
  void set_edges(int edges);

  int edges() const { return edges_; }
  QColor color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int edges_ = 0;
  QColor color_{QStringLiteral("#88c0d0")};
};

}  // namespace lumora
