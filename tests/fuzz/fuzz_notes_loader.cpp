// The notes file as any bytes: loading never fails, a file that cannot be read
// gives no notes and is set aside whole by the next save, and what a save
// writes loads back as it was.
#include "fuzz_check.h"
#include "modules/core/directory_setup.h"
#include "modules/dialogs/notes_storage.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace lumora;

namespace {

using Json = nlohmann::ordered_json;

QByteArray read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// What a save writes and a load gives back (numbers too large for a double
// become null on the way).
Json as_saved(const Notes& notes) {
  Json all = Json::array();
  for (const Note& n : notes) all.push_back(n);
  return Json::parse(all.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QTemporaryDir home;
  static const bool ready = [] {
    qputenv("LUMORA_HOME", QFile::encodeName(home.path()));
    init_paths();
    return home.isValid();
  }();
  FUZZ_CHECK(ready);
  QDir folder(home.path());
  for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden)) folder.remove(name);
  const QByteArray original = fuzz::bytes_of(data, size);
  {
    QFile f(NOTES_FILE());
    FUZZ_CHECK(f.open(QIODevice::WriteOnly) && f.write(original) == original.size());
  }

  NotesLoadReport report;
  const Notes notes = load_notes(&report);
  for (const Note& n : notes) FUZZ_CHECK(n.is_object());
  if (report.unreadable) FUZZ_CHECK(notes.empty());

  const QString aside = save_notes(notes);
  FUZZ_CHECK(aside.isEmpty() != report.unreadable);
  if (report.unreadable) FUZZ_CHECK(read_all(aside) == original);

  NotesLoadReport again;
  const Notes reloaded = load_notes(&again);
  FUZZ_CHECK(!again.unreadable);
  FUZZ_CHECK(as_saved(reloaded) == as_saved(notes));
  return 0;
}
