#include "aichat/http_request.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "aichat/allowlist.hpp"
#include "aichat/confirm.hpp"
#include "aichat/internal/url.hpp"
#include "global/format.hpp"
#include "global/json.hpp"
#include "httpclient/client.hpp"

namespace aichat {
namespace {

constexpr std::string_view kInputSchema =
    R"j({"type":"object","properties":{)j"
    R"j("method":{"type":"string","enum":["GET","POST","PUT","PATCH","DELETE","HEAD"],"description":"HTTP method to use"},)j"
    R"j("url":{"type":"string","description":"Full URL including scheme, e.g. https://api.example.com/v1/prices"},)j"
    R"j("headers":{"type":"object","additionalProperties":{"type":"string"},"description":"Optional HTTP headers as key/value pairs"},)j"
    R"j("body":{"type":"string","description":"Optional request body (for POST, PUT, PATCH)"})j"
    R"j(},"required":["method","url"]})j";

// What the redirect rule of the shared client needs to know about the call
// whose Send is running on this thread. Send asks the rule synchronously on
// the calling thread, so a thread-local pointer reaches the right call even
// though the client (and its rule) is shared.
struct HopCheck {
  const std::vector<AllowedURL>* allowed = nullptr;
  /// Scheme and lower-case host of a URL the user approved.
  std::optional<std::pair<std::string, std::string>> approved;
};
thread_local const HopCheck* current_hop_check = nullptr;

class ScopedHopCheck {
 public:
  explicit ScopedHopCheck(const HopCheck* check) : previous_(current_hop_check) { current_hop_check = check; }
  ~ScopedHopCheck() { current_hop_check = previous_; }
  ScopedHopCheck(const ScopedHopCheck&) = delete;
  ScopedHopCheck& operator=(const ScopedHopCheck&) = delete;

 private:
  const HopCheck* previous_;
};

global::Error CheckHop(const httpclient::RedirectHop& hop) {
  if (hop.number >= kMaxHTTPRedirects) return global::Errorf("stopped after %d redirects", kMaxHTTPRedirects);
  const HopCheck* check = current_hop_check;
  if (check == nullptr) return global::Error::New("redirect refused: no allow list for this request");
  if (check->allowed != nullptr && IsAllowedURL(*check->allowed, hop.to_url)) return {};
  if (check->approved) {
    auto target = internal::ParseURL(hop.to_url);
    if (target.ok() && target->scheme == check->approved->first &&
        internal::Lower(target->host) == check->approved->second) {
      return {};
    }
  }
  return global::Errorf("redirect to %s refused: not in the allowed URLs list", httpclient::RedactURL(hop.to_url));
}

const httpclient::StdHTTPClient& Client() {
  // Shared by every call; holds only its settings and the connection cache.
  static const httpclient::StdHTTPClient client({
      .timeout = std::chrono::seconds(30),
      .follow_redirects = true,
      .max_redirects = 2 * kMaxHTTPRedirects,  // the rule above stops at the fifth
      .redirect_policy = CheckHop,
      // The body sink keeps what the tool returns and drops the rest, so the
      // client's own size error never ends a call.
      .max_response_bytes = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
      // The model and the user choose the URLs: internal addresses only
      // where the administrator lists them, on every hop.
      .public_addresses_only = true,
  });
  return client;
}

bool IsTokenChar(char ch) {
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    if (!IsTokenChar(ch)) return false;
  }
  return true;
}

bool IsValidHeaderValue(std::string_view v) {
  for (char ch : v) {
    const auto u = static_cast<unsigned char>(ch);
    if ((u < 0x20 && ch != '\t') || u == 0x7f) return false;
  }
  return true;
}

// Framing and routing belong to the client: Host would reach another virtual
// host behind an allowed address, the others would break the request's
// framing.
bool IsReservedHeader(std::string_view canonical) {
  return canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding" ||
         canonical == "Connection";
}

std::vector<ConfirmField> ConfirmFields(const HTTPCall& call) {
  std::vector<ConfirmField> fields;
  fields.push_back({.Label = "method", .Value = call.method});
  fields.push_back({.Label = "url", .Value = call.url});
  for (const auto& [name, value] : call.headers) {
    if (IsReservedHeader(CanonicalHeaderName(name))) continue;
    fields.push_back({.Label = name, .Value = value});
  }
  if (!call.body.empty()) fields.push_back({.Label = "body", .Value = call.body, .Code = true});
  return fields;
}

global::Result<httpclient::HTTPRequest> BuildRequest(const context::Context& c, const HTTPCall& call) {
  httpclient::HTTPRequest req;
  req.method = call.method.empty() ? "GET" : call.method;
  if (!IsToken(req.method)) return global::Errorf("invalid method %q", call.method);
  req.url = call.url;
  req.body = call.body;
  for (const auto& [name, value] : call.headers) {
    if (!IsToken(name)) return global::Errorf("invalid header field name %q", name);
    if (!IsValidHeaderValue(value)) return global::Errorf("invalid header field value for %q", name);
    std::string canonical = CanonicalHeaderName(name);
    if (IsReservedHeader(canonical)) continue;
    req.headers.Set(std::move(canonical), value);
  }
  req.should_abort = [c] { return c.IsDone(); };
  return req;
}

}  // namespace

void HTTPRequestInput::Describe(rec::Record<HTTPRequestInput>& r) {
  r.Name("aichat.httpRequestInput");
  r.Field("Method", &HTTPRequestInput::Method).Json("method");
  r.Field("URL", &HTTPRequestInput::URL).Json("url");
  r.Field("Headers", &HTTPRequestInput::Headers).Json("headers");
  r.Field("Body", &HTTPRequestInput::Body).Json("body");
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    if (upper && ch >= 'a' && ch <= 'z') {
      ch = static_cast<char>(ch - 'a' + 'A');
    } else if (!upper && ch >= 'A' && ch <= 'Z') {
      ch = static_cast<char>(ch - 'A' + 'a');
    }
    upper = ch == '-';
  }
  return out;
}

global::Result<HTTPCallResult> ExecuteHTTPRequest(const context::Context& c, std::uint64_t user_id,
                                                  std::uint64_t conversation_id, const HTTPCall& call) {
  auto parsed = internal::ParseURL(call.url);
  if (!parsed.ok() || (parsed->scheme != "http" && parsed->scheme != "https")) {
    return global::Error::New("invalid URL: only http and https schemes are allowed");
  }

  HopCheck hops;
  const std::vector<AllowedURL> allowed = GetAllowedURLs(c);
  hops.allowed = &allowed;
  if (!IsAllowedURL(allowed, call.url)) {
    if (conversation_id == 0) {
      return global::Errorf("URL %s is not in the allowed URLs list for this job", call.url);
    }
    auto approved = RequestConfirmation(c, user_id, conversation_id, "HTTP request — allow?", ConfirmFields(call));
    if (!approved.ok()) return approved.error();
    if (!*approved) return global::Error::New("user denied the request");
    hops.approved.emplace(parsed->scheme, internal::Lower(parsed->host));
  }

  auto req = BuildRequest(c, call);
  if (!req.ok()) return global::Errorf("failed to build request: %w", req.error());

  // A few bytes past the limit tell whether the cut falls inside a
  // character; the rest of the body is read and dropped.
  constexpr std::size_t kKeep = kMaxHTTPBodyBytes + 3;
  std::string kept;
  bool body_started = false;
  req->body_sink = [&](std::string_view chunk) -> global::Error {
    body_started = true;
    if (kept.size() < kKeep) kept.append(chunk.substr(0, kKeep - kept.size()));
    return {};
  };

  global::Result<httpclient::HTTPResponse> res = [&] {
    ScopedHopCheck scoped(&hops);
    return Client().Send(std::move(*req));
  }();
  if (!res.ok()) {
    // Once body bytes arrived the answer was there: the failure is its body's.
    if (body_started) return global::Errorf("failed to read response body: %w", res.error());
    return global::Errorf("request failed: %w", res.error());
  }
  return HTTPCallResult{.status_code = res->status_code, .body = std::string(json::CutUTF8(kept, kMaxHTTPBodyBytes))};
}

ScopeTool HTTPRequestTool() {
  return ScopeTool{
      .Name = "http_request",
      .Label = "HTTP Request",
      .UIDescription = "Lets the AI make HTTP/HTTPS requests to external URLs. **You will be asked to approve each "
                       "request before it is sent.**",
      .Description = "Make an HTTP or HTTPS request to any URL. The user must approve each request before it is "
                     "sent. Returns the response status code and body (up to 64 KB).",
      .InputSchema = std::string(kInputSchema),
      .Execute = [](const context::Context& c, std::uint64_t user_id, std::uint64_t conversation_id,
                    std::string_view input) -> global::Result<std::string> {
        HTTPRequestInput in;
        if (auto err = rec::FromJSON(input, in)) return global::Errorf("invalid parameters: %w", err);
        auto res = ExecuteHTTPRequest(c, user_id, conversation_id,
                                      {.method = in.Method, .url = in.URL, .headers = in.Headers, .body = in.Body});
        if (!res.ok()) return res.error();
        return global::Sprintf("HTTP %d\n\n%s", res->status_code, res->body);
      },
      .Scopes = {"ai"},
      .RequiresNetwork = true,
  };
}

}  // namespace aichat
