#pragma once

#include <QString>

#include <optional>

namespace lumora::platform {

// The system credential store: one secret per (service, entry name).
// On Linux this is the Secret Service through libsecret; elsewhere the store
// reports itself unavailable until a native implementation exists.
// Every call blocks until the store has answered. Error texts never contain
// the secret.

// Reads an entry. An entry that does not exist gives true with an empty value;
// a failure of the store gives false and its reason.
bool read_secret(const QString& service, const QString& entry, std::optional<QString>* value, QString* error = nullptr);

// Stores an entry, replacing whatever was stored under that name before.
bool write_secret(const QString& service, const QString& entry, const QString& secret, QString* error = nullptr);

// Removes an entry; removing one that does not exist is not an error.
bool delete_secret(const QString& service, const QString& entry, QString* error = nullptr);

}  // namespace lumora::platform
