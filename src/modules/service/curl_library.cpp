/*
 * Loads libcurl on first use and runs its global initialisation once, before any caller gets a
 * function table.
 */
#include "modules/service/curl_library.h"

namespace lumora::http {

namespace {

platform::RuntimeFunctions<Curl> load() {
  auto loaded = LUMORA_RUNTIME_LOAD(Curl, LUMORA_CURL_FUNCTIONS, QStringLiteral(LUMORA_CURL_SONAME),
                                    QStringLiteral("the HTTP library (" LUMORA_CURL_SONAME ")"));
  if (!loaded.ok()) return loaded;
  const CURLcode rc = loaded.api.global_init(CURL_GLOBAL_DEFAULT);
  // The message needs only the loaded function table, so it works although initialisation failed.
  if (rc != CURLE_OK) {
    loaded.failure =
        QStringLiteral("the HTTP library could not start: %1").arg(QString::fromUtf8(loaded.api.easy_strerror(rc)));
  }
  return loaded;
}

}  // namespace

const Curl* curl_library(QString* error) {
  // The static is initialised once even when threads race, and a failed load is kept too, not
  // retried.
  static const auto loaded = load();
  return loaded.get(error);
}

}  // namespace lumora::http
