#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace lumora {

// The résumé text from the first PDF, else the first DOCX, in the files folder.
std::optional<QString> read_resume();
// The trimmed job description, or nullopt when missing or empty.
std::optional<QString> read_job_description();

// The text of every page of a PDF file, pages joined by a line break.
std::optional<QString> read_pdf(const QString& path, QString* error);
// The paragraphs of a DOCX file, joined by a line break.
std::optional<QString> read_docx(const QString& path, QString* error);

}  // namespace lumora
