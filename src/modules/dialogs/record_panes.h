#pragma once

#include <QString>

class QLabel;
class QListWidget;
class QVBoxLayout;
class QTextBrowser;
class QToolButton;
class QWidget;

// Pieces the summary, notes and past-sessions windows share, so the three
// look alike.
namespace lumora::panes {

// The chrome of the notes and past-sessions windows: a frameless tool window
// with rounded corners, dragged by its background, with a floating close button.
void install_floating_chrome(QWidget* window);

// Two columns side by side (margins 16, spacing 14), each under its heading:
// the left one at most `left_width` px wide, the right one taking the rest.
struct Columns {
  QWidget* left_box;
  QVBoxLayout* left;
  QVBoxLayout* right;
};
Columns two_columns(QWidget* window, int left_width, const QString& left_heading, const QString& right_heading);

// A column heading: 14 px, weight 600.
QLabel* heading(const QString& text, QWidget* parent);

// The list of the left column: single selection, the shared row style.
QListWidget* make_list(QWidget* parent);

// The red "x Delete" tool button.
QToolButton* make_delete_button(const QString& tooltip, QWidget* parent);

// A read-only rich-text viewer without a frame that opens links in the system browser.
QTextBrowser* make_document_viewer(QWidget* parent);

// Up to `limit` characters (never splitting a character), then "…" when cut.
QString shorten(const QString& text, int limit);

}  // namespace lumora::panes
