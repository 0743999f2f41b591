/*
 * Lists saved session files in a searchable column and shows the selected one beside it. reload
 * collects the paths into files_, apply_filter rebuilds the list from them, and selecting a row
 * makes on_select read the file and choose between chat bubbles and the document viewer. Each list
 * item carries its path under Qt::UserRole, which is what selecting and deleting work from. File
 * contents are not cached, so a change of the search text reads the files again.
 */
#include "modules/dialogs/past_sessions.h"

#include "modules/chat/chat_view.h"
#include "modules/core/directory_setup.h"
#include "modules/core/logging.h"
#include "modules/core/settings_store.h"
#include "modules/dialogs/record_panes.h"
#include "modules/look/dialogs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextStream>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace lumora {

namespace {

const Log LOG{"modules.past_sessions"};

using Json = nlohmann::ordered_json;

constexpr int PREVIEW_LEN = 80;

// The whole file as UTF-8 text, or nothing with `error` set.
std::optional<QString> read_text(const QString& path, QString* error) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    *error = file.errorString();
    return std::nullopt;
  }
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    *error = file.errorString();
    return std::nullopt;
  }
  // Bytes that are not valid UTF-8 become replacement characters instead of an error, so a damaged
  // text file can still be shown.
  return QString::fromUtf8(bytes);
}

bool is_json_name(const QString& path) { return path.endsWith(QLatin1String(".json"), Qt::CaseInsensitive); }

// A member that is absent or null counts as empty; other non-text values too.
QString member_text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? QString() : json_text(*it);
}

}  // namespace

PastSessionsWindow::PastSessionsWindow(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Lumora — Past Sessions"));
  setMinimumSize(900, 580);
  panes::install_floating_chrome(this);
  // The widgets must exist before reload, which reads the search box and fills the list and
  // viewers.
  build();
  reload();
}

void PastSessionsWindow::build() {
  const panes::Columns columns =
      panes::two_columns(this, 330, QStringLiteral("Sessions"), QStringLiteral("Transcript"));
  QWidget* left_box = columns.left_box;
  QVBoxLayout* left = columns.left;

  search_ = new QLineEdit(left_box);
  search_->setPlaceholderText(QStringLiteral("Search transcripts and summaries…"));
  search_->setClearButtonEnabled(true);
  connect(search_, &QLineEdit::textChanged, this, &PastSessionsWindow::apply_filter);
  left->addWidget(search_);

  list_ = panes::make_list(left_box);
  connect(list_, &QListWidget::currentRowChanged, this, &PastSessionsWindow::on_select);
  left->addWidget(list_, 1);

  auto* actions = new QHBoxLayout();
  btn_refresh_ = new QPushButton(QStringLiteral("Refresh"), left_box);
  btn_refresh_->setObjectName(QStringLiteral("ghost"));
  connect(btn_refresh_, &QPushButton::clicked, this, &PastSessionsWindow::reload);
  actions->addWidget(btn_refresh_);
  btn_delete_ = panes::make_delete_button(QStringLiteral("Delete selected"), left_box);
  connect(btn_delete_, &QToolButton::clicked, this, &PastSessionsWindow::on_delete);
  actions->addWidget(btn_delete_);
  actions->addStretch(1);
  left->addLayout(actions);

  stack_ = new QStackedWidget(this);
  chat_ = new ChatView(QStringLiteral("dark"), stack_);
  doc_ = panes::make_document_viewer(stack_);
  stack_->addWidget(chat_);
  stack_->addWidget(doc_);
  stack_->setCurrentWidget(chat_);
  columns.right->addWidget(stack_, 1);
}

// The kind is decided from the untouched name, before the prefixes are removed.
// "summary_first_call.md" loses its prefix and ending and becomes "📝 Summary  ·  first call"; a
// name without the summary prefix is labelled a transcript.
QString PastSessionsWindow::label_for(const QString& path) {
  const QString name = QFileInfo(path).fileName();
  const QString kind =
      name.startsWith(QLatin1String("summary_")) ? QStringLiteral("📝 Summary") : QStringLiteral("💬 Transcript");
  QString text = name;
  text.remove(QStringLiteral("conversation_"));
  text.remove(QStringLiteral("summary_"));
  const int dot = text.lastIndexOf(QLatin1Char('.'));
  if (dot >= 0) text.truncate(dot);
  text.replace(QLatin1Char('_'), QLatin1Char(' '));
  return kind + QStringLiteral("  ·  ") + text;
}

// Finds the first text worth showing: in JSON the first message whose content is not blank,
// otherwise the first line that is neither blank nor starts with '#', which passes over Markdown
// headings. A file that cannot be read or parsed gives an empty preview and still keeps its row.
QString PastSessionsWindow::preview_for(const QString& path) {
  QString error;
  const std::optional<QString> text = read_text(path, &error);
  if (!text) return QString();
  QString found;
  if (is_json_name(path)) {
    // With exceptions switched off, bad JSON gives a discarded value, which is not an object and
    // so ends at the next check. One broken file therefore cannot stop the list from being built.
    const Json doc = Json::parse(text->toStdString(), nullptr, false);
    if (!doc.is_object()) return QString();
    auto messages = doc.find("messages");
    if (messages == doc.end() || !messages->is_array()) return QString();
    for (const Json& message : *messages) {
      if (!message.is_object()) continue;
      const QString content = member_text(message, "content").trimmed();
      if (!content.isEmpty()) {
        found = content;
        break;
      }
    }
  } else {
    for (const QString& line : text->split(QLatin1Char('\n'))) {
      const QString trimmed = line.trimmed();
      if (!trimmed.isEmpty() && !trimmed.startsWith(QLatin1Char('#'))) {
        found = trimmed;
        break;
      }
    }
  }
  return panes::shorten(found, PREVIEW_LEN);
}

void PastSessionsWindow::reload() {
  const QString folder = PAST_INTERVIEWS_PATH();
  QDir().mkpath(folder);
  files_.clear();
  const QDir dir(folder);
  for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden, QDir::NoSort)) {
    if (name.endsWith(QLatin1String(".json")) || name.endsWith(QLatin1String(".txt")) ||
        name.endsWith(QLatin1String(".md"))) {
      // All paths share the same folder prefix, so the sort below is decided by the file names
      // alone.
      files_.append(join_path(folder, name));
    }
  }
  // Descending order of character codes: summaries before transcripts, newest first.
  std::sort(files_.begin(), files_.end(), [](const QString& a, const QString& b) { return b < a; });
  apply_filter();
}

void PastSessionsWindow::apply_filter() {
  const QString query = search_->text().trimmed().toLower();
  {
    // Clearing the list would otherwise announce a row change and run on_select in the middle of
    // the rebuild. The block ends with this scope, so that setCurrentRow below does reach
    // on_select, once, for the finished list.
    const QSignalBlocker block(list_);
    list_->clear();
    for (const QString& path : files_) {
      const QString label = label_for(path);
      const QString preview = preview_for(path);
      if (!query.isEmpty()) {
        const QString haystack =
            (QFileInfo(path).fileName() + QLatin1Char(' ') + label + QLatin1Char(' ') + preview).toLower();
        // The whole text is searched only when the name, label and preview do not match. A file
        // that cannot be read at that point is left out of the results.
        if (!haystack.contains(query)) {
          QString error;
          const std::optional<QString> text = read_text(path, &error);
          if (!text || !text->toLower().contains(query)) continue;
        }
      }
      auto* item = new QListWidgetItem(label + QLatin1Char('\n') + preview, list_);
      item->setData(Qt::UserRole, path);
      item->setSizeHint(QSize(0, 56));
    }
  }
  if (list_->count() > 0) {
    list_->setCurrentRow(0);
  } else {
    // An empty list has no row to select, so no signal comes and the viewers would keep showing
    // the previous file.
    clear_viewers();
  }
}

void PastSessionsWindow::clear_viewers() {
  chat_->clear();
  doc_->clear();
}

void PastSessionsWindow::show_document_text(const QString& text) {
  doc_->setPlainText(text);
  stack_->setCurrentWidget(doc_);
}

// Reads the file anew, since it may have changed or vanished after the list was filled. A read
// error is shown in the viewer in place of the text.
void PastSessionsWindow::on_select() {
  QListWidgetItem* item = list_->currentItem();
  if (!item) {
    clear_viewers();
    return;
  }
  const QString path = item->data(Qt::UserRole).toString();
  QString error;
  const std::optional<QString> text = read_text(path, &error);
  if (!text) {
    show_document_text(QStringLiteral("Could not read file: ") + error);
    return;
  }
  if (is_json_name(path)) {
    render_json_transcript(*text);
    return;
  }
  if (path.endsWith(QLatin1String(".md"))) {
    doc_->document()->setMarkdown(*text, QTextDocument::MarkdownDialectGitHub);
    stack_->setCurrentWidget(doc_);
  } else {
    show_document_text(*text);
  }
}

void PastSessionsWindow::render_json_transcript(const QString& text) {
  chat_->clear();
  Json doc;
  try {
    // Parsed with exceptions on, unlike in preview_for, because here the parser's message is shown
    // to the user.
    doc = Json::parse(text.toStdString());
  } catch (const std::exception& e) {
    show_document_text(QStringLiteral("Could not parse JSON transcript: ") + QString::fromUtf8(e.what()));
    return;
  }
  // For anything but an object, end() is just a placeholder. The test below checks is_object first
  // and stops there, so messages is dereferenced only when it points at a real member.
  auto messages = doc.is_object() ? doc.find("messages") : doc.end();
  if (!doc.is_object() || messages == doc.end() || !messages->is_array()) {
    // Valid JSON that holds no conversation: show what it does hold.
    show_document_text(text);
    return;
  }
  for (const Json& message : *messages) {
    if (!message.is_object()) continue;
    const QString content = member_text(message, "content");
    if (content.trimmed().isEmpty()) continue;
    const QString role = member_text(message, "role").toLower();
    // Only the role "user", in any letter case, is shown as "You". Other roles, and a message
    // without one, appear as "Lumora".
    chat_->add_bubble(role == QLatin1String("user") ? QStringLiteral("You") : QStringLiteral("Lumora"), content);
  }
  stack_->setCurrentWidget(chat_);
}

void PastSessionsWindow::on_delete() {
  QListWidgetItem* item = list_->currentItem();
  if (!item) return;
  const QString path = item->data(Qt::UserRole).toString();
  const QString name = QFileInfo(path).fileName();
  // No is the default button, so pressing Return by habit does not delete the file.
  if (dialogs::question(this, QStringLiteral("Delete file?"),
                        QStringLiteral("Delete\n\n") + name + QStringLiteral("\n\nThis can't be undone."),
                        QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes) {
    return;
  }
  QFile file(path);
  if (!file.remove()) {
    // Gone already is what the user asked for; anything else is a failure.
    if (QFileInfo::exists(path)) {
      LOG.warning(QStringLiteral("Could not delete ") + path + QStringLiteral(": ") + file.errorString());
      dialogs::warning(this, QStringLiteral("Delete failed"), file.errorString());
      return;
    }
  }
  // Reads the folder again instead of removing one row, so files_ matches the disk. The search
  // text stays in force, and the first remaining match is selected.
  reload();
}

}  // namespace lumora
