/*
 * Builds the title row and lets the mouse act on the top-level window through it. The two buttons
 * just forward their signals; nothing here minimizes the window or shortens replies. A drag lives
 * in drag_offset_: a left press sets it, moves place the window by it and a release clears it. The
 * constructor finishes with set_theme, which can run again later to restyle both buttons.
 */
#include "modules/window/title_bar.h"

#include "modules/look/icons.h"
#include "modules/look/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QToolButton>

namespace lumora {

TitleBar::TitleBar(bool short_answers, QWidget* parent) : QFrame(parent) {
  setStyleSheet(QStringLiteral("QFrame { background: transparent; }"));
  setFixedHeight(44);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 6, 8, 6);
  row->setSpacing(8);

  auto* title = new QLabel(QStringLiteral("Lumora"), this);
  title->setObjectName(QStringLiteral("title"));
  title->setStyleSheet(QStringLiteral("font-weight: 600; font-size: 14px;"));
  row->addWidget(title);
  row->addStretch();

  btn_short = new QToolButton(this);
  btn_short->setText(QStringLiteral("Short answers"));
  btn_short->setCheckable(true);
  // Set before the connection below, so an initial true does not go out as short_answers_toggled.
  btn_short->setChecked(short_answers);
  btn_short->setCursor(Qt::PointingHandCursor);
  btn_short->setToolTip(
      QStringLiteral("When enabled, the AI keeps replies to 1–2 short sentences.\nSafe to toggle during a live "
                     "session — applies on the next reply."));
  connect(btn_short, &QToolButton::toggled, this, &TitleBar::short_answers_toggled);
  row->addWidget(btn_short);

  btn_min = new QToolButton(this);
  btn_min->setIconSize(QSize(14, 14));
  btn_min->setFixedSize(30, 28);
  btn_min->setCursor(Qt::PointingHandCursor);
  connect(btn_min, &QToolButton::clicked, this, &TitleBar::minimize_requested);
  row->addWidget(btn_min);
  // Has to come after both buttons exist, because set_theme dereferences them.
  set_theme(QStringLiteral("dark"));
}

void TitleBar::set_theme(const QString& theme) {
  // The dark look is the one the bar was drawn for; on the light surface its
  // light text and border would all but vanish, so there they come from the
  // light palette.
  const bool dark = theme == QLatin1String("dark");
  const Palette& p = lumora::palette(theme);
  const QString text = icon_tint(theme);
  const QString border = dark ? QStringLiteral("#3b4256") : p.border;
  const QString on = dark ? QStringLiteral("#88c0d0") : p.accent;
  const QString on_text = dark ? QStringLiteral("#1f2330") : QStringLiteral("#ffffff");
  const QString shade = dark ? QStringLiteral("255,255,255") : QStringLiteral("0,0,0");
  // %3 is a bare RGB triple completed inside rgba(): dark gives rgba(255,255,255,0.06) on hover,
  // light rgba(0,0,0,0.06). The focus rule stands after the checked one, so a focused toggle that
  // is on still shows its focus border.
  btn_short->setStyleSheet(
      QStringLiteral("QToolButton { background: transparent; color: %1; border: 1px solid %2; border-radius: 10px; "
                     "padding: 2px 10px; font-size: 11px; }"
                     "QToolButton:hover { background: rgba(%3,0.06); }"
                     "QToolButton:checked { background: %4; color: %5; border-color: %4; }"
                     "QToolButton:focus { border-color: %6; }")
          .arg(text, border, shade, on, on_text, dark ? QStringLiteral("#ffffff") : p.text));
  btn_min->setIcon(icon(QStringLiteral("minus"), text, 14));
  btn_min->setStyleSheet(
      QStringLiteral("QToolButton { background: transparent; border: 1px solid transparent; border-radius: 6px; }"
                     "QToolButton:hover { background: rgba(%1,0.08); }"
                     "QToolButton:focus { border-color: %2; }")
          .arg(shade, on));
}

void TitleBar::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    // The pointer's distance from the frame's corner, since move() places the frame too. A press
    // at (500,310) on a window at (400,300) stores (100,10); dragging to (520,330) then moves the
    // window to (420,320).
    drag_offset_ = event->globalPosition().toPoint() - window()->frameGeometry().topLeft();
    event->accept();
    return;
  }
  QFrame::mousePressEvent(event);
}

void TitleBar::mouseMoveEvent(QMouseEvent* event) {
  // Checking the held button as well keeps the window still if a release never reached the bar and
  // the offset is left over.
  if (drag_offset_ && (event->buttons() & Qt::LeftButton)) {
    window()->move(event->globalPosition().toPoint() - *drag_offset_);
    event->accept();
    return;
  }
  QFrame::mouseMoveEvent(event);
}

void TitleBar::mouseReleaseEvent(QMouseEvent* event) {
  drag_offset_.reset();
  QFrame::mouseReleaseEvent(event);
}

void TitleBar::mouseDoubleClickEvent(QMouseEvent* event) {
  // Qt sends the second press of a double click as this event, not as a press, so no drag offset
  // is held while the window changes size.
  QWidget* w = window();
  if (w->isMaximized()) {
    w->showNormal();
  } else {
    w->showMaximized();
  }
  event->accept();
}

}  // namespace lumora
