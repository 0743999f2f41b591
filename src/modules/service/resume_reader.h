#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace lumora {

// The stored résumé: the path of the first PDF, else the first DOCX, in the
// files folder's listing order.
std::optional<QString> existing_resume();
// The résumé text from the stored résumé.
std::optional<QString> read_resume();

// What an import does with a résumé stored under another name: the settings
// window replaces it, the first-run wizard leaves it beside the new one.
enum class EarlierResume { Remove, Keep };

// Copies a chosen file into the files folder under its base name, through a
// temporary file renamed into place, keeping its permissions and modification
// time; only then is the earlier résumé removed, when asked to. A failed copy
// leaves the earlier résumé as it was. Returns the base name, or nullopt with
// the reason.
std::optional<QString> import_resume(const QString& chosen, QString* error,
                                     EarlierResume earlier_resume = EarlierResume::Remove);
// Deletes the stored résumé, if any; a failure is logged and otherwise ignored.
void remove_resume();
// The trimmed job description, or nullopt when missing or empty.
std::optional<QString> read_job_description();

// The text of every page of a PDF file, pages joined by a line break.
std::optional<QString> read_pdf(const QString& path, QString* error);
// The paragraphs of a DOCX file, joined by a line break.
std::optional<QString> read_docx(const QString& path, QString* error);

}  // namespace lumora
