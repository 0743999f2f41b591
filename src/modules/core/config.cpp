/*
 * Reads the two service addresses from the environment at each call, taking the build's default
 * when the variable is unset or empty.
 */
#include "modules/core/config.h"

#include <QByteArray>
#include <QtGlobal>

namespace lumora {

namespace {
QString from_env(const char* name, const char* fallback) {
  const QByteArray v = qgetenv(name);
  return v.isEmpty() ? QString::fromUtf8(fallback) : QString::fromUtf8(v);
}
}  // namespace

QString SERVER_API() { return from_env("LUMORA_SERVER_API", LUMORA_DEFAULT_SERVER_API); }
QString WEBSITE_URL() { return from_env("LUMORA_WEBSITE_URL", LUMORA_DEFAULT_WEBSITE_URL); }

}  // namespace lumora
