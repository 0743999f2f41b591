#pragma once

#include <QObject>
#include <QPointer>

class QWidget;

namespace lumora {

class Composer;

// Lets the user type into the composer without clicking it first: a printable
// key pressed while the focus rests on something of the main window that takes
// no text (or on nothing) moves the focus to the composer's text field and is
// delivered there. Interface thread only.
class TypeRedirectFilter : public QObject {
  Q_OBJECT
 public:
  // A child of `main_window`; installs itself as an application event filter.
  TypeRedirectFilter(QWidget* main_window, Composer* composer);

  // Consumes a key press exactly when it redirects it.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool redirect(QObject* watched, QEvent* event);

  QPointer<QWidget> main_window_;
  QPointer<Composer> composer_;
};

}  // namespace lumora
