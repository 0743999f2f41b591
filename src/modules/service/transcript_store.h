#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

namespace lumora {

// Writes the conversation rows (already without the first row) as a past-session
// transcript; returns the path written, or an empty string when no message
// remained. Throws ClientError when the file cannot be written.
QString save_conversation(const QString& username, const nlohmann::ordered_json& rows);

}  // namespace lumora
