#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <vector>

namespace lumora::test {

// What the crash-safe file trials save: contents large enough that a save
// takes a while, so a kill often lands in the middle of one.

// The setting that alternates between an old and a new value.
inline const QString BIG_SETTING = QStringLiteral("custom_prompt");
nlohmann::ordered_json settings_value(bool old_value);

// Conversation rows as the service returns them after the first.
nlohmann::ordered_json transcript_rows();

QString job_description(bool old_text);
QString summary();
// Two sets of notes with fixed ids and times.
std::vector<nlohmann::ordered_json> notes(bool old_set);

}  // namespace lumora::test
