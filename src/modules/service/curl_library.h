#pragma once

#include "platform/runtime_library.h"

#include <QString>

#include <curl/curl.h>

namespace lumora::http {

// Every libcurl function the program calls, as member and exported symbol.
#define LUMORA_CURL_FUNCTIONS(X)                   \
  X(global_init, curl_global_init)                 \
  X(easy_init, curl_easy_init)                     \
  X(easy_cleanup, curl_easy_cleanup)               \
  X(easy_reset, curl_easy_reset)                   \
  X(easy_setopt, curl_easy_setopt)                 \
  X(easy_getinfo, curl_easy_getinfo)               \
  X(easy_perform, curl_easy_perform)               \
  X(easy_strerror, curl_easy_strerror)             \
  X(multi_init, curl_multi_init)                   \
  X(multi_cleanup, curl_multi_cleanup)             \
  X(multi_setopt, curl_multi_setopt)               \
  X(multi_add_handle, curl_multi_add_handle)       \
  X(multi_remove_handle, curl_multi_remove_handle) \
  X(multi_perform, curl_multi_perform)             \
  X(multi_poll, curl_multi_poll)                   \
  X(multi_info_read, curl_multi_info_read)         \
  X(multi_strerror, curl_multi_strerror)           \
  X(slist_append, curl_slist_append)               \
  X(slist_free_all, curl_slist_free_all)

// libcurl, loaded the first time a request is made: neither it nor the TLS,
// SSH, LDAP and other libraries under it load with the program, which starts
// sooner and idles smaller for it.
struct Curl {
  LUMORA_CURL_FUNCTIONS(LUMORA_RUNTIME_MEMBER)
};

// The loaded and initialised library, the same on every call and thread; null
// when it cannot be loaded, with the reason in `error`.
const Curl* curl_library(QString* error = nullptr);

}  // namespace lumora::http
