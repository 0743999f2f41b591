/*
 * Installs one application-wide event filter that gives icon-only buttons a spoken name and lets
 * Return and Enter press them. Tooltip and polish events lead to the naming step and are passed
 * on. Key presses lead to the pressing step and are swallowed only when a button was really
 * pressed.
 */
#include "modules/look/accessibility.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>

namespace lumora {

namespace {

// The name last taken from the tooltip; a name set any other way is kept.
constexpr char NAMED_BY_TOOLTIP[] = "lumora_named_by_tooltip";

void name_by_tooltip(QAbstractButton* button) {
  if (!button->text().isEmpty()) return;
  const QString taken = button->property(NAMED_BY_TOOLTIP).toString();
  // With tooltip "Send" both name and property become "Send", so a later tooltip "Stop" replaces
  // the name. A name set elsewhere differs from the property and stays.
  if (!button->accessibleName().isEmpty() && button->accessibleName() != taken) return;
  button->setAccessibleName(button->toolTip());
  button->setProperty(NAMED_BY_TOOLTIP, button->toolTip());
}

bool press_on_return(QAbstractButton* button, QKeyEvent* key) {
  if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
  // Keypad Enter carries KeypadModifier, so that flag is masked out. Auto-repeat is refused so
  // that a held key presses once.
  if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier || key->isAutoRepeat()) return false;
  if (!button->hasFocus() || !button->isEnabled()) return false;
  // Buttons of a dialog that answer Return themselves.
  if (auto* push = qobject_cast<QPushButton*>(button); push && (push->autoDefault() || push->isDefault())) {
    return false;
  }
  button->animateClick();
  return true;
}

class AccessibilityFilter : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::ToolTipChange:
      // Polish comes before a widget is first shown and catches tooltips set before the filter was
      // installed.
      case QEvent::Polish:
        if (auto* button = qobject_cast<QAbstractButton*>(watched)) name_by_tooltip(button);
        break;
      case QEvent::KeyPress:
        if (auto* button = qobject_cast<QAbstractButton*>(watched)) {
          if (press_on_return(button, static_cast<QKeyEvent*>(event))) return true;
        }
        break;
      default:
        break;
    }
    return false;
  }
};

}  // namespace

void enable_accessibility() {
  static QPointer<QObject> installed;
  QCoreApplication* app = QCoreApplication::instance();
  // The QPointer clears itself when the application deletes its child filter, so a new application
  // object gets a new one.
  if (!app || (installed && installed->parent() == app)) return;
  installed = new AccessibilityFilter(app);
  app->installEventFilter(installed);
}

}  // namespace lumora
