#pragma once

#include <QFrame>
#include <QPoint>

#include <optional>

class QToolButton;

namespace lumora {

// The main window's title row: the name, the "Short answers" toggle and the
// minimize button. Dragging it moves the window; a double click maximizes or
// restores it.
class TitleBar : public QFrame {
  Q_OBJECT
 public:
  TitleBar(bool short_answers, QWidget* parent);

  // Styles the toggle and the minimize button for the theme; the bar starts dark.
  void set_theme(const QString& theme);

  QToolButton* btn_short = nullptr;
  QToolButton* btn_min = nullptr;

 Q_SIGNALS:
  void short_answers_toggled(bool on);
  void minimize_requested();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  std::optional<QPoint> drag_offset_;
};

}  // namespace lumora
