#pragma once
// Helpers the channel implementations share.

#include <string>
#include <string_view>

#include "global/error.hpp"
#include "global/ext_error.hpp"
#include "global/json.hpp"
#include "httpclient/client.hpp"

namespace notifications::internal {

/// A channel failure: code, sentence and cause; logged at once with the
/// package's logger unless `log` is false.
global::Error Fail(int code, std::string_view user_message, global::Error cause, bool log = true);

/// The text under `key` of a config object; "" when missing or not a text.
std::string ConfigText(const json::Value& config, std::string_view key);

/// True when `s` holds a CR or LF.
bool HasLineBreak(std::string_view s);

/// The lower-cased scheme of an absolute URL ("" when there is none).
std::string SchemeOf(std::string_view url);

/// Follows redirects to http and https URLs only.
httpclient::RedirectPolicy WebOnlyRedirects();

}  // namespace notifications::internal
