#include "modules/service/curl_library.h"

#include <QLibrary>

namespace lumora::http {

namespace {

struct Loaded {
  Curl api;
  QString error;
  bool ok = false;
};

Loaded load() {
  Loaded loaded;
  // Stays loaded for the life of the program: the object going away does not
  // unload it.
  QLibrary library(QStringLiteral("curl"), 4);
  if (!library.load()) {
    loaded.error = QStringLiteral("the HTTP library (libcurl 4) could not be loaded: %1").arg(library.errorString());
    return loaded;
  }
  QString missing;
#define LUMORA_CURL_RESOLVE(member, symbol)                                                    \
  loaded.api.member = reinterpret_cast<decltype(loaded.api.member)>(library.resolve(#symbol)); \
  if (!loaded.api.member && missing.isEmpty()) missing = QStringLiteral(#symbol);
  LUMORA_CURL_FUNCTIONS(LUMORA_CURL_RESOLVE)
#undef LUMORA_CURL_RESOLVE
  if (!missing.isEmpty()) {
    loaded.error = QStringLiteral("the HTTP library (libcurl 4) is too old: it lacks %1").arg(missing);
    return loaded;
  }
  const CURLcode rc = loaded.api.global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    loaded.error =
        QStringLiteral("the HTTP library could not start: %1").arg(QString::fromUtf8(loaded.api.easy_strerror(rc)));
    return loaded;
  }
  loaded.ok = true;
  return loaded;
}

}  // namespace

const Curl* curl_library(QString* error) {
  static const Loaded loaded = load();
  if (!loaded.ok) {
    if (error) *error = loaded.error;
    return nullptr;
  }
  return &loaded.api;
}

}  // namespace lumora::http
