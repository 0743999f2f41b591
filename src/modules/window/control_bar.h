#pragma once

#include <QPoint>
#include <QWidget>

#include <optional>

class QFrame;
class QPushButton;
class QToolButton;

namespace lumora {

// The floating pill of quick toggles. It only emits signals; the main window
// wires them, keeps the listening look in step and places the bar.
class ControlBar : public QWidget {
  Q_OBJECT
 public:
  explicit ControlBar(QWidget* parent = nullptr, double ui_alpha = 1.0);

  void set_recording(bool on);
  void set_ui_alpha(double alpha);

  bool recording() const { return recording_; }
  double ui_alpha() const { return ui_alpha_; }
  QString card_style() const;

  QPushButton* btn_record = nullptr;
  QToolButton* btn_hide = nullptr;
  QToolButton* btn_notes = nullptr;
  QToolButton* btn_past_sessions = nullptr;
  QToolButton* btn_settings = nullptr;
  QToolButton* btn_end = nullptr;
  QToolButton* btn_quit = nullptr;

 Q_SIGNALS:
  void record_toggled(bool on);
  void visibility_toggled();
  void settings_requested();
  void notes_requested();
  void past_sessions_requested();
  void end_session_requested();
  void quit_requested();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void build();
  QPushButton* mk_primary(const QString& icon_name, const QString& label, const QString& tooltip);
  QToolButton* mk_icon(const QString& icon_name, const QString& tooltip, bool danger = false);
  void toggle_record();

  std::optional<QPoint> drag_pos_;
  bool recording_ = false;
  double ui_alpha_ = 1.0;
  QFrame* card_ = nullptr;
};

}  // namespace lumora
