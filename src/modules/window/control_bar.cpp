#include "modules/window/control_bar.h"

#include "modules/look/accessibility.h"
#include "modules/look/icons.h"
#include "modules/look/window_chrome.h"
#include "platform/os.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace lumora {

ControlBar::ControlBar(QWidget* parent, double ui_alpha) : QWidget(parent) {
  enable_accessibility();
  setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  if (!platform::is_macos()) hide_from_taskbar(this);
  setAttribute(Qt::WA_TranslucentBackground);
  ui_alpha_ = ui_alpha;
  build();
  install_mac_floating_panel(this);
  set_mac_floating(this, true);
}

QString ControlBar::card_style() const {
  const double a = std::clamp(ui_alpha_, 0.4, 1.0);
  // Halves go to the even neighbour.
  const int bg_alpha = static_cast<int>(std::nearbyint(235.0 * a));
  return QStringLiteral(
             "QFrame#card { background: rgba(20,24,38,%1); border: 1px solid rgba(255,255,255,30); "
             "border-radius: 18px; }")
      .arg(bg_alpha);
}

void ControlBar::build() {
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // The bar fits what it shows: it grows for "Listening…" or the End button,
  // and gives the room back when they go, instead of keeping an empty tail.
  outer->setSizeConstraint(QLayout::SetFixedSize);
  card_ = new QFrame(this);
  card_->setObjectName(QStringLiteral("card"));
  card_->setStyleSheet(card_style());
  outer->addWidget(card_);

  auto* row = new QHBoxLayout(card_);
  row->setContentsMargins(8, 5, 8, 5);
  row->setSpacing(4);

  btn_record = mk_primary(QStringLiteral("mic"), QStringLiteral("Listen"), QStringLiteral("Toggle listening"));
  connect(btn_record, &QPushButton::clicked, this, &ControlBar::toggle_record);
  btn_hide = mk_icon(QStringLiteral("eye"), QStringLiteral("Show / hide window"));
  connect(btn_hide, &QToolButton::clicked, this, &ControlBar::visibility_toggled);
  btn_notes = mk_icon(QStringLiteral("edit"), QStringLiteral("Notes"));
  connect(btn_notes, &QToolButton::clicked, this, &ControlBar::notes_requested);
  btn_past_sessions = mk_icon(QStringLiteral("file_text"), QStringLiteral("Past sessions"));
  connect(btn_past_sessions, &QToolButton::clicked, this, &ControlBar::past_sessions_requested);
  btn_settings = mk_icon(QStringLiteral("settings"), QStringLiteral("Settings"));
  connect(btn_settings, &QToolButton::clicked, this, &ControlBar::settings_requested);
  btn_end = mk_icon(QStringLiteral("power"), QStringLiteral("End session"));
  connect(btn_end, &QToolButton::clicked, this, &ControlBar::end_session_requested);
  // No session yet. Hidden before the first show, so the bar is mapped at the
  // width it keeps: some window managers take the position only at the map.
  btn_end->hide();
  btn_quit = mk_icon(QStringLiteral("x"), QStringLiteral("Quit"), true);
  connect(btn_quit, &QToolButton::clicked, this, &ControlBar::quit_requested);

  for (QWidget* w : std::initializer_list<QWidget*>{btn_record, btn_hide, btn_notes, btn_past_sessions, btn_settings,
                                                    btn_end, btn_quit}) {
    row->addWidget(w);
  }
  row->addStretch();
}

QPushButton* ControlBar::mk_primary(const QString& icon_name, const QString& label, const QString& tooltip) {
  auto* b = new QPushButton(QStringLiteral("  ") + label, card_);
  b->setIcon(icon(icon_name, QStringLiteral("#1e2230"), 15));
  b->setCursor(Qt::PointingHandCursor);
  b->setToolTip(tooltip);
  b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  b->setStyleSheet(QStringLiteral(
      "QPushButton { background: #88c0d0; color: #1e2230; border: 1px solid transparent; border-radius: 10px; "
      "padding: 6px 14px; font-weight: 600; }"
      "QPushButton:hover { background: #a3d1de; }"
      "QPushButton[recording=\"true\"] { background: #bf616a; color: #ffffff; }"
      "QPushButton:focus { border-color: #ffffff; }"));
  return b;
}

QToolButton* ControlBar::mk_icon(const QString& icon_name, const QString& tooltip, bool danger) {
  auto* b = new QToolButton(card_);
  b->setIcon(icon(icon_name, danger ? QStringLiteral("#ffb4b4") : QStringLiteral("#e5e9f0"), 16));
  b->setIconSize(QSize(16, 16));
  b->setFixedSize(34, 30);
  b->setCursor(Qt::PointingHandCursor);
  b->setToolTip(tooltip);
  b->setStyleSheet(QStringLiteral("QToolButton { background: transparent; border: 1px solid rgba(255,255,255,30); "
                                  "border-radius: 10px; }"
                                  "QToolButton:hover { background: %1; }"
                                  "QToolButton:focus { border-color: #88c0d0; }")
                       .arg(danger ? QStringLiteral("rgba(191,97,106,80)") : QStringLiteral("rgba(255,255,255,28)")));
  return b;
}

void ControlBar::toggle_record() {
  set_recording(!recording_);
  Q_EMIT record_toggled(recording_);
}

void ControlBar::set_recording(bool on) {
  recording_ = on;
  if (on) {
    btn_record->setText(QStringLiteral("  Listening…"));
    btn_record->setIcon(icon(QStringLiteral("stop"), QStringLiteral("#ffffff"), 15));
  } else {
    btn_record->setText(QStringLiteral("  Listen"));
    btn_record->setIcon(icon(QStringLiteral("mic"), QStringLiteral("#1e2230"), 15));
  }
  btn_record->setProperty("recording", on);
  btn_record->style()->unpolish(btn_record);
  btn_record->style()->polish(btn_record);
}

void ControlBar::set_ui_alpha(double alpha) {
  ui_alpha_ = alpha;
  card_->setStyleSheet(card_style());
}

void ControlBar::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    drag_pos_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    event->accept();
    return;
  }
  QWidget::mousePressEvent(event);
}

void ControlBar::mouseMoveEvent(QMouseEvent* event) {
  if (drag_pos_ && (event->buttons() & Qt::LeftButton)) {
    move(event->globalPosition().toPoint() - *drag_pos_);
    event->accept();
    return;
  }
  QWidget::mouseMoveEvent(event);
}

void ControlBar::mouseReleaseEvent(QMouseEvent* event) {
  drag_pos_.reset();
  QWidget::mouseReleaseEvent(event);
}

}  // namespace lumora
