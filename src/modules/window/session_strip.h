#pragma once

#include <QFrame>
#include <QString>

class QComboBox;
class QLabel;
class QPushButton;

namespace lumora {

// The row under the title: the connection status, the mode choice and the
// Start and End buttons.
class SessionStrip : public QFrame {
  Q_OBJECT
 public:
  // `mode` is the stored mode, already defaulted.
  SessionStrip(const QString& mode, QWidget* parent);

  void set_status(const QString& text, const QString& dot_colour);
  // Shows a mode without reporting it as the user's change.
  void select_mode(const QString& mode);

  QLabel* connection_dot = nullptr;
  QLabel* connection_label = nullptr;
  QComboBox* mode_combo = nullptr;
  QPushButton* btn_start = nullptr;
  QPushButton* btn_end = nullptr;

 Q_SIGNALS:
  void mode_changed(const QString& mode);
  void start_requested();
  void end_requested();
};

}  // namespace lumora
