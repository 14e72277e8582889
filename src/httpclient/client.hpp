#pragma once
// The program's one outbound HTTP facade, on libcurl.
//
// `StdHTTPClient` is the plain client: an overall time limit, redirects
// followed (hop by hop, each hop shown to an optional policy), a response
// size cap, cancellation. `HTTPClient` adds what services share on top: a
// hook that sees each request before it goes out, JSON GET/POST that insist
// on status 200, a base URL that tests point at a loopback fake, and an
// optional dump of every exchange with secrets masked.
//
//   auto client = NewHTTPClient({WithBaseURL("https://api.example.com")});
//   nlohmann::json models;
//   if (global::Error err = client.Get("/v1/models", models)) ...

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "global/error.hpp"

namespace httpclient {

/// Header fields in the order added; names compare case-insensitively.
class HTTPHeader {
 public:
  using Entry = std::pair<std::string, std::string>;

  /// Appends a value.
  void Add(std::string name, std::string value);
  /// Replaces every value of `name` with `value`.
  void Set(std::string name, std::string value);
  /// The first value of `name`, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);
  const std::vector<Entry>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

/// Receives body bytes as they arrive instead of the response buffering
/// them; an error stops the transfer and is returned by the send.
using BodySink = std::function<global::Error(std::string_view chunk)>;

/// A hop about to go on the wire: the request itself (number 0) or a
/// redirect being followed (1, 2 ...), after the redirect policy allowed it.
struct HopStart {
  std::string_view url;
  std::string_view method;
  int number = 0;
};

/// What came of a hop that `before_hop` let through.
struct HopEnd {
  std::string_view url;
  int number = 0;
  /// 0 when no answer came; then `err` says why. A body sink that stopped
  /// the transfer leaves the answer's status and headers here beside its
  /// error.
  int status_code = 0;
  /// The answer's headers, or null without an answer.
  const HTTPHeader* headers = nullptr;
  global::Error err;
  /// From sending the hop to its answer's headers, or to the failure.
  std::chrono::nanoseconds latency{0};
};

/// One outgoing request. The per-request fields override the client's.
struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  HTTPHeader headers;
  std::string body;
  /// Overall limit for this request, redirects included; 0 means none.
  std::optional<std::chrono::milliseconds> timeout;
  /// Polled while the transfer runs (at least once a second); returning
  /// true aborts it with an error wrapping `errs::kCanceled`.
  std::function<bool()> should_abort;
  /// Largest accepted response body.
  std::optional<std::uint64_t> max_response_bytes;
  /// When set, the final response's body goes here, not into `body`.
  BodySink body_sink;
  /// Runs with the final response's status code once, before its first body
  /// byte reaches `body_sink` (not at all for an empty body).
  std::function<void(int status_code)> on_status;
  /// As `on_status`, with the final response's headers too (a sink that
  /// decodes by content type).
  std::function<void(int status_code, const HTTPHeader& headers)> on_head;
  /// Runs before every hop is sent; an error stops the request with nothing
  /// of that hop sent and is returned (wrapped) by the send.
  std::function<global::Error(const HopStart&)> before_hop;
  /// Runs once after every hop that `before_hop` let through.
  std::function<void(const HopEnd&)> after_hop;
  /// Every hop (the first and each redirect) is sent in the form of
  /// `NormalizeURL`, which is also what `before_hop` and the redirect policy
  /// see; a hop without one fails the request unsent.
  bool normalize_url = false;
};

/// A received response. `body` holds the whole body unless the request
/// streamed it to a sink.
struct HTTPResponse {
  int status_code = 0;
  /// Status code and reason phrase: "200 OK".
  std::string status;
  HTTPHeader headers;
  std::string body;
  /// The URL that answered, after redirects.
  std::string url;
};

/// One redirect about to be followed.
struct RedirectHop {
  std::string from_url;
  std::string to_url;
  int status_code = 0;
  /// 1 for the first redirect of a request.
  int number = 0;
  /// The method the next request will use.
  std::string method;
};

/// Decides whether a redirect may be followed; an error refuses it and is
/// returned (wrapped) by the send.
using RedirectPolicy = std::function<global::Error(const RedirectHop&)>;

/// Returned (wrapped) when a body exceeds its cap: "response body too large".
extern const global::Error kErrResponseTooLarge;

/// Which addresses a client connects to (CURLOPT_IPRESOLVE).
enum class AddressFamily {
  kAny,   // whatever the name resolves to
  kIPv4,  // IPv4 addresses only
  kIPv6,  // IPv6 addresses only
};

/// Options of the plain client.
struct StdHTTPClientOptions {
  /// Overall limit per request, redirects included; 0 means none.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  /// Limit for establishing each connection (bounded by `timeout`).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  bool follow_redirects = true;
  int max_redirects = 10;
  /// A redirect beyond `max_redirects` is returned as the answer (its body
  /// unread) instead of failing the request.
  bool answer_beyond_max_redirects = false;
  /// Sees every hop before it is followed; none allows all.
  RedirectPolicy redirect_policy;
  std::uint64_t max_response_bytes = std::uint64_t{64} << 20;  // 64 MiB
  /// Certificates (a PEM file) trusted in place of the system's; empty:
  /// the system's. Tests point it at the authority of a loopback peer.
  std::string ca_file;
  /// Connect only over this family; a name without such an address fails.
  AddressFamily address_family = AddressFamily::kAny;
  /// For URLs that users, models and scripts choose: every connect, on every
  /// hop, is checked against the outbound address policy
  /// (address_policy.hpp) after the name is resolved; a refused address
  /// fails the request wrapping kErrAddressNotAllowed. Proxies from the
  /// environment are not used then, since a proxy would connect on the
  /// client's behalf where the policy cannot see it.
  bool public_addresses_only = false;
  /// Tests only: with `public_addresses_only`, loopback addresses (127/8,
  /// ::1) pass too, so a fake peer on this machine can stand in for a public
  /// host; every other internal address is still refused on every hop.
  bool admit_loopback = false;
  /// When set, every connection goes to this Unix socket path, whatever host
  /// and port the URL names (a local daemon's API); no proxy is used then.
  std::string unix_socket_path;
};

namespace internal {
struct CurlShare;
}

/// The plain client. Only http and https are spoken. Redirects are followed
/// by this code, not by libcurl, so the policy sees every hop; a 301, 302 or
/// 303 turns a request other than GET or HEAD into a bodiless GET, and a hop
/// to another host drops the headers that carry credentials (the sensitive
/// header names of `IsSensitiveName`). Connections and DNS answers are
/// shared between requests. Thread-safe; copies share connections.
class StdHTTPClient {
 public:
  explicit StdHTTPClient(StdHTTPClientOptions options = {});

  /// Sends the request and returns the final response of any status.
  /// Transport failures give errors of the form `Get "url": cause` (the URL
  /// with secrets masked), wrapping `errs::kTimeout`, `errs::kCanceled`,
  /// `kErrResponseTooLarge` or the redirect policy's error where they apply.
  global::Result<HTTPResponse> Send(HTTPRequest request) const;

  const StdHTTPClientOptions& Options() const { return options_; }

 private:
  StdHTTPClientOptions options_;
  std::shared_ptr<internal::CurlShare> share_;
};

/// A plain client with the given overall time limit per request.
StdHTTPClient NewStdHTTPClient(std::chrono::milliseconds timeout);

/// Sees (and may change) each request before `HTTPClient::Do` sends it; an
/// error stops the request. Must be safe for concurrent calls.
using BeforeRequestHook = std::function<global::Error(HTTPRequest&)>;

/// Receives dump blocks; its failures are ignored.
using DumpWriter = std::function<void(std::string_view)>;

/// The JSON client that services share. Configure it before sharing it;
/// afterwards it may be used by many threads at once (dumps of one exchange
/// are written as one block).
class HTTPClient {
 public:
  HTTPClient();

  /// Replaces the underlying client; the hook, dump writer and base URL stay.
  void SetBaseClient(StdHTTPClient client) { client_ = std::move(client); }
  void SetBeforeRequestHook(BeforeRequestHook hook) { hook_ = std::move(hook); }
  void SetDumpWriter(DumpWriter writer) { dump_ = std::move(writer); }
  /// Requests whose URL is not absolute (no "scheme://") are sent to this
  /// base followed by the URL; services keep their real base here and tests
  /// override it with a loopback address.
  void SetBaseURL(std::string base_url) { base_url_ = std::move(base_url); }

  const StdHTTPClient& BaseClient() const { return client_; }
  const std::string& BaseURL() const { return base_url_; }

  /// Resolves the URL against the base, runs the hook, sends, and writes the
  /// dump of the exchange when dumps are on (without a response section when
  /// sending failed).
  global::Result<HTTPResponse> Do(HTTPRequest request) const;

  /// GET with "Content-Type: application/json; charset=utf-8"; on status 200
  /// decodes the body into `result`, on any other status fails with
  /// "expected status 200 OK, got %s" (the status text) and leaves `result`
  /// alone. `response`, when given, receives the reply.
  global::Error Get(std::string_view url, nlohmann::json& result, HTTPResponse* response = nullptr) const;

  /// POST of `body` encoded as JSON, otherwise as `Get`.
  global::Error Post(std::string_view url, const nlohmann::json& body, nlohmann::json& result,
             HTTPResponse* response = nullptr) const;

 private:
  global::Error DoJSON(HTTPRequest request, nlohmann::json& result, HTTPResponse* response) const;
  void WriteDump(const HTTPRequest& request, const HTTPResponse* response) const;

  StdHTTPClient client_;
  BeforeRequestHook hook_;
  DumpWriter dump_;
  std::string base_url_;
  std::unique_ptr<std::mutex> dump_mu_ = std::make_unique<std::mutex>();
};

/// An option of `NewHTTPClient`.
using HTTPClientOption = std::function<void(HTTPClient&)>;
HTTPClientOption WithBaseClient(StdHTTPClient client);
HTTPClientOption WithBeforeRequestHook(BeforeRequestHook hook);
HTTPClientOption WithDumpWriter(DumpWriter writer);
HTTPClientOption WithBaseURL(std::string base_url);

/// A client with a 30-second limit per request, after applying the options
/// in the order given.
HTTPClient NewHTTPClient(std::initializer_list<HTTPClientOption> options = {});

/// The words that make a header or query parameter sensitive when its
/// lower-cased name contains one of them: "authorization", "api-key",
/// "apikey", "x-api-key", "x-apikey", "secret", "password", "token",
/// "access-token", "refresh-token", "session", "cookie", "set-cookie",
/// "signature", "x-signature", "orderly-signature", "orderly-key",
/// "private-key", "privatekey", and further "key", "auth", "sign",
/// "passphrase", "passwd", "credential" (so "X-Key", "api_key",
/// "OK-ACCESS-SIGN" and "OK-ACCESS-PASSPHRASE" are covered too).
std::span<const std::string_view> SensitiveNameWords();

/// True when the lower-cased `name` contains one of `SensitiveNameWords`.
bool IsSensitiveName(std::string_view name);

/// A copy of `headers` with every value of every sensitive header replaced
/// by "********".
HTTPHeader RedactSensitiveHeaders(const HTTPHeader& headers);

/// `url` with the values of sensitive query parameters and any password in
/// the user-info part replaced by "********".
std::string RedactURL(std::string_view url);

/// `ref` when it is absolute ("scheme://..."), else `base` (without its
/// trailing "/") followed by `ref` (with a leading "/" added when missing);
/// `ref` unchanged when `base` is empty.
std::string ResolveURL(std::string_view base, std::string_view ref);

/// Returned (wrapped) for a URL without a normal form: "URL does not normalise".
extern const global::Error kErrURLNotNormal;

/// The one form in which a URL is both matched against allow lists and
/// sent: scheme and host lower-cased; percent-encoded unreserved characters
/// decoded (so "%2e" is "."), other escapes kept with upper-case digits;
/// empty path segments dropped; "." and ".." segments resolved; an empty
/// path made "/"; the fragment dropped; the query kept as written. Any
/// scheme is accepted ("wss" too). Fails wrapping kErrURLNotNormal for what
/// a server might read differently than the check did: no scheme or host, a
/// "\", space or control character, a malformed escape, an encoded "/" or
/// "\" in the path, a ".." above the root, a "." or ".." segment carrying
/// ";" parameters, or a "%" in the host.
global::Result<std::string> NormalizeURL(std::string_view url);

/// The standard reason phrase of a status code ("Not Found"), or "".
std::string_view StatusText(int code);

}  // namespace httpclient
