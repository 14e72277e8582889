#include "apps/agents/tools/fetch.hpp"

#include <cctype>
#include <limits>
#include <mutex>
#include <optional>

#include "apps/agents/tools/internal/util.hpp"
#include "files/files.hpp"
#include "global/format.hpp"

namespace agents::tools {

namespace {

using global::Error;

// Stops the body read once one byte more than the cap has arrived.
const Error kBodyFull = Error::New("body cap reached");

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

bool IsHex(char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; }

// The parts of a URL the tool looks at. Scheme and host lower-cased; the
// host keeps its port and loses any user information.
struct URLParts {
  std::string scheme;
  std::string host;
  std::string path;
};

// Reads a URL the lenient way a browser's address bar would not: no blank
// or control character, well-formed escapes, a numeric port. Text without a
// scheme is a path only.
std::optional<URLParts> SplitURL(std::string_view url) {
  for (char ch : url) {
    const auto u = static_cast<unsigned char>(ch);
    if (u <= 0x20 || u == 0x7f) return std::nullopt;
  }
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2]))) return std::nullopt;
  }
  URLParts out;
  std::string_view rest = url;
  std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0])) != 0) {
    bool scheme_chars = true;
    for (char ch : rest.substr(0, colon)) {
      if (std::isalnum(static_cast<unsigned char>(ch)) == 0 && ch != '+' && ch != '-' && ch != '.') scheme_chars = false;
    }
    if (scheme_chars) {
      out.scheme = Lower(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    const std::size_t bracket = authority.rfind(']');
    const std::size_t port = authority.rfind(':');
    if (port != std::string_view::npos && (bracket == std::string_view::npos || port > bracket)) {
      for (char ch : authority.substr(port + 1)) {
        if (std::isdigit(static_cast<unsigned char>(ch)) == 0) return std::nullopt;
      }
    }
    out.host = Lower(authority);
  }
  out.path = std::string(rest);
  return out;
}

// The path as patterns and URLs compare it: cleaned lexically, lower case,
// "/" when nothing is left.
std::string MatchPath(std::string_view path) {
  std::string cleaned = path.empty() ? std::string("/") : files::CleanPath(path);
  if (cleaned.empty() || cleaned == ".") cleaned = "/";
  return Lower(cleaned);
}

// A URL's parts in the form the list is matched against: that of
// NormalizeURL, which is also the form the request goes out in.
std::optional<URLParts> MatchParts(std::string_view url) {
  global::Result<std::string> normal = httpclient::NormalizeURL(url);
  if (!normal.ok()) return std::nullopt;
  std::optional<URLParts> parts = SplitURL(*normal);
  if (!parts) return std::nullopt;
  parts->path = MatchPath(parts->path);
  return parts;
}

int SchemeRank(std::string_view scheme) {
  if (scheme == "http") return 0;
  if (scheme == "https") return 1;
  return -1;
}

bool AllowedMethod(std::string_view m) {
  return m == "GET" || m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE" || m == "HEAD";
}

}  // namespace

Error CheckFetchRedirect(const std::vector<AllowedURL>& allowed, std::string_view origin, bool allowlisted,
                         std::string_view target, int number) {
  if (number >= kFetchMaxChain) return Error::New("stopped after 5 redirects");
  if (IsAllowedURL(allowed, target)) return {};
  if (!allowlisted && !origin.empty()) {
    std::optional<URLParts> from = MatchParts(origin);
    std::optional<URLParts> to = MatchParts(target);
    if (from && to && to->host == from->host && SchemeRank(to->scheme) >= SchemeRank(from->scheme)) return {};
  }
  return Error::New(global::Sprintf("redirect target %s is not on the allowed URLs list", target));
}

std::vector<std::string> SplitAllowedURLs(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = text.find(',');
    std::string_view piece = internal::Trim(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<AllowedURL> ParseAllowedURLs(const std::vector<std::string>& entries) {
  std::vector<AllowedURL> out;
  for (const std::string& entry : entries) {
    std::string_view text = internal::Trim(entry);
    if (text.empty()) continue;
    std::optional<URLParts> parts = SplitURL(text);
    if (!parts) continue;
    // Without scheme and host an entry is a bare path and can never match.
    if (parts->scheme.empty() || parts->host.empty()) continue;
    AllowedURL a{.scheme = parts->scheme, .host = parts->host, .path = MatchPath(parts->path)};
    if (a.path.size() >= 2 && a.path.ends_with("/*")) {
      a.isWildcard = true;
      a.path.resize(a.path.size() - 2);
      if (a.path.empty()) a.path = "/";
    }
    out.push_back(std::move(a));
  }
  return out;
}

bool IsAllowedURL(const std::vector<AllowedURL>& allowed, std::string_view url) {
  if (allowed.empty()) return false;
  std::optional<URLParts> u = MatchParts(url);
  if (!u) return false;
  for (const AllowedURL& a : allowed) {
    if (a.scheme != u->scheme || a.host != u->host) continue;
    if (a.isWildcard) {
      if (a.path == "/" || u->path == a.path || u->path.starts_with(a.path + "/")) return true;
    } else if (u->path == a.path) {
      return true;
    }
  }
  return false;
}

HTTPFetchTool::HTTPFetchTool(std::vector<AllowedURL> allowed, std::chrono::milliseconds timeout,
                             httpclient::StdHTTPClientOptions client)
    : allowed_(std::move(allowed)), client_([&] {
        client.timeout = timeout.count() > 0 ? timeout : std::chrono::milliseconds(std::chrono::seconds(30));
        client.follow_redirects = true;
        // The tool's own check below stops the chain first.
        client.max_redirects = kFetchMaxChain + 1;
        client.redirect_policy = nullptr;
        // The URLs are the model's choice: internal peers stay out of reach
        // unless the administrator's address allow list opens them.
        client.public_addresses_only = true;
        // The body is cut by the tool; the client's own cap never fires first.
        client.max_response_bytes = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return httpclient::StdHTTPClient(std::move(client));
      }()) {}

std::shared_ptr<HTTPFetchTool> NewHTTPFetchTool(const std::vector<std::string>& allowed,
                                                std::chrono::milliseconds timeout,
                                                httpclient::StdHTTPClientOptions client) {
  return std::make_shared<HTTPFetchTool>(ParseAllowedURLs(allowed), timeout, std::move(client));
}

std::string HTTPFetchTool::Description() const {
  return "Fetch an http(s) URL and return the response status and body (up to 1 MB). URLs on the configured "
         "allowlist fetch without asking; other URLs require the user's approval.";
}

std::string HTTPFetchTool::InputSchema() const {
  return R"({"type":"object","properties":{)"
         R"("url":{"type":"string","description":"Absolute http(s) URL to fetch. Allowlisted URLs fetch without asking; other URLs need the user's approval."},)"
         R"("method":{"type":"string","enum":["GET","POST","PUT","PATCH","DELETE","HEAD"],"description":"HTTP method (default: GET)."},)"
         R"("body":{"type":"string","description":"Request body for methods that take one."}},)"
         R"("required":["url"]})";
}

agentcore::PolicyMode HTTPFetchTool::PolicyFor(const std::string& args_json) const {
  ToolRequest req;
  req.Args = args_json;
  std::string url;
  ToolResult fail;
  if (!DecodeArgs(req, {{"url", &url}}, fail)) return agentcore::kPolicyAsk;
  return IsAllowedURL(allowed_, url) ? agentcore::kPolicyAuto : agentcore::kPolicyAsk;
}

global::Result<ToolResult> HTTPFetchTool::Execute(const context::Context&, const ToolRequest& req) const {
  std::string url;
  std::string method_arg;
  std::string body;
  ToolResult fail;
  if (!DecodeArgs(req, {{"url", &url}, {"method", &method_arg}, {"body", &body}}, fail)) return fail;

  std::optional<URLParts> start = SplitURL(url);
  if (!start || (start->scheme != "http" && start->scheme != "https")) {
    return Fail("http_fetch: invalid URL, only http and https are allowed");
  }
  std::string method = Upper(internal::Trim(method_arg));
  if (method.empty()) method = "GET";
  if (!AllowedMethod(method)) return Fail(global::Sprintf("http_fetch: unsupported method %q", method_arg));
  const bool allowlisted = IsAllowedURL(allowed_, url);
  if (!req.Approved && !allowlisted) {
    return Fail(global::Sprintf("http_fetch: URL %s is not on the allowed URLs list", url));
  }
  if (req.Signal.IsDone()) return Fail("cancelled: " + req.Signal.Err().Text());

  httpclient::HTTPRequest hr;
  hr.method = method;
  hr.url = url;
  hr.body = body;
  hr.normalize_url = true;
  const context::Context signal = req.Signal;
  hr.should_abort = [signal] { return signal.IsDone(); };

  // Where the call began, in the form it went out in.
  std::string origin;
  const std::vector<AllowedURL>& allowed = allowed_;
  hr.before_hop = [&](const httpclient::HopStart& hop) -> Error {
    if (hop.number == 0) {
      origin = std::string(hop.url);
      return {};
    }
    return CheckFetchRedirect(allowed, origin, allowlisted, hop.url, hop.number);
  };
  int final_status = 0;
  hr.after_hop = [&](const httpclient::HopEnd& end) { final_status = end.status_code; };
  std::string got;
  hr.body_sink = [&](std::string_view chunk) -> Error {
    const std::size_t room = kFetchBodyCap + 1 - got.size();
    got.append(chunk.substr(0, room));
    return got.size() > kFetchBodyCap ? kBodyFull : Error{};
  };

  global::Result<httpclient::HTTPResponse> res = client_.Send(std::move(hr));
  int status = 0;
  if (res.ok()) {
    status = res->status_code;
  } else if (res.error().Is(kBodyFull) && final_status != 0) {
    status = final_status;
  } else {
    return Fail("http_fetch: request failed: " + res.error().Text());
  }
  if (got.size() <= kFetchBodyCap) return ToolResult{.Text = global::Sprintf("HTTP %d\n\n%s", status, got)};
  got.resize(kFetchBodyCap);
  return ToolResult{
      .Text = global::Sprintf("HTTP %d\n\n%s\n\n[response truncated at %d bytes]", status, got, kFetchBodyCap)};
}

}  // namespace agents::tools
