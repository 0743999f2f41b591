// The résumé's DOCX reader over any bytes. The first byte picks what the rest
// is: odd, the bytes of a whole file as a user might pick it; even, the
// document part itself, packed into an archive here so that the paragraph
// reading gets past the zip layer. Reading never crashes, gives either text or
// a reason, and the text can be written out as UTF-8 and read back unchanged.
#include "fuzz_check.h"
#include "modules/service/resume_reader.h"

#include <QFile>
#include <QTemporaryDir>

#include <zip.h>

using namespace lumora;

namespace {

bool write_file(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

bool pack_document(const QString& path, const QByteArray& xml) {
  QFile::remove(path);
  int code = 0;
  zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!archive) return false;
  zip_source_t* source = zip_source_buffer(archive, xml.constData(), static_cast<zip_uint64_t>(xml.size()), 0);
  if (!source || zip_file_add(archive, "word/document.xml", source, ZIP_FL_OVERWRITE) < 0) {
    if (source) zip_source_free(source);
    zip_discard(archive);
    return false;
  }
  return zip_close(archive) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QTemporaryDir folder;
  FUZZ_CHECK(folder.isValid());
  if (size == 0) return 0;
  const bool whole_file = data[0] & 1;
  const QByteArray rest = fuzz::bytes_of(data + 1, size - 1);
  const QString path = folder.filePath(QStringLiteral("resume.docx"));
  if (whole_file) {
    FUZZ_CHECK(write_file(path, rest));
  } else {
    FUZZ_CHECK(pack_document(path, rest));
  }

  QString error;
  const std::optional<QString> text = read_docx(path, &error);
  FUZZ_CHECK(text.has_value() == error.isEmpty());
  if (text) {
    FUZZ_CHECK(fuzz::is_well_formed(*text));
  } else if (!whole_file) {
    // A packed document part is always found; only its XML can fail.
    FUZZ_CHECK(error != QStringLiteral("no word/document.xml in the archive"));
  }
  return 0;
}
