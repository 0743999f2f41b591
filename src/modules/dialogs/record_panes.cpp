/*
 * Builds the parts that the record windows have in common: window chrome, a two-column frame,
 * headings, a list, a delete button, a document viewer and a text shortener. The functions keep no
 * state. Widgets and layouts go into Qt's parent tree, so a caller uses the returned pointers but
 * does not delete them.
 */
#include "modules/dialogs/record_panes.h"

#include "modules/look/icons.h"
#include "modules/look/window_chrome.h"

#include <QAbstractItemView>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QTextBrowser>
#include <QToolButton>
#include <QVBoxLayout>

namespace lumora::panes {

void install_floating_chrome(QWidget* window) {
  // A system title bar would be cut by the rounded mask; the window brings its own close button.
  window->setWindowFlag(Qt::FramelessWindowHint);
  hide_from_taskbar(window);
  install_rounded_corners(window, 12);
  install_window_drag(window);
  install_floating_close_button(window);
}

// Puts a layout on `window`, which must not have one yet, since Qt refuses a second. The left
// column is a widget because a maximum width can be set on a widget but not on a bare layout; the
// right one is a layout with stretch 1.
Columns two_columns(QWidget* window, int left_width, const QString& left_heading, const QString& right_heading) {
  auto* outer = new QHBoxLayout(window);
  outer->setContentsMargins(16, 16, 16, 16);
  outer->setSpacing(14);
  Columns columns{};
  columns.left_box = new QWidget(window);
  columns.left_box->setMaximumWidth(left_width);
  columns.left = new QVBoxLayout(columns.left_box);
  columns.left->setContentsMargins(0, 0, 0, 0);
  columns.left->setSpacing(8);
  columns.left->addWidget(heading(left_heading, columns.left_box));
  outer->addWidget(columns.left_box);
  columns.right = new QVBoxLayout();
  columns.right->setSpacing(8);
  columns.right->addWidget(heading(right_heading, window));
  outer->addLayout(columns.right, 1);
  return columns;
}

QLabel* heading(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 600;"));
  return label;
}

QListWidget* make_list(QWidget* parent) {
  auto* list = new QListWidget(parent);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setStyleSheet(QStringLiteral(
      "QListWidget { background: transparent; border: 1px solid #3b4256; border-radius: 8px; padding: 4px; }"
      "QListWidget::item { padding: 8px 10px; border-radius: 6px; margin: 2px 0px; }"
      "QListWidget::item:selected { background: #2f3447; color: #e5e9f0; }"));
  return list;
}

QToolButton* make_delete_button(const QString& tooltip, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setIcon(icon(QStringLiteral("x"), QStringLiteral("#ffb4b4"), 14));
  button->setIconSize(QSize(14, 14));
  // The leading space keeps the text off the icon.
  button->setText(QStringLiteral(" Delete"));
  button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  button->setToolTip(tooltip);
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(QStringLiteral(
      "QToolButton { padding: 4px 10px; border: 1px solid #3b4256; border-radius: 6px; color: #ffb4b4; }"
      "QToolButton:hover { background: rgba(191,97,106,0.15); }"));
  return button;
}

QTextBrowser* make_document_viewer(QWidget* parent) {
  auto* viewer = new QTextBrowser(parent);
  viewer->setReadOnly(true);
  viewer->setOpenExternalLinks(true);
  // The frame is switched off because the style sheet draws its own border.
  viewer->setFrameShape(QFrame::NoFrame);
  viewer->setStyleSheet(QStringLiteral("QTextBrowser { background: #1f2433; color: #e5e9f0; "
                                       "border: 1px solid #3b4256; border-radius: 10px; padding: 14px; }"));
  return viewer;
}

// Counts code points, taking a surrogate pair as one step of two units. With limit 3, "a😀bc" moves
// `cut` through 1, 3 and 4, then returns "a😀b…". A text of exactly `limit` characters comes back
// unchanged, without the ellipsis.
QString shorten(const QString& text, int limit) {
  int cut = 0;
  for (int chars = 0; cut < text.size(); ++chars) {
    if (chars == limit) return text.left(cut) + QStringLiteral("…");
    cut += (text.at(cut).isHighSurrogate() && cut + 1 < text.size() && text.at(cut + 1).isLowSurrogate()) ? 2 : 1;
  }
  return text;
}

}  // namespace lumora::panes
