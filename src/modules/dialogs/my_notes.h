#pragma once

#include "modules/dialogs/notes_storage.h"

#include <QDialog>
#include <QString>

#include <optional>

class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QToolButton;

namespace lumora {

// The notes editor: a reorderable list of notes on the left, the selected
// note's text on the right. Every change is written by itself 500 ms after the
// last one; a change still waiting is written when the window is dismissed,
// destroyed, or the program quits.
class MyNotesWindow : public QDialog {
  Q_OBJECT
 public:
  static constexpr int SAVE_DELAY_MS = 500;

  explicit MyNotesWindow(QWidget* parent = nullptr);
  ~MyNotesWindow() override;

  // The first line of the trimmed body, "(empty note)" when blank, cut at 64 characters.
  static QString preview_for(const QString& body);

  const Notes& notes() const { return notes_; }
  std::optional<QString> current_id() const { return current_id_; }
  QListWidget* list() const { return list_; }
  QPlainTextEdit* editor() const { return editor_; }
  QPushButton* new_button() const { return btn_new_; }
  QToolButton* delete_button() const { return btn_delete_; }
  QLabel* meta_label() const { return meta_; }
  QLabel* notice_label() const { return notice_; }
  QTimer* save_timer() const { return save_timer_; }

  void done(int result) override;

 Q_SIGNALS:
  // After each attempt to write the file (tests wait on it).
  void persisted(bool ok);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void build();
  void reload_list();
  void sync_editor_state();
  void on_select();
  void on_text_changed();
  void on_add();
  void on_delete();
  void on_rows_moved();
  void persist(bool interactive);
  void flush_pending(bool interactive);
  int find_index(const QString& id) const;
  void set_editor_text(const QString& text);

  Notes notes_;
  std::optional<QString> current_id_;
  QTimer* save_timer_ = nullptr;
  QListWidget* list_ = nullptr;
  QPlainTextEdit* editor_ = nullptr;
  QPushButton* btn_new_ = nullptr;
  QToolButton* btn_delete_ = nullptr;
  QLabel* meta_ = nullptr;
  QLabel* notice_ = nullptr;
  bool file_unreadable_ = false;
};

}  // namespace lumora
