#pragma once

#include <QDialog>
#include <QStringList>

class QLineEdit;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QTextBrowser;
class QToolButton;

namespace lumora {

class ChatView;

// The viewer of past sessions: a searchable list of the transcripts and
// summaries in the past-sessions folder; transcripts are replayed as chat
// bubbles, everything else is shown as a document. It reads and deletes, never writes.
class PastSessionsWindow : public QDialog {
  Q_OBJECT
 public:
  explicit PastSessionsWindow(QWidget* parent = nullptr);

  // "📝 Summary  ·  2025-03-07 14-05-09" or "💬 Transcript  ·  ...".
  static QString label_for(const QString& path);
  // The first message of a transcript, or the first line of any other file that
  // is neither blank nor a heading; cut at 80 characters. Empty when there is none.
  static QString preview_for(const QString& path);

  void reload();

  const QStringList& files() const { return files_; }
  QLineEdit* search_edit() const { return search_; }
  QListWidget* list() const { return list_; }
  QPushButton* refresh_button() const { return btn_refresh_; }
  QToolButton* delete_button() const { return btn_delete_; }
  QStackedWidget* viewers() const { return stack_; }
  ChatView* bubble_viewer() const { return chat_; }
  QTextBrowser* document_viewer() const { return doc_; }

 private:
  void build();
  void apply_filter();
  void on_select();
  void render_json_transcript(const QString& text);
  void show_document_text(const QString& text);
  void clear_viewers();
  void on_delete();

  QStringList files_;
  QLineEdit* search_ = nullptr;
  QListWidget* list_ = nullptr;
  QPushButton* btn_refresh_ = nullptr;
  QToolButton* btn_delete_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  ChatView* chat_ = nullptr;
  QTextBrowser* doc_ = nullptr;
};

}  // namespace lumora
