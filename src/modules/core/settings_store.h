#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>

namespace lumora {

using Json = nlohmann::ordered_json;

// The setting defaults in order, followed by one key per shortcut.
Json DEFAULTS();

// The default of one key; null for a key without one.
Json default_of(const QString& key);

// The text of a JSON string; any other value gives an empty text.
QString json_text(const Json& value);

// Whether a stored value counts as set: anything but absent (null), false,
// zero or an empty text, list or object.
bool json_truthy(const Json& value);

// Serialises a document the way our files are written: two-space indent,
// non-ASCII as \u escapes, no newline at the end.
std::string dump_settings_json(const Json& doc);

// Writes bytes to a temporary file beside `path` and renames it over `path`.
bool write_file_atomically(const QString& path, const QByteArray& bytes, QString* error = nullptr);

// Moves a file the program cannot read out of the way before a save replaces
// it: "<path>.corrupt", or ".corrupt.1", ".corrupt.2", ... when taken. Returns
// the name it now has, or an empty text with `error` set.
QString set_aside_unreadable(const QString& path, QString* error = nullptr);

class SettingsStore {
 public:
  // Uses SETTINGS_FILE of the data home unless a path is given.
  explicit SettingsStore(const QString& path = QString());

  Json get(const QString& key, const Json& fallback = nullptr) const;
  void set(const QString& key, const Json& value);
  void update(const Json& mapping);
  void save();

  // Typed reads for callers. A value of another type gives the fallback, or
  // without one the key's default.
  QString get_string(const QString& key, const std::optional<QString>& fallback = std::nullopt) const;
  bool get_bool(const QString& key, std::optional<bool> fallback = std::nullopt) const;
  double get_double(const QString& key, std::optional<double> fallback = std::nullopt) const;

  Json snapshot() const;
  QString path() const { return path_; }

 private:
  void save_locked();

  QString path_;
  mutable std::mutex mutex_;
  Json values_;
  // The file on disk could not be used; it is set aside before the first save.
  bool damaged_file_ = false;
};

}  // namespace lumora
