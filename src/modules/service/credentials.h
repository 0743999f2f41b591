#pragma once

#include <QString>

#include <optional>

namespace lumora {

// The service name every entry is stored under in the system credential store.
inline const QString CREDENTIAL_SERVICE = QStringLiteral("lumora");

// The stored sign-in: the user name and the bearer token. The token is given
// twice, as "api_key" and "auth_token", for callers written against either name.
struct Credentials {
  QString username;
  QString api_key;
  QString auth_token;
};

// Reads the user name and the token ("auth_token", or the "api_key" entry that
// earlier releases wrote). Absent unless both are stored and non-empty, or when
// the store cannot be read (logged as a warning).
std::optional<Credentials> load_credentials();

// Stores the user name and the token. Returns false with a readable reason when
// the store refuses either of them; nothing is ever written anywhere else.
bool save_credentials(const QString& username, const QString& token, QString* error = nullptr);

// Removes every entry; missing entries and failures are ignored.
void clear_credentials();

}  // namespace lumora
