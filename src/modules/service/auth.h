#pragma once

#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lumora {

// What every sign-in flow returns. Failures made locally carry only the status
// ("error") and the message.
struct SignInResult {
  QString status;                // "success" or "error"
  std::optional<QString> token;  // the bearer token; present on success
  QString username;              // as the website reports it, "" when it reports none
  QString message;               // error text for the user; "" on success

  bool ok() const { return status == QLatin1String("success") && token && !token->isEmpty(); }
};

// Time-out of each request to the website, in seconds.
inline constexpr double SIGN_IN_REQUEST_TIMEOUT = 15.0;
// How long the browser sign-in waits for the browser to come back, in seconds.
inline constexpr double BROWSER_SIGN_IN_TIMEOUT = 180.0;

// Posts the user name and password to the website. An empty `website_url`
// means WEBSITE_URL(). Blocks; call it off the interface thread.
SignInResult login_password(const QString& username, const QString& password, const QString& website_url = {},
                            double timeout = SIGN_IN_REQUEST_TIMEOUT);

// Progress texts of the browser sign-in, called on the flow's own thread.
using SignInStatusCallback = std::function<void(const QString&)>;

// Signs in through the default browser: opens the website's sign-in page, waits
// up to `timeout` seconds for the browser to bring a one-time code back to a
// loopback listener, and exchanges the code for the token. Blocks; call it off
// the interface thread.
SignInResult login_browser(const QString& website_url = {}, const SignInStatusCallback& on_status = {},
                           double timeout = BROWSER_SIGN_IN_TIMEOUT);

// The query parameters of a request target, form-decoded; parameters with an
// empty value are ignored and a repeated name keeps its last value.
std::map<std::string, std::string> parse_callback_query(std::string_view target);

// How the browser sign-in's loopback listener answers one GET request target:
// 404 off "/callback", 400 for a missing or wrong state, else 200, and then
// `code` holds what goes into the code slot ("" when the request had none).
struct CallbackAnswer {
  int status = 404;
  std::optional<std::string> code;
};
CallbackAnswer answer_callback(std::string_view target, std::string_view state);

}  // namespace lumora
