/*
 * Holds the settings as one JSON object in memory and writes the whole object to disk after a
 * change. Loading reads the file, updates old macOS shortcuts, drops obsolete keys and lays the
 * rest over DEFAULTS(), so missing keys get a value and unknown ones survive. set() and update()
 * keep the mutex from the change through save_locked(), so writes reach the disk in the order of
 * the changes. A file that could not be used is renamed before the first save instead of being
 * overwritten.
 */
#include "modules/core/settings_store.h"

#include "modules/core/config.h"
#include "modules/core/directory_setup.h"
#include "modules/core/profile_choices.h"
#include "modules/core/shortcut_defs.h"
#include "platform/os.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cstdio>

namespace lumora {

namespace {

// Replaces a stored shortcut only if it equals one of old_values exactly; another choice of the
// user's stays.
struct Migration {
  const char* key;
  std::vector<const char*> old_values;
  const char* new_value;
};

// Must run before the general change of "Meta" to "Cmd" in the constructor. "Meta+L" becomes
// "Cmd+Shift+L" here; after the general step it would read "Cmd+L" and match no entry.
const std::vector<Migration>& mac_migrations() {
  static const std::vector<Migration> table = {
      {"hotkey_record", {"Meta+L"}, "Cmd+Shift+L"},
      {"hotkey_screenshot", {"Meta+I"}, "Cmd+Shift+S"},
      {"hotkey_attach_images", {"Meta+Shift+I"}, "Cmd+I"},
      {"hotkey_toggle", {"Meta+Shift+H", "Meta+Ctrl+H"}, "Cmd+Ctrl+H"},
      {"hotkey_focus_app", {"Meta+Ctrl+J"}, "Cmd+Ctrl+J"},
      {"hotkey_quit", {"Meta+Shift+Q", "Meta+Ctrl+Q"}, "Cmd+Q"},
      {"hotkey_move_left", {"Meta+Shift+Left", "Meta+Alt+Left"}, "Cmd+Ctrl+Left"},
      {"hotkey_move_right", {"Meta+Shift+Right", "Meta+Alt+Right"}, "Cmd+Ctrl+Right"},
      {"hotkey_move_up", {"Meta+Shift+Up", "Meta+Alt+Up"}, "Cmd+Ctrl+Up"},
      {"hotkey_move_down", {"Meta+Shift+Down", "Meta+Alt+Down"}, "Cmd+Ctrl+Down"},
  };
  return table;
}

const char* const OBSOLETE_KEYS[] = {"_mac_accessibility_prompted"};

bool is_truthy_object(const Json& v) { return v.is_object() && !v.empty(); }

}  // namespace

Json DEFAULTS() {
  Json d = Json::object();
  d["theme"] = "dark";
  d["always_on_top"] = true;
  d["invisible_mode"] = INVISIBLE_MODE;
  d["opacity"] = 1.0;
  d["ui_opacity"] = 0.92;
  d["vad_threshold"] = DEFAULT_VAD_THRESHOLD;
  d["silence_seconds"] = DEFAULT_SILENCE_SECONDS;
  d["min_segment_seconds"] = DEFAULT_MIN_SEGMENT_SECONDS;
  d["mic_enabled"] = true;
  d["mic_device"] = nullptr;
  d["speaker_enabled"] = false;
  d["speaker_device"] = nullptr;
  d["language"] = "";
  d["age"] = "";
  d["gender"] = "";
  // data() works as a C string because DEFAULT_MODE wraps a literal, which ends in a null
  // character.
  d["mode"] = DEFAULT_MODE.data();
  d["short_answers"] = false;
  d["custom_prompt"] = "";
  d["onboarding_complete"] = false;
  d["dont_ask_permissions"] = false;
  // Kept in a variable because items() only refers to its object; a temporary could be gone before
  // the loop runs.
  const Json shortcut_defaults = defaults();
  for (const auto& [k, v] : shortcut_defaults.items()) d[k] = v;
  return d;
}

QString json_text(const Json& value) {
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  return QString();
}

// Judges text by length alone, so "0" and "false" count as set, while the number 0 does not.
bool json_truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// The replace handler puts a substitute character where text is not valid UTF-8; the default
// handler would throw and the save would be lost.
std::string dump_settings_json(const Json& doc) {
  return doc.dump(2, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

// The old file stays untouched until commit(), so a failure at any step leaves the previous
// content in place.
bool write_file_atomically(const QString& path, const QByteArray& bytes, QString* error) {
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) {
    if (error) *error = f.errorString();
    return false;
  }
  if (f.write(bytes) != bytes.size()) {
    if (error) *error = f.errorString();
    f.cancelWriting();
    return false;
  }
  if (!f.commit()) {
    if (error) *error = f.errorString();
    return false;
  }
  return true;
}

QString set_aside_unreadable(const QString& path, QString* error) {
  // A rename never replaces an existing file, so an earlier copy survives a race too.
  for (int n = 0; n < 1000; ++n) {
    const QString aside = path + (n == 0 ? QStringLiteral(".corrupt") : QStringLiteral(".corrupt.%1").arg(n));
    if (QFileInfo::exists(aside)) continue;
    QFile file(path);
    if (file.rename(aside)) return aside;
    // The rename failed although the name is still free, so the cause is not a collision and other
    // names would not help. If the name was taken meanwhile, the loop tries the next one.
    if (!QFileInfo::exists(aside)) {
      if (error) *error = file.errorString();
      return QString();
    }
  }
  if (error) *error = QStringLiteral("no free name");
  return QString();
}

SettingsStore::SettingsStore(const QString& path) : path_(path.isEmpty() ? SETTINGS_FILE() : path) {
  QDir().mkpath(QFileInfo(path_).absolutePath());

  Json stored = Json::object();
  QFile f(path_);
  if (f.exists()) {
    if (f.open(QIODevice::ReadOnly)) {
      const QByteArray bytes = f.readAll();
      // With exceptions turned off, broken text gives a discarded value, which is no object and so
      // falls to the damaged branch below.
      const Json parsed = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
      // An empty object or a blank file holds nothing worth keeping and simply gives the defaults.
      // Anything else that is not an object, such as a list or broken text, marks the file as
      // damaged.
      if (is_truthy_object(parsed)) {
        stored = parsed;
      } else if (!(parsed.is_object() && parsed.empty()) && !bytes.trimmed().isEmpty()) {
        damaged_file_ = true;
      }
    } else {
      // The file exists but its content is unknown, so it gets the same protection as a broken
      // one.
      damaged_file_ = true;
    }
  }

  bool changed = false;
  if (platform::is_macos()) {
    for (const Migration& m : mac_migrations()) {
      auto it = stored.find(m.key);
      if (it == stored.end() || !it->is_string()) continue;
      const std::string current = it->get<std::string>();
      for (const char* old : m.old_values) {
        if (current == old) {
          *it = m.new_value;
          changed = true;
          break;
        }
      }
    }
    for (auto& [k, v] : stored.items()) {
      // rfind() from position 0 tests for the prefix. Shortcuts the table did not cover are
      // changed here, for example "Meta+Z" to "Cmd+Z".
      if (k.rfind("hotkey_", 0) != 0 || !v.is_string()) continue;
      QString s = QString::fromStdString(v.get<std::string>());
      if (!s.contains(QStringLiteral("Meta"))) continue;
      s.replace(QStringLiteral("Meta"), QStringLiteral("Cmd"));
      v = s.toStdString();
      changed = true;
    }
  }
  // Erased before the merge, which would otherwise carry them along as unknown keys.
  for (const char* key : OBSOLETE_KEYS) {
    if (stored.erase(key) > 0) changed = true;
  }

  values_ = DEFAULTS();
  // Stored values win whatever their type; the typed getters deal with a wrong one. Walking the
  // defaults keeps their order in the file.
  for (auto& [k, v] : values_.items()) {
    auto it = stored.find(k);
    if (it != stored.end()) v = *it;
  }
  // Keys without a default are added at the end, so a save does not lose them.
  for (const auto& [k, v] : stored.items()) {
    if (!values_.contains(k)) values_[k] = v;
  }

  // A load that changed nothing leaves the file alone.
  if (changed) save();
}

// The fallback is for an absent key only: a stored null comes back as null. The result is a copy,
// taken under the lock.
Json SettingsStore::get(const QString& key, const Json& fallback) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key.toStdString());
  return it == values_.end() ? fallback : *it;
}

Json default_of(const QString& key) {
  const Json d = DEFAULTS();
  auto it = d.find(key.toStdString());
  return it == d.end() ? Json() : *it;
}

QString SettingsStore::get_string(const QString& key, const std::optional<QString>& fallback) const {
  const Json v = get(key);
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  if (fallback) return *fallback;
  const Json d = default_of(key);
  return d.is_string() ? QString::fromStdString(d.get<std::string>()) : QString();
}

// Does not convert: a stored 1 or "true" is no boolean and gives the fallback or the default.
bool SettingsStore::get_bool(const QString& key, std::optional<bool> fallback) const {
  const Json v = get(key);
  if (v.is_boolean()) return v.get<bool>();
  if (fallback) return *fallback;
  const Json d = default_of(key);
  return d.is_boolean() && d.get<bool>();
}

// Whole numbers count too, so a stored 1 reads as 1.0.
double SettingsStore::get_double(const QString& key, std::optional<double> fallback) const {
  const Json v = get(key);
  if (v.is_number()) return v.get<double>();
  if (fallback) return *fallback;
  const Json d = default_of(key);
  return d.is_number() ? d.get<double>() : 0.0;
}

Json SettingsStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return values_;
}

// Calls save_locked() because save() would lock the same mutex again and deadlock. If writing
// fails, the new value still holds in memory.
void SettingsStore::set(const QString& key, const Json& value) {
  std::lock_guard lock(mutex_);
  values_[key.toStdString()] = value;
  save_locked();
}

// Writes once for the whole mapping. A value that is not an object changes nothing but is still
// followed by a save.
void SettingsStore::update(const Json& mapping) {
  std::lock_guard lock(mutex_);
  if (mapping.is_object()) {
    for (const auto& [k, v] : mapping.items()) values_[k] = v;
  }
  save_locked();
}

void SettingsStore::save() {
  std::lock_guard lock(mutex_);
  save_locked();
}

// The caller must hold mutex_. Failures are printed, not returned; the values stay in memory and
// the next save tries again.
void SettingsStore::save_locked() {
  QString error;
  if (damaged_file_) {
    // Keep the unreadable file for the user instead of overwriting it.
    if (!QFile::exists(path_) || !set_aside_unreadable(path_).isEmpty()) {
      // Cleared once the old file is moved or gone, so that later saves do not set aside the good
      // file written below.
      damaged_file_ = false;
    } else {
      std::printf("[settings] save failed: cannot set aside the unreadable file %s\n", qPrintable(path_));
      std::fflush(stdout);
      return;
    }
  }
  const std::string text = dump_settings_json(values_);
  if (!QDir().mkpath(QFileInfo(path_).absolutePath()) ||
      !write_file_atomically(path_, QByteArray::fromStdString(text), &error)) {
    // A failed mkpath() skips the write and leaves no text, so an empty error points to the
    // folder.
    if (error.isEmpty()) error = QStringLiteral("cannot create the settings folder");
    std::printf("[settings] save failed: %s\n", qPrintable(error));
    std::fflush(stdout);
  }
}

}  // namespace lumora
