/*
 * Keeps the user's notes in one JSON file and converts between that file and a vector of JSON
 * objects. Loading and saving share one parser, which reports trouble in its result instead of
 * throwing: loading logs it and returns no notes, while saving uses the same verdict to decide
 * whether the file on disk must be moved away before a new one is written. No state is held
 * between calls, so the file is judged afresh each time.
 */
#include "modules/dialogs/notes_storage.h"

#include "modules/core/directory_setup.h"
#include "modules/core/logging.h"
#include "modules/core/settings_store.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

namespace lumora {

namespace {

const Log LOG{"modules.notes_storage"};

using Json = nlohmann::ordered_json;

struct Parsed {
  Notes notes;
  bool unreadable = false;
  QString error;
};

// A missing file is not a failure: it gives no notes with unreadable left false, so a first save
// has nothing to set aside. An empty file does count as unreadable, since zero bytes are not valid
// JSON.
Parsed parse_notes_file(const QString& path) {
  Parsed out;
  QFile file(path);
  if (!file.exists()) return out;
  if (!file.open(QIODevice::ReadOnly)) {
    out.unreadable = true;
    out.error = file.errorString();
    return out;
  }
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    out.unreadable = true;
    out.error = file.errorString();
    return out;
  }
  Json doc;
  try {
    doc = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
  } catch (const std::exception& e) {
    out.unreadable = true;
    out.error = QString::fromUtf8(e.what());
    return out;
  }
  // Two shapes are accepted: a bare array of notes, or an object whose "notes" member is an array,
  // which is the shape save_notes writes.
  const Json* list = nullptr;
  if (doc.is_array()) {
    list = &doc;
  } else if (doc.is_object()) {
    auto it = doc.find("notes");
    if (it != doc.end() && it->is_array()) list = &*it;
  } else {
    // Valid JSON, but nothing a notes file ever holds: keep it like a broken one.
    out.unreadable = true;
    out.error = QStringLiteral("not a notes document");
    return out;
  }
  if (list) {
    for (const Json& element : *list) {
      if (element.is_object()) out.notes.push_back(element);
    }
  }
  return out;
}

}  // namespace

QString NOTES_FILE() { return join_path(BASE_DATA_DIR(), QStringLiteral("my_notes.json")); }

QString notes_timestamp() {
  return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1Char('Z');
}

Note make_note(const QString& body) {
  const std::string now = notes_timestamp().toStdString();
  Note note = Note::object();
  note["id"] = QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
  note["body"] = body.toStdString();
  note["created_at"] = now;
  note["updated_at"] = now;
  return note;
}

Notes load_notes(NotesLoadReport* report) {
  const QString path = NOTES_FILE();
  Parsed parsed = parse_notes_file(path);
  if (parsed.unreadable) LOG.warning(QStringLiteral("Could not read ") + path + QStringLiteral(": ") + parsed.error);
  if (report) {
    report->unreadable = parsed.unreadable;
    report->error = parsed.error;
  }
  return std::move(parsed.notes);
}

QString save_notes(const Notes& notes) {
  const QString path = NOTES_FILE();
  if (!QDir().mkpath(BASE_DATA_DIR())) {
    throw NotesSaveError(QStringLiteral("cannot create the folder %1").arg(BASE_DATA_DIR()));
  }
  // Checked at every save rather than remembered from loading: whoever wrote an
  // unreadable file there, it is kept.
  QString set_aside;
  if (parse_notes_file(path).unreadable) {
    QString error;
    // This has to come before the write below, which would replace the unreadable file. When the
    // move fails, the throw leaves without writing.
    set_aside = set_aside_unreadable(path, &error);
    if (set_aside.isEmpty()) {
      throw NotesSaveError(QStringLiteral("cannot set aside the unreadable %1: %2").arg(path, error));
    }
    LOG.warning(QStringLiteral("Kept the unreadable notes file as ") + set_aside);
  }

  Json doc = Json::object();
  doc["version"] = 1;
  doc["saved_at"] = notes_timestamp().toStdString();
  doc["notes"] = Json::array();
  for (const Note& note : notes) doc["notes"].push_back(note);
  // The replace handler turns invalid UTF-8 in a note into U+FFFD. The default handler would throw
  // from dump, and not as a NotesSaveError.
  const QByteArray bytes = QByteArray::fromStdString(doc.dump(2, ' ', false, Json::error_handler_t::replace));
  QString error;
  if (!write_file_atomically(path, bytes, &error)) throw NotesSaveError(error);
  return set_aside;
}

}  // namespace lumora
