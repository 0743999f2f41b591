/*
 * Finds, reads, replaces and deletes the résumé kept in the files folder, and reads the job
 * description. The folder itself is the only record: existing_resume() picks the file by name on
 * each call, and read_resume(), import_resume() and remove_resume() build on that choice. Text
 * comes from read_pdf() or read_docx(), which load their libraries on first use and hand back a
 * reason through `error`. read_resume() turns such a reason into a logged warning, so its callers
 * see just text or nullopt.
 */
#include "modules/service/resume_reader.h"

#include "modules/core/directory_setup.h"
#include "modules/core/logging.h"
#include "platform/os.h"
#include "platform/runtime_library.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QSaveFile>
#include <QStringList>
#include <QXmlStreamReader>

#include <zip.h>

#include <exception>
#include <memory>

namespace lumora {

namespace {

// The résumé is read for the session start, which logs under the client.
const Log LOG{"modules.api_client"};
const Log FILES_LOG{"modules.resume_reader"};

using PdfText = int (*)(const char*, char**, char**);
using PdfFree = void (*)(char*);

// Either both pointers are set, or both are null and `error` says why, so a caller need test only
// `text`.
struct PdfModule {
  PdfText text = nullptr;
  PdfFree free = nullptr;
  QString error;
};

// The PDF reader lives in a module of its own, loaded on first use from beside
// the program, from where the package installs it, or from the build tree
// above a test's folder. Only the program's own folders are searched.
const PdfModule& pdf_module() {
  // The search runs once per process, on the first call, and a failure is remembered as well: a
  // module put in place later is not seen until the program restarts.
  static const PdfModule module = [] {
    PdfModule m;
    const QDir bin(QCoreApplication::applicationDirPath());
    const QStringList dirs{bin.path(), bin.filePath(QStringLiteral(LUMORA_MODULE_DIR_FROM_BIN)),
                           bin.filePath(QStringLiteral(".."))};
    // Holds reasons just for files that exist but could not be used. If it is still empty after
    // the loop, no folder had the file, which is reported as not installed.
    QStringList tried;
    for (const QString& dir : dirs) {
      const QString path = QDir::cleanPath(QDir(dir).filePath(QStringLiteral(LUMORA_PDF_MODULE_FILE)));
      if (!QFileInfo::exists(path)) continue;
      // A loaded library stays loaded when its QLibrary goes away.
      QLibrary lib(path);
      if (!lib.load()) {
        tried << lib.errorString();
        continue;
      }
      m.text = reinterpret_cast<PdfText>(lib.resolve("lumora_pdf_text"));
      m.free = reinterpret_cast<PdfFree>(lib.resolve("lumora_pdf_free"));
      if (m.text && m.free) {
        FILES_LOG.info(QStringLiteral("PDF reader loaded from %1").arg(path));
        return m;
      }
      // One of the two symbols may have resolved, and the unload below would leave it dangling, so
      // both are cleared before the next folder is tried.
      m.text = nullptr;
      m.free = nullptr;
      tried << QStringLiteral("%1 is not the PDF reader").arg(path);
      lib.unload();
    }
    m.error = tried.isEmpty() ? QStringLiteral("the PDF reader (%1) is not installed").arg(LUMORA_PDF_MODULE_FILE)
                              : tried.join(QStringLiteral("; "));
    return m;
  }();
  return module;
}

// libzip, for DOCX files only, is loaded when the first one is read: it and
// the crypto library under it would otherwise load with every start.
#define LUMORA_ZIP_FUNCTIONS(X)                     \
  X(open, zip_open)                                 \
  X(close, zip_close)                               \
  X(error_init_with_code, zip_error_init_with_code) \
  X(error_strerror, zip_error_strerror)             \
  X(error_fini, zip_error_fini)                     \
  X(stat_init, zip_stat_init)                       \
  X(stat, zip_stat)                                 \
  X(fopen, zip_fopen)                               \
  X(fread, zip_fread)                               \
  X(fclose, zip_fclose)

struct Zip {
  LUMORA_ZIP_FUNCTIONS(LUMORA_RUNTIME_MEMBER)
};

// The library, or null with the reason in `error`.
const Zip* zip_library(QString* error) {
  // The initializer runs on the first DOCX only; later calls just ask the kept result for the
  // library or the reason.
  static const auto loaded = LUMORA_RUNTIME_LOAD(Zip, LUMORA_ZIP_FUNCTIONS, QStringLiteral(LUMORA_ZIP_SONAME),
                                                 QStringLiteral("the ZIP library (" LUMORA_ZIP_SONAME ")"));
  return loaded.get(error);
}

}  // namespace

// Needs a valid `error`, written on failure only. A PDF without any text is a success: the result
// then holds an empty string, which differs from nullopt.
std::optional<QString> read_pdf(const QString& path, QString* error) {
  const PdfModule& module = pdf_module();
  if (!module.text) {
    *error = module.error;
    return std::nullopt;
  }
  char* text = nullptr;
  char* why = nullptr;
  const int status = module.text(QFile::encodeName(path).constData(), &text, &why);
  std::optional<QString> out;
  if (status == 0 && text) {
    out = QString::fromUtf8(text);
  } else {
    *error = why ? QString::fromUtf8(why) : QStringLiteral("the PDF reader failed");
  }
  // The module allocated these buffers, so it must free them too. The one it did not set is still
  // null, which its free accepts.
  module.free(text);
  module.free(why);
  return out;
}

// `error` must point to an empty string on entry, because its content decides below whether the
// archive was read.
std::optional<QString> read_docx(const QString& path, QString* error) {
  const Zip* zip = zip_library(error);
  if (!zip) return std::nullopt;
  int code = 0;
  zip_t* archive = zip->open(QFile::encodeName(path).constData(), ZIP_RDONLY, &code);
  if (!archive) {
    zip_error_t ze;
    // The code alone has no text, so an error object is built around it. The message belongs to
    // that object and has to be copied before error_fini releases it.
    zip->error_init_with_code(&ze, code);
    *error = QString::fromUtf8(zip->error_strerror(&ze));
    zip->error_fini(&ze);
    return std::nullopt;
  }
  QByteArray xml;
  zip_stat_t st;
  zip->stat_init(&st);
  zip_file_t* file = nullptr;
  if (zip->stat(archive, "word/document.xml", 0, &st) == 0 && (file = zip->fopen(archive, "word/document.xml", 0))) {
    char buffer[16384];
    // zip_fread returns the bytes read, 0 at the end and -1 on failure, so the last value of n
    // tells after the loop whether the entry was read whole.
    zip_int64_t n = 0;
    while ((n = zip->fread(file, buffer, sizeof buffer)) > 0) xml.append(buffer, static_cast<qsizetype>(n));
    zip->fclose(file);
    if (n < 0) *error = QStringLiteral("cannot read word/document.xml");
  } else {
    *error = QStringLiteral("no word/document.xml in the archive");
  }
  zip->close(archive);
  // Checked only after the close, so that a failed entry releases the archive as well.
  if (!error->isEmpty()) return std::nullopt;

  // Every paragraph in the order it begins, wherever it stands: in the body,
  // table cells, content controls and text boxes. A paragraph that anchors a
  // text box comes before the box's own paragraphs.
  static const QStringList word_ns{QStringLiteral("http://schemas.openxmlformats.org/wordprocessingml/2006/main"),
                                   QStringLiteral("http://purl.oclc.org/ooxml/wordprocessingml/main")};
  static const QString compat_ns = QStringLiteral("http://schemas.openxmlformats.org/markup-compatibility/2006");
  QXmlStreamReader reader(xml);
  QStringList paragraphs;
  QList<qsizetype> open;   // the slots of the paragraphs being read, innermost last
  int run_depth = 0;       // inside a run, where tabs and breaks are text
  int fallback_depth = 0;  // inside a fallback copy of content read already
  while (!reader.atEnd()) {
    const auto token = reader.readNext();
    if (token == QXmlStreamReader::StartElement) {
      const auto name = reader.name();
      if (reader.namespaceUri() == compat_ns && name == QLatin1String("Fallback")) {
        ++fallback_depth;
        continue;
      }
      // Passing over an element does not skip its children: the next token is simply read. Tables
      // and other wrappers therefore need no case of their own for their paragraphs to be found.
      if (fallback_depth > 0 || !word_ns.contains(reader.namespaceUri())) continue;
      if (name == QLatin1String("p")) {
        // The slot is reserved at the start tag, which fixes the order. If paragraph 0 holds a
        // text box with paragraph 1, `open` is [0, 1] and text goes to slot 1; at the inner end
        // tag it is [0] again, and the rest of the outer text joins slot 0.
        open.append(paragraphs.size());
        paragraphs.append(QString());
      } else if (open.isEmpty()) {
        continue;
      } else if (name == QLatin1String("r")) {
        ++run_depth;
      } else if (name == QLatin1String("t")) {
        // This reads past the closing tag, so the loop never sees an end token for it. Including
        // child elements keeps an unexpected one from raising a parse error.
        paragraphs[open.last()] += reader.readElementText(QXmlStreamReader::IncludeChildElements);
      } else if (run_depth > 0 && name == QLatin1String("tab")) {
        // The run check matters because paragraph properties use an element of the same name to
        // define tab stops, which are not text.
        paragraphs[open.last()] += QLatin1Char('\t');
      } else if (run_depth > 0 && (name == QLatin1String("br") || name == QLatin1String("cr"))) {
        paragraphs[open.last()] += QLatin1Char('\n');
      }
    } else if (token == QXmlStreamReader::EndElement) {
      const auto name = reader.name();
      if (reader.namespaceUri() == compat_ns && name == QLatin1String("Fallback")) {
        --fallback_depth;
      } else if (fallback_depth > 0 || !word_ns.contains(reader.namespaceUri())) {
        continue;
      } else if (name == QLatin1String("p") && !open.isEmpty()) {
        open.removeLast();
      } else if (name == QLatin1String("r") && run_depth > 0) {
        --run_depth;
      }
    }
  }
  // Malformed XML discards the paragraphs gathered so far, so a caller never gets half a document
  // as if it were whole.
  if (reader.hasError()) {
    *error = reader.errorString();
    return std::nullopt;
  }
  return paragraphs.join(QLatin1Char('\n'));
}

namespace {

Qt::CaseSensitivity name_case() {
  return platform::os() == platform::Os::Windows ? Qt::CaseInsensitive : Qt::CaseSensitive;
}

// True when the lookup would take a file of this name as the résumé.
bool resume_name(const QString& name) {
  return name.endsWith(QLatin1String(".pdf"), name_case()) || name.endsWith(QLatin1String(".docx"), name_case());
}

}  // namespace

std::optional<QString> existing_resume() {
  const QDir dir(FILES_PATH());
  if (!dir.exists()) return std::nullopt;
  // Hidden files are listed because import_resume() also accepts a name that starts with a dot,
  // and the lookup must find what it stored.
  const QStringList names = dir.entryList(QDir::Files | QDir::Hidden, QDir::Name);
  // The ending is the outer loop, so type goes before name: with a.docx and b.pdf in the folder,
  // b.pdf is taken.
  for (const char* ending : {".pdf", ".docx"}) {
    for (const QString& name : names) {
      if (name.endsWith(QLatin1String(ending), name_case())) return join_path(FILES_PATH(), name);
    }
  }
  return std::nullopt;
}

std::optional<QString> read_resume() {
  const std::optional<QString> found = existing_resume();
  if (!found) return std::nullopt;
  const QString& path = *found;
  QString error;
  std::optional<QString> text;
  try {
    // The lookup returns only names with one of two endings, so whatever is not a PDF here is a
    // DOCX.
    text = path.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive) ? read_pdf(path, &error) : read_docx(path, &error);
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
    text.reset();
  }
  if (!text) {
    LOG.warning(QStringLiteral("Failed to parse resume %1: %2").arg(path, error));
    return std::nullopt;
  }
  return text;
}

std::optional<QString> read_job_description() {
  QFile f(JOB_DESCRIPTION_FILE());
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const QString text = QString::fromUtf8(f.readAll()).trimmed();
  // The text is trimmed first, so a file of blanks and line breaks counts as no description.
  if (text.isEmpty()) return std::nullopt;
  return text;
}

std::optional<QString> import_resume(const QString& chosen, QString* error, EarlierResume earlier_resume) {
  const QFileInfo source(chosen);
  const QString name = source.fileName();
  if (!resume_name(name)) {
    // The lookup would never find it, so it must not take the earlier résumé's place.
    *error = QStringLiteral("%1 is not a .pdf or .docx file").arg(name);
    return std::nullopt;
  }
  // Looked up before the copy, since afterwards the new file may be the one found: with b.pdf
  // stored and a.pdf imported, a later lookup would return a.pdf and b.pdf would stay.
  const std::optional<QString> earlier = existing_resume();
  if (!QDir().mkpath(FILES_PATH())) {
    *error = QStringLiteral("cannot create the folder %1").arg(FILES_PATH());
    return std::nullopt;
  }
  const QString target = join_path(FILES_PATH(), name);
  // A file picked from the files folder itself is already in place. The copy is skipped, but the
  // removal of the earlier résumé below still applies.
  if (source.absoluteFilePath() != QFileInfo(target).absoluteFilePath()) {
    QFile in(chosen);
    if (!in.open(QIODevice::ReadOnly)) {
      *error = in.errorString();
      return std::nullopt;
    }
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly)) {
      *error = out.errorString();
      return std::nullopt;
    }
    char buffer[65536];
    qint64 n = 0;
    while ((n = in.read(buffer, sizeof buffer)) > 0) {
      if (out.write(buffer, n) != n) break;
    }
    // n is 0 only when the whole file was read and written. A negative n is a read error; a
    // positive one was left by the break after a short write, for example 65536 when a full block
    // did not fit on the disk.
    if (n != 0) {
      *error = n < 0 ? in.errorString() : out.errorString();
      out.cancelWriting();
      return std::nullopt;
    }
    // Set before the commit, so the file already has its permissions when it appears under its
    // final name.
    out.setPermissions(source.permissions());
    if (!out.commit()) {
      *error = out.errorString();
      return std::nullopt;
    }
    // The time is set after the last write, which would otherwise change it again. A failure here
    // costs only the date, so the import goes on.
    QFile copied(target);
    if (!copied.open(QIODevice::ReadOnly) ||
        !copied.setFileTime(source.lastModified(), QFileDevice::FileModificationTime)) {
      FILES_LOG.warning(QStringLiteral("Could not keep the modification time of %1").arg(target));
    }
  }
  // When the new file has the earlier one's name, the commit has already replaced it, and removing
  // that path would delete the new résumé. A failed removal is logged and the import still
  // succeeds.
  if (earlier_resume == EarlierResume::Remove && earlier &&
      QFileInfo(*earlier).absoluteFilePath() != QFileInfo(target).absoluteFilePath() && !QFile::remove(*earlier)) {
    FILES_LOG.warning(QStringLiteral("Could not remove the earlier resume %1").arg(*earlier));
  }
  return name;
}

// Deletes just the file the lookup picks; another résumé kept beside it is then the next one
// found.
void remove_resume() {
  const std::optional<QString> found = existing_resume();
  if (found && !QFile::remove(*found)) {
    FILES_LOG.warning(QStringLiteral("Could not remove the resume %1").arg(*found));
  }
}

}  // namespace lumora
