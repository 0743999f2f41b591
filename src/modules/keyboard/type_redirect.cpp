/*
 * Catches key presses across the whole application and hands printable ones to the composer's text
 * field when nothing that takes text has the focus. redirect() tests target, window, focus and key
 * in turn and leaves the event alone at the first mismatch. A press that passes every test is sent
 * on as a copy, which comes back through this same filter.
 */
#include "modules/keyboard/type_redirect.h"

#include "modules/chat/composer.h"
#include "modules/core/logging.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTextEdit>
#include <QWidget>

#include <exception>

namespace lumora {

namespace {

const Log LOG{"modules.type_redirect"};

// A combo box counts even when it is not editable, because it uses typed letters to pick an item.
bool takes_text(const QWidget* w) {
  return qobject_cast<const QLineEdit*>(w) || qobject_cast<const QPlainTextEdit*>(w) ||
         qobject_cast<const QTextEdit*>(w) || qobject_cast<const QSpinBox*>(w) ||
         qobject_cast<const QDoubleSpinBox*>(w) || qobject_cast<const QComboBox*>(w);
}

// Letters, digits, punctuation, symbols and the plain space only.
bool printable(const QString& text) {
  if (text.isEmpty()) return false;
  // Whole code points are needed here: U+1F600 is Symbol_Other, but its two UTF-16 halves would
  // count as surrogates and be refused.
  for (const char32_t c : text.toUcs4()) {
    if (c == U' ') continue;
    switch (QChar::category(c)) {
      case QChar::Letter_Uppercase:
      case QChar::Letter_Lowercase:
      case QChar::Letter_Titlecase:
      case QChar::Letter_Modifier:
      case QChar::Letter_Other:
      case QChar::Number_DecimalDigit:
      case QChar::Number_Letter:
      case QChar::Number_Other:
      case QChar::Punctuation_Connector:
      case QChar::Punctuation_Dash:
      case QChar::Punctuation_Open:
      case QChar::Punctuation_Close:
      case QChar::Punctuation_InitialQuote:
      case QChar::Punctuation_FinalQuote:
      case QChar::Punctuation_Other:
      case QChar::Symbol_Math:
      case QChar::Symbol_Currency:
      case QChar::Symbol_Modifier:
      case QChar::Symbol_Other:
        continue;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

TypeRedirectFilter::TypeRedirectFilter(QWidget* main_window, Composer* composer)
    : QObject(main_window), main_window_(main_window), composer_(composer) {
  qApp->installEventFilter(this);
}

bool TypeRedirectFilter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
  // An exception must not escape into Qt's event dispatch. After a failure the key takes its
  // normal way.
  try {
    return redirect(watched, event);
  } catch (const std::exception& e) {
    LOG.exception(QStringLiteral("Typing redirect failed"), e);
    return false;
  }
}

bool TypeRedirectFilter::redirect(QObject* watched, QEvent* event) {
  QWidget* field = composer_ ? composer_->text_edit() : nullptr;
  // Ends the recursion: the copy sent below arrives here with the field as its target and must
  // pass.
  if (field && watched == field) return false;
  if (!main_window_ || !main_window_->isVisible()) return false;
  QWidget* focus = QApplication::focusWidget();
  // Dialogs and other windows keep their keys. With no focus widget at all the checks go on.
  if (focus && focus->window() != main_window_) return false;
  if (focus && takes_text(focus)) return false;
  const auto* key = static_cast<QKeyEvent*>(event);
  if (!printable(key->text())) return false;
  // Space presses a focused button, for those who work the window by keyboard.
  if (key->text() == QLatin1String(" ") && qobject_cast<QAbstractButton*>(focus)) return false;
  // Shift and the keypad flag are not listed, so capitals and keypad digits are still redirected.
  if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
  if (!field || focus == field) return false;

  field->setFocus(Qt::OtherFocusReason);
  QKeyEvent copy(QEvent::KeyPress, key->key(), key->modifiers(), key->text(), key->isAutoRepeat(),
                 static_cast<quint16>(key->count()));
  QApplication::sendEvent(field, &copy);
  // Swallowing the original keeps the same press from being handled twice.
  return true;
}

}  // namespace lumora
