/*
 * Edits a list of notes in memory and writes the whole list out once changes pause. Rows carry
 * only a note's id, which find_index() turns back into a position in notes_, and the two are kept
 * in the same order. Typing, adding, deleting and dragging all update notes_ and then restart one
 * single-shot timer. When it fires the notes are written; dismissing or destroying the window, or
 * quitting the program, writes them early if the timer is still running.
 */
#include "modules/dialogs/my_notes.h"

#include "modules/core/logging.h"
#include "modules/core/settings_store.h"
#include "modules/look/dialogs.h"
#include "modules/look/icons.h"
#include "modules/dialogs/record_panes.h"

#include <QAbstractItemModel>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSet>
#include <QSignalBlocker>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace lumora {

namespace {

const Log LOG{"modules.my_notes"};

constexpr int PREVIEW_LEN = 64;

// A missing key reads as an empty string, so callers need no separate check for a note without an
// id or body.
QString field(const Note& note, const char* key) {
  auto it = note.find(key);
  return it == note.end() ? QString() : json_text(*it);
}

// Unlike field(), this also treats a JSON null as missing and shows "?" for both.
QString time_or_unknown(const Note& note, const char* key) {
  auto it = note.find(key);
  return it == note.end() || it->is_null() ? QStringLiteral("?") : json_text(*it);
}

}  // namespace

MyNotesWindow::MyNotesWindow(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Lumora — Notes"));
  setMinimumSize(820, 540);
  panes::install_floating_chrome(this);

  NotesLoadReport report;
  notes_ = load_notes(&report);
  file_unreadable_ = report.unreadable;
  // Rows find their note by id: a note without one, or with one an earlier
  // note already has, gets a fresh id so that no edit, move or delete can reach
  // the wrong note.
  QSet<QString> seen;
  for (Note& note : notes_) {
    // With ids "a", "a" and none, the first note keeps "a" and the other two get new ones. The
    // constructor starts no save for this; the new ids are written along with the next change.
    QString id = field(note, "id");
    if (id.isEmpty() || seen.contains(id)) {
      id = field(make_note(), "id");
      note["id"] = id.toStdString();
    }
    seen.insert(id);
  }

  // Created before build(), which connects the slots that start it.
  save_timer_ = new QTimer(this);
  save_timer_->setSingleShot(true);
  save_timer_->setInterval(SAVE_DELAY_MS);
  connect(save_timer_, &QTimer::timeout, this, [this] { persist(true); });

  build();
  if (file_unreadable_) {
    notice_->setText(QStringLiteral("The notes file could not be read; it will be kept aside at the first save."));
    notice_->show();
  }
  reload_list();
  // reload_list() fills the list with signals blocked, so it is this call that triggers
  // on_select() and loads the first note into the editor.
  if (!notes_.empty()) list_->setCurrentRow(0);

  // The last change before a quit is still written.
  connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { flush_pending(false); });
}

// The timer is a child object and still exists at this point. No message box is wanted from a
// window being destroyed, hence false.
MyNotesWindow::~MyNotesWindow() { flush_pending(false); }

void MyNotesWindow::build() {
  const panes::Columns columns = panes::two_columns(this, 320, QStringLiteral("Notes"), QStringLiteral("Editor"));
  QWidget* left_box = columns.left_box;
  QVBoxLayout* left = columns.left;

  list_ = panes::make_list(left_box);
  // An internal move reorders the rows in the list's own model, whose rowsMoved signal then lets
  // on_rows_moved() bring notes_ into line.
  list_->setDragDropMode(QAbstractItemView::InternalMove);
  list_->setDefaultDropAction(Qt::MoveAction);
  list_->setDragEnabled(true);
  list_->setAcceptDrops(true);
  list_->setDropIndicatorShown(true);
  connect(list_, &QListWidget::currentRowChanged, this, &MyNotesWindow::on_select);
  connect(list_->model(), &QAbstractItemModel::rowsMoved, this, &MyNotesWindow::on_rows_moved);
  left->addWidget(list_, 1);

  auto* buttons = new QHBoxLayout();
  btn_new_ = new QPushButton(QStringLiteral("  New note"), left_box);
  btn_new_->setObjectName(QStringLiteral("primary"));
  btn_new_->setIcon(icon(QStringLiteral("plus"), QStringLiteral("#1e2230"), 14));
  connect(btn_new_, &QPushButton::clicked, this, &MyNotesWindow::on_add);
  buttons->addWidget(btn_new_);
  btn_delete_ = panes::make_delete_button(QStringLiteral("Delete the selected note"), left_box);
  connect(btn_delete_, &QToolButton::clicked, this, &MyNotesWindow::on_delete);
  buttons->addWidget(btn_delete_);
  buttons->addStretch(1);
  left->addLayout(buttons);

  auto* hint = new QLabel(QStringLiteral("Drag rows to reorder. Changes save automatically."), left_box);
  hint->setWordWrap(true);
  hint->setStyleSheet(QStringLiteral("color: #9aa3b8; font-size: 11px;"));
  left->addWidget(hint);

  notice_ = new QLabel(left_box);
  notice_->setWordWrap(true);
  notice_->setStyleSheet(QStringLiteral("color: #ebcb8b; font-size: 11px;"));
  notice_->hide();
  left->addWidget(notice_);

  QVBoxLayout* right = columns.right;
  editor_ = new QPlainTextEdit(this);
  editor_->setPlaceholderText(QStringLiteral(
      "Pick a note on the left, or click 'New note' to start one. Use these as quick reminders during interviews "
      "and meetings — talking points, key numbers, follow-ups."));
  editor_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: #1f2433; color: #e5e9f0; border: 1px solid "
                                        "#3b4256; border-radius: 10px; padding: 12px; font-size: 14px; }"));
  connect(editor_, &QPlainTextEdit::textChanged, this, &MyNotesWindow::on_text_changed);
  right->addWidget(editor_, 1);
  meta_ = new QLabel(this);
  meta_->setStyleSheet(QStringLiteral("color: #9aa3b8; font-size: 11px;"));
  right->addWidget(meta_);
}

QString MyNotesWindow::preview_for(const QString& body) {
  // Trimming first skips leading blank lines, and the second cut removes the "\r" of a Windows
  // line ending: "\n Agenda\r\n- intro" gives "Agenda".
  const QString first = body.trimmed().section(QLatin1Char('\n'), 0, 0).section(QLatin1Char('\r'), 0, 0);
  if (first.isEmpty()) return QStringLiteral("(empty note)");
  return panes::shorten(first, PREVIEW_LEN);
}

void MyNotesWindow::set_editor_text(const QString& text) {
  // Without the block, merely loading a note would run on_text_changed(), which would stamp a new
  // edit time and start a save.
  const QSignalBlocker block(editor_);
  editor_->setPlainText(text);
}

void MyNotesWindow::reload_list() {
  {
    // clear() would otherwise report a lost selection and make on_select() reset current_id_
    // halfway through. Afterwards no row is current, so callers that want one selected must set it
    // themselves.
    const QSignalBlocker block(list_);
    list_->clear();
    for (const Note& note : notes_) {
      auto* item = new QListWidgetItem(preview_for(field(note, "body")), list_);
      item->setData(Qt::UserRole, field(note, "id"));
      item->setSizeHint(QSize(0, 36));
    }
  }
  sync_editor_state();
}

// Clears the editor only when no note is selected; otherwise the text is left for on_select() to
// load.
void MyNotesWindow::sync_editor_state() {
  const bool has = current_id_.has_value();
  editor_->setEnabled(has);
  btn_delete_->setEnabled(has);
  if (!has) {
    set_editor_text(QString());
    meta_->clear();
  }
}

// Returns the first match, or -1 when there is none, and so relies on the ids being unique.
int MyNotesWindow::find_index(const QString& id) const {
  for (size_t i = 0; i < notes_.size(); ++i) {
    if (field(notes_[i], "id") == id) return int(i);
  }
  return -1;
}

void MyNotesWindow::on_select() {
  QListWidgetItem* item = list_->currentItem();
  // No current row means nothing to edit: the id is dropped, and the editor is emptied and
  // disabled.
  if (!item) {
    current_id_.reset();
    sync_editor_state();
    return;
  }
  const QString id = item->data(Qt::UserRole).toString();
  const int index = find_index(id);
  if (index < 0) return;
  const Note& note = notes_[size_t(index)];
  current_id_ = id;
  set_editor_text(field(note, "body"));
  meta_->setText(QStringLiteral("Created ") + time_or_unknown(note, "created_at") + QStringLiteral("  ·  Last edit ") +
                 time_or_unknown(note, "updated_at"));
  editor_->setEnabled(true);
  btn_delete_->setEnabled(true);
}

void MyNotesWindow::on_text_changed() {
  if (!current_id_) return;
  const int index = find_index(*current_id_);
  if (index < 0) return;
  const QString text = editor_->toPlainText();
  Note& note = notes_[size_t(index)];
  note["body"] = text.toStdString();
  note["updated_at"] = notes_timestamp().toStdString();
  // A note's index doubles as its row number, which holds because every reorder is copied back to
  // notes_.
  if (QListWidgetItem* item = list_->item(index)) item->setText(preview_for(text));
  // start() restarts a running timer, so changes at 0 and 300 ms lead to one write at 800 ms.
  save_timer_->start();
}

void MyNotesWindow::on_add() {
  // New notes go to the top, which is why row 0 is selected next. That selection moves current_id_
  // to the new note before any typing.
  notes_.insert(notes_.begin(), make_note());
  reload_list();
  list_->setCurrentRow(0);
  editor_->setFocus(Qt::OtherFocusReason);
  save_timer_->start();
}

void MyNotesWindow::on_delete() {
  if (!current_id_) return;
  const int index = find_index(*current_id_);
  if (index < 0) return;
  const QString body = field(notes_[size_t(index)], "body");
  const QString text = body.trimmed().isEmpty()
                           ? QStringLiteral("Delete this note? This cannot be undone.")
                           : QStringLiteral("Delete this note?\n\n“") + preview_for(body) +
                                 QStringLiteral("”\n\nCannot be undone.");
  if (dialogs::question(this, QStringLiteral("Delete note"), text, QMessageBox::Yes | QMessageBox::No,
                        QMessageBox::No) != QMessageBox::Yes) {
    return;
  }
  notes_.erase(notes_.begin() + index);
  // Must come before reload_list(): with no current id the editor is cleared and disabled, which
  // is the state wanted when the last note goes.
  current_id_.reset();
  reload_list();
  // Selects the note that moved into the gap, or the new last one. Deleting index 2 of three notes
  // leaves two, so min(2, 1) picks row 1.
  if (!notes_.empty()) list_->setCurrentRow(std::min(index, int(notes_.size()) - 1));
  save_timer_->start();
}

// Rebuilds notes_ in row order by looking up each row's id. Notes are copied, not moved out, so
// the old list is still whole if the result is rejected below.
void MyNotesWindow::on_rows_moved() {
  Notes reordered;
  for (int row = 0; row < list_->count(); ++row) {
    const int index = find_index(list_->item(row)->data(Qt::UserRole).toString());
    if (index >= 0) reordered.push_back(notes_[size_t(index)]);
  }
  // A row whose id matched no note would make the new list shorter; keeping the old order is
  // better than losing that note.
  if (reordered.size() != notes_.size()) return;
  notes_ = std::move(reordered);
  save_timer_->start();
}

void MyNotesWindow::persist(bool interactive) {
  bool ok = true;
  try {
    // Returns the path of the unreadable file when one was set aside, and an empty string
    // otherwise. A failed write throws; notes_ keeps its contents, and the next change starts
    // another attempt.
    const QString kept = save_notes(notes_);
    if (!kept.isEmpty()) {
      notice_->setText(QStringLiteral("The unreadable notes file was kept as ") + QFileInfo(kept).fileName() +
                       QStringLiteral("."));
      notice_->show();
    }
  } catch (const std::exception& e) {
    ok = false;
    LOG.exception(QStringLiteral("Could not save the notes"), e);
    // No message box while the program goes down; the log keeps the reason.
    if (interactive) {
      dialogs::warning(this, QStringLiteral("Notes"), QStringLiteral("Could not save: ") + QString::fromUtf8(e.what()));
    }
  }
  Q_EMIT persisted(ok);
}

void MyNotesWindow::flush_pending(bool interactive) {
  // A running timer is the only mark of an unsaved change. That lets several exit paths call this
  // in turn while one change is written once.
  if (!save_timer_->isActive()) return;
  // Stopped before saving, because the message box in persist() runs an event loop in which the
  // timer could fire again.
  save_timer_->stop();
  persist(interactive);
}

// QDialog routes accept() and reject() through here, so both ways of dismissing the window write a
// waiting change.
void MyNotesWindow::done(int result) {
  // A window opened again at once must not read the file before this change is in it.
  flush_pending(true);
  QDialog::done(result);
}

void MyNotesWindow::closeEvent(QCloseEvent* event) {
  // The base class may go on to call reject() and so done(); the timer is stopped by then, and the
  // second flush does nothing.
  flush_pending(true);
  QDialog::closeEvent(event);
}

}  // namespace lumora
