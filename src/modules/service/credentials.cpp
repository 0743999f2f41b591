/*
 * Keeps one sign-in as separate entries in the system credential store. Saving writes the token
 * under both the current and the legacy name, loading falls back to the legacy name, and clearing
 * removes both along with the user name.
 */
#include "modules/service/credentials.h"

#include "modules/core/logging.h"
#include "platform/credential_store.h"

namespace lumora {

namespace {

const Log LOG{"modules.credentials"};

const QString USERNAME_ENTRY = QStringLiteral("username");
const QString TOKEN_ENTRY = QStringLiteral("auth_token");
const QString LEGACY_TOKEN_ENTRY = QStringLiteral("api_key");

}  // namespace

std::optional<Credentials> load_credentials() {
  QString error;
  std::optional<QString> username;
  std::optional<QString> token;
  bool ok = platform::read_secret(CREDENTIAL_SERVICE, USERNAME_ENTRY, &username, &error) &&
            platform::read_secret(CREDENTIAL_SERVICE, TOKEN_ENTRY, &token, &error);
  // An empty token counts as missing, so a store holding only "api_key" = "abc" still loads, with
  // "abc" in both token fields. A failed read skips this step and keeps its own error text.
  if (ok && (!token || token->isEmpty())) {
    ok = platform::read_secret(CREDENTIAL_SERVICE, LEGACY_TOKEN_ENTRY, &token, &error);
  }
  if (!ok) {
    LOG.warning(QStringLiteral("Reading the credentials failed: %1").arg(error));
    return std::nullopt;
  }
  if (!username || username->isEmpty() || !token || token->isEmpty()) return std::nullopt;
  return Credentials{*username, *token, *token};
}

bool save_credentials(const QString& username, const QString& token, QString* error) {
  QString reason;
  if (!platform::write_secret(CREDENTIAL_SERVICE, USERNAME_ENTRY, username, &reason) ||
      !platform::write_secret(CREDENTIAL_SERVICE, TOKEN_ENTRY, token, &reason)) {
    LOG.warning(QStringLiteral("Saving the credentials failed: %1").arg(reason));
    if (error) *error = reason;
    return false;
  }
  // Only earlier releases read this entry; they must not block a sign-in.
  if (!platform::write_secret(CREDENTIAL_SERVICE, LEGACY_TOKEN_ENTRY, token, &reason)) {
    LOG.warning(QStringLiteral("Storing the token under its legacy name failed: %1").arg(reason));
  }
  return true;
}

void clear_credentials() {
  for (const QString& entry : {USERNAME_ENTRY, TOKEN_ENTRY, LEGACY_TOKEN_ENTRY}) {
    platform::delete_secret(CREDENTIAL_SERVICE, entry);
  }
}

}  // namespace lumora
