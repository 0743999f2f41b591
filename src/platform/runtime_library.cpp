/*
 * Loads a library and looks up its functions, keeping the first failure as the message.
 */
#include "platform/runtime_library.h"

namespace lumora::platform {

RuntimeLibrary::RuntimeLibrary(const QString& file, const QString& what) : library_(file), what_(what) {
  if (!library_.load()) error_ = QStringLiteral("%1 could not be loaded: %2").arg(what_, library_.errorString());
}

QFunctionPointer RuntimeLibrary::lookup(const char* symbol) {
  if (!library_.isLoaded()) return nullptr;
  const QFunctionPointer found = library_.resolve(symbol);
  // After an earlier miss the first message stays; this lookup still returns null.
  if (!found && error_.isEmpty()) {
    error_ = QStringLiteral("%1 is too old: it lacks %2").arg(what_, QString::fromLatin1(symbol));
  }
  return found;
}

}  // namespace lumora::platform
