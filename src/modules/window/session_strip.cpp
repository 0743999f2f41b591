#include "modules/window/session_strip.h"

#include "modules/core/profile_choices.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>

namespace lumora {

namespace {

// The dot is drawn in the application's font, which start-up picked among the
// installed ones. The sheet's first choice may be missing, and a stand-in
// without the character sends the font system through every installed font
// for one that has it while the window first shows.
QString dot_style(const QString& colour) {
  return QStringLiteral("color: %1; font-size: 14px; font-family: \"%2\";").arg(colour, QApplication::font().family());
}

}  // namespace

SessionStrip::SessionStrip(const QString& mode, QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("strip"));
  setStyleSheet(
      QStringLiteral("QFrame#strip { background: transparent; border: none; border-bottom: 1px solid #3b4256; }"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 8, 14, 8);
  row->setSpacing(10);

  connection_dot = new QLabel(QStringLiteral("●"), this);
  connection_dot->setStyleSheet(dot_style(QStringLiteral("#bf616a")));
  row->addWidget(connection_dot);
  connection_label = new QLabel(QStringLiteral("No session"), this);
  connection_label->setStyleSheet(QStringLiteral("color: #9aa3b8;"));
  row->addWidget(connection_label);
  row->addSpacing(4);
  row->addStretch();

  mode_combo = new QComboBox(this);
  for (const ModeChoice& m : MODE_CHOICES) mode_combo->addItem(QString::fromUtf8(m.shown), QString::fromUtf8(m.value));
  const int current = mode_combo->findData(mode);
  if (current >= 0) mode_combo->setCurrentIndex(current);
  mode_combo->setToolTip(QStringLiteral("Mode applies on the next session start"));
  // No label stands beside the choice; its tooltip names it.
  mode_combo->setAccessibleName(mode_combo->toolTip());
  connect(mode_combo, &QComboBox::currentIndexChanged, this,
          [this](int index) { Q_EMIT mode_changed(mode_or_default(mode_combo->itemData(index).toString())); });
  row->addWidget(mode_combo);

  btn_start = new QPushButton(QStringLiteral("Start session"), this);
  btn_start->setObjectName(QStringLiteral("primary"));
  connect(btn_start, &QPushButton::clicked, this, &SessionStrip::start_requested);
  row->addWidget(btn_start);
  btn_end = new QPushButton(QStringLiteral("End session"), this);
  btn_end->setObjectName(QStringLiteral("ghost"));
  btn_end->hide();
  connect(btn_end, &QPushButton::clicked, this, &SessionStrip::end_requested);
  row->addWidget(btn_end);
}

void SessionStrip::set_status(const QString& text, const QString& dot_colour) {
  connection_label->setText(text);
  connection_dot->setStyleSheet(dot_style(dot_colour));
}

void SessionStrip::select_mode(const QString& mode) {
  const int index = mode_combo->findData(mode);
  if (index < 0) return;
  const QSignalBlocker block(mode_combo);
  mode_combo->setCurrentIndex(index);
}

}  // namespace lumora
