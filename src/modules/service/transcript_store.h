#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

namespace lumora {

// Writes the conversation rows (already without the first row) as a past-session
// transcript; returns the path written, or an empty string when no message
// remained. Throws ClientError when the file cannot be written.
QString save_conversation(const QString& username, const nlohmann::ordered_json& rows);

// Writes `bytes` to a temporary file beside `path`, then renames it onto `path`,
// or, when that name is taken, onto the next free "<stem>_001.<ext>" (up to
// _999); an existing file is never replaced. Returns the path written, or an
// empty text with `error` set when nothing could be written.
QString write_under_free_name(const QString& path, const QByteArray& bytes, QString* error = nullptr);

}  // namespace lumora
