#pragma once
// The "http_request" tool: the language model sends one HTTP or HTTPS
// request and reads the answer. A URL on the turn's allow list (see
// allowlist.hpp) is sent at once; one off the list only after the user
// approves it, and only in a stored conversation.
//
//   auto res = aichat::ExecuteHTTPRequest(c, user_id, conversation_id, {.method = "GET", .url = url});
//   if (res.ok()) use(res->status_code, res->body);
//
// The tool has a client of its own, outside the outbound rate limiter: 30 s
// per call (connection, redirects and body together), no cookies, the fifth
// redirect refused, every redirect target checked against the list (or, after
// an approval, the approved URL's scheme and host). At most 65,536 bytes of a
// body are kept, cut on a UTF-8 character boundary. Thread-safe.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "aichat/registry.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"

namespace aichat {

/// Largest part of a response body the tool returns.
inline constexpr std::size_t kMaxHTTPBodyBytes = 65536;
/// Redirects of one call: the one with this number is refused.
inline constexpr int kMaxHTTPRedirects = 5;

/// The tool's input, as the model sends it.
struct HTTPRequestInput {
  std::string Method;
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::string Body;

  static void Describe(rec::Record<HTTPRequestInput>& r);
};

/// One request of the tool.
struct HTTPCall {
  /// Sent as given (not compared with the schema's list); empty means GET.
  std::string method;
  std::string url;
  /// Set under their canonical names ("x-api-key" as "X-Api-Key"). Host,
  /// Content-Length, Transfer-Encoding and Connection are never taken from
  /// here.
  std::map<std::string, std::string> headers;
  /// Sent whenever not empty, whatever the method.
  std::string body;
};

/// The answer: any status counts as success.
struct HTTPCallResult {
  int status_code = 0;
  /// The first 65,536 bytes at most, ending on a character boundary.
  std::string body;
};

/// Sends one request for the tool (and the script sandbox's HTTP functions).
/// Failures: "invalid URL: only http and https schemes are allowed"; off
/// the list "URL %s is not in the allowed URLs list for this job" without a
/// conversation, "user denied the request" on a refusal, the confirmation's
/// own error unchanged; "failed to build request: %w", "request failed: %w"
/// (network, time-out, refused redirect, "stopped after 5 redirects"),
/// "failed to read response body: %w". Ending `c` aborts the request.
global::Result<HTTPCallResult> ExecuteHTTPRequest(const context::Context& c, std::uint64_t user_id,
                                                  std::uint64_t conversation_id, const HTTPCall& call);

/// The tool record as registered by RegisterBuiltins: name "http_request",
/// label "HTTP Request", scope "ai", requires network. Its Execute decodes the
/// input ("invalid parameters: %w") and returns "HTTP <status>\n\n<body>".
ScopeTool HTTPRequestTool();

/// `name` in its canonical form: the first letter and every letter after a
/// "-" in upper case, the other letters in lower case.
std::string CanonicalHeaderName(std::string_view name);

}  // namespace aichat
