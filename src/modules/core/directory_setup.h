#pragma once

#include <QString>

namespace lumora {

// Where the data home lives by default, from the environment and the OS rules.
QString default_base_dir();

// Resolves the data home and the legacy folder once; main calls it first.
// Tests call it again after changing LUMORA_HOME or the working directory.
void init_paths();

QString BASE_DATA_DIR();
QString LOGS_PATH();
QString LOG_FILE();
QString SETTINGS_PATH();
QString SETTINGS_FILE();
QString TEMP_PATH();
QString PAST_INTERVIEWS_PATH();
QString FILES_PATH();
QString JOB_DESCRIPTION_FILE();
// "lumora-data" in the working directory the process started in.
QString LEGACY_DATA_DIR();

// Joins path pieces with the separator of the OS whose rules apply.
QString join_path(const QString& base, const QString& name);

bool ensure_all_directories();
void migrate_legacy();

QString get_screenshot_path(int n);
QString get_conversation_path();
// "summary_<local date and time>.md" in the past-sessions folder.
QString get_summary_path();

}  // namespace lumora
