#pragma once

#include <QLibrary>
#include <QString>

namespace lumora::platform {

// A shared library opened when first needed instead of with the program, so
// that neither it nor the libraries under it cost start-up time or idle
// memory in runs that never use it. It stays loaded for the rest of the run
// (GLib's types, PulseAudio's threads and libcurl's global state cannot be
// torn down and set up again).
class RuntimeLibrary {
 public:
  // `file` is the library's file name with its ABI version ("libcurl.so.4");
  // `what` names it in messages ("the HTTP library (libcurl 4)").
  RuntimeLibrary(const QString& file, const QString& what);

  // Looks a function up; the first missing one is kept for error().
  template <class Function>
  void resolve(Function& slot, const char* symbol) {
    slot = reinterpret_cast<Function>(lookup(symbol));
  }

  // Empty when the library loaded and every function looked up was found;
  // otherwise why not, naming the library.
  const QString& error() const { return error_; }

 private:
  QFunctionPointer lookup(const char* symbol);

  QLibrary library_;  // going away does not unload it
  QString what_;
  QString error_;
};

// A table of a library's functions as loaded: every member null and
// `failure` set when the library or one of them is missing.
template <class Api>
struct RuntimeFunctions {
  Api api;
  QString failure;
  bool ok() const { return failure.isEmpty(); }
  // The table, or null with the reason in `error` when one is given.
  const Api* get(QString* error = nullptr) const {
    if (ok()) return &api;
    if (error) *error = failure;
    return nullptr;
  }
};

}  // namespace lumora::platform

// For a list of functions written as X(member, symbol): a member of the
// symbol's own type, and its look-up from `library` into `api`.
#define LUMORA_RUNTIME_MEMBER(member, symbol) decltype(&::symbol) member = nullptr;
#define LUMORA_RUNTIME_RESOLVE(member, symbol) library.resolve(api.member, #symbol);

// Loads `file` and looks up every function of `list`, an X(member, symbol)
// list, into a RuntimeFunctions<Api>.
// clang-format off
#define LUMORA_RUNTIME_LOAD(Api, list, file, what)                     \
  [] {                                                                 \
    ::lumora::platform::RuntimeFunctions<Api> loaded;                  \
    Api& api = loaded.api;                                             \
    ::lumora::platform::RuntimeLibrary library((file), (what));        \
    list(LUMORA_RUNTIME_RESOLVE)                                       \
    if (!library.error().isEmpty()) loaded = {Api{}, library.error()}; \
    return loaded;                                                     \
  }()
// clang-format on
