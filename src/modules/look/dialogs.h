#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>

class QWidget;

// The one way the program opens file dialogs and message boxes. Tests queue
// the answer of the next dialog in advance; a queued answer is used instead of
// showing the dialog, so no test waits for a modal window.
namespace lumora::dialogs {

// One file, or an empty text when cancelled.
QString get_open_file_name(QWidget* parent, const QString& caption, const QString& dir, const QString& filter);
QStringList get_open_file_names(QWidget* parent, const QString& caption, const QString& dir, const QString& filter);
QString get_save_file_name(QWidget* parent, const QString& caption, const QString& dir, const QString& filter);

QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                     QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::StandardButton default_button = QMessageBox::No);
QMessageBox::StandardButton warning(QWidget* parent, const QString& title, const QString& text,
                                    QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                    QMessageBox::StandardButton default_button = QMessageBox::NoButton);
QMessageBox::StandardButton information(QWidget* parent, const QString& title, const QString& text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                        QMessageBox::StandardButton default_button = QMessageBox::NoButton);

// Test hooks. Each queued answer serves one dialog of its kind, in order.
// An empty list answers a file dialog as cancelled.
void set_next_file_names(const QStringList& names);
void set_next_answer(QMessageBox::StandardButton answer);
// What the last message box would have said (title and text), for tests.
QString last_message();
// Forgets every queued answer.
void reset_for_testing();

}  // namespace lumora::dialogs
