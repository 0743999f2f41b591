#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <vector>

namespace lumora {

using Note = nlohmann::ordered_json;
using Notes = std::vector<Note>;

// "my_notes.json" directly in the data home.
QString NOTES_FILE();

// The current time in UTC, whole seconds: 2025-03-07T13:05:09Z.
QString notes_timestamp();

// A new note: a fresh random id (32 lower-case hex digits), the body, and both
// times set to now.
Note make_note(const QString& body = QString());

// What loading found beside the notes themselves.
struct NotesLoadReport {
  // The file exists but could not be read or is not a notes document; the
  // next save sets it aside instead of replacing it.
  bool unreadable = false;
  QString error;
};

// The notes of the file, in order; never fails. A missing file gives none; an
// unreadable one gives none, a warning in the log and a report.
Notes load_notes(NotesLoadReport* report = nullptr);

class NotesSaveError : public std::runtime_error {
 public:
  explicit NotesSaveError(const QString& text) : std::runtime_error(text.toStdString()) {}
  QString text() const { return QString::fromUtf8(what()); }
};

// Writes every note through a temporary file renamed over the notes file, so a
// reader sees the old or the new file whole. A notes file that exists but
// cannot be read is first set aside; its new name is returned (empty when
// nothing was set aside). Throws NotesSaveError.
QString save_notes(const Notes& notes);

}  // namespace lumora
