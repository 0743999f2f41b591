/*
 * Wraps Qt's file dialogs and message boxes so that an answer queued beforehand can take the place
 * of a modal window. The three file functions share one queue of name lists, and the three message
 * functions share one queue of buttons through ask(). Each call takes the front entry if there is
 * one and otherwise opens the real dialog. The queues and the last message text live for the whole
 * process, so they carry over from one test to the next until reset_for_testing() clears them.
 */
#include "modules/look/dialogs.h"

#include <QFileDialog>

#include <deque>
#include <optional>

namespace lumora::dialogs {

namespace {

// Interface thread only, like the dialogs themselves.
std::deque<QStringList>& next_files() {
  static std::deque<QStringList> queue;
  return queue;
}

std::deque<QMessageBox::StandardButton>& next_answers() {
  static std::deque<QMessageBox::StandardButton> queue;
  return queue;
}

QString& last_text() {
  static QString text;
  return text;
}

// No value means that nothing is queued and the real dialog must open. An empty list is a value
// and stands for a cancelled dialog.
std::optional<QStringList> take_files() {
  if (next_files().empty()) return std::nullopt;
  QStringList names = next_files().front();
  next_files().pop_front();
  return names;
}

QMessageBox::StandardButton ask(QMessageBox::Icon kind, QWidget* parent, const QString& title, const QString& text,
                                QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button) {
  // Recorded before the queue is looked at, so last_message() works for queued and for shown
  // boxes. Title "Delete" and text "Sure?" give "Delete: Sure?".
  last_text() = title + QStringLiteral(": ") + text;
  if (!next_answers().empty()) {
    // The queued button is returned as it is, without a check that `buttons` offers it.
    const QMessageBox::StandardButton answer = next_answers().front();
    next_answers().pop_front();
    return answer;
  }
  QMessageBox box(kind, title, text, buttons, parent);
  box.setDefaultButton(default_button);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

QString get_open_file_name(QWidget* parent, const QString& caption, const QString& dir, const QString& filter) {
  // value(0) gives an empty text for an empty list, which is also what Qt returns on cancel.
  // Further names in the list are dropped.
  if (auto names = take_files()) return names->value(0);
  return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

QStringList get_open_file_names(QWidget* parent, const QString& caption, const QString& dir, const QString& filter) {
  if (auto names = take_files()) return *names;
  return QFileDialog::getOpenFileNames(parent, caption, dir, filter);
}

QString get_save_file_name(QWidget* parent, const QString& caption, const QString& dir, const QString& filter) {
  if (auto names = take_files()) return names->value(0);
  return QFileDialog::getSaveFileName(parent, caption, dir, filter);
}

QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                     QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button) {
  return ask(QMessageBox::Question, parent, title, text, buttons, default_button);
}

QMessageBox::StandardButton warning(QWidget* parent, const QString& title, const QString& text,
                                    QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button) {
  return ask(QMessageBox::Warning, parent, title, text, buttons, default_button);
}

QMessageBox::StandardButton information(QWidget* parent, const QString& title, const QString& text,
                                        QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton default_button) {
  return ask(QMessageBox::Information, parent, title, text, buttons, default_button);
}

// One call serves one dialog, however many names the list holds.
void set_next_file_names(const QStringList& names) { next_files().push_back(names); }

void set_next_answer(QMessageBox::StandardButton answer) { next_answers().push_back(answer); }

QString last_message() { return last_text(); }

void reset_for_testing() {
  next_files().clear();
  next_answers().clear();
  last_text().clear();
}

}  // namespace lumora::dialogs
