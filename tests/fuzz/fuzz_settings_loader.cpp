// The settings file as any bytes, loaded under each platform's rules: the
// store always starts, the defaults come first in their order, the migrations
// leave nothing to migrate, a saved file loads back as it was without being
// written again, and a file that could not be read is kept aside, not lost.
#include "fuzz_check.h"
#include "modules/core/settings_store.h"
#include "platform/os.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fuzzer/FuzzedDataProvider.h>

using namespace lumora;

namespace {

QByteArray read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void write_all(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  FUZZ_CHECK(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  FUZZ_CHECK(f.write(bytes) == bytes.size());
}

// What the loader treats as readable: a JSON object (an empty one gives nothing).
bool readable(const QByteArray& bytes) {
  if (bytes.trimmed().isEmpty()) return true;
  const Json parsed = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  return parsed.is_object();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QTemporaryDir dir;
  FUZZ_CHECK(dir.isValid());
  FuzzedDataProvider in(data, size);
  const auto os = static_cast<platform::Os>(in.ConsumeIntegralInRange<int>(0, 2));
  const std::string rest = in.ConsumeRemainingBytesAsString();
  const QByteArray original(rest.data(), static_cast<qsizetype>(rest.size()));

  QDir folder(dir.path());
  for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden)) folder.remove(name);
  const QString path = folder.filePath(QStringLiteral("settings.json"));
  write_all(path, original);
  platform::set_os_override(os);

  Json snapshot;
  {
    SettingsStore store(path);
    snapshot = store.snapshot();
    FUZZ_CHECK(snapshot.is_object());
    const Json defaults = DEFAULTS();
    auto it = snapshot.begin();
    for (const auto& [key, value] : defaults.items()) {
      FUZZ_CHECK(it != snapshot.end() && it.key() == key);
      ++it;
    }
    FUZZ_CHECK(!snapshot.contains("_mac_accessibility_prompted"));
    if (os == platform::Os::MacOS) {
      for (const auto& [key, value] : snapshot.items()) {
        if (key.rfind("hotkey_", 0) == 0 && value.is_string())
          FUZZ_CHECK(value.get<std::string>().find("Meta") == std::string::npos);
      }
    }
    store.save();
  }

  const QByteArray saved = read_all(path);
  for (const char c : saved) FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
  const Json parsed = Json::parse(saved.constData(), saved.constData() + saved.size(), nullptr, false);
  FUZZ_CHECK(parsed.is_object());
  FUZZ_CHECK(parsed.size() == snapshot.size());
  {
    SettingsStore again(path);
    FUZZ_CHECK(again.snapshot() == parsed);
  }
  FUZZ_CHECK(read_all(path) == saved);

  if (!readable(original)) {
    bool kept = false;
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden)) {
      if (name != QLatin1String("settings.json") && read_all(folder.filePath(name)) == original) kept = true;
    }
    FUZZ_CHECK(kept);
  }
  platform::set_os_override(std::nullopt);
  return 0;
}
