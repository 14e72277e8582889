#include "httpclient/client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

#include "global/format.hpp"
#include "global/json.hpp"
#include "httpclient/address_policy.hpp"

namespace httpclient {

using global::Error;
using global::Errorf;
using global::Result;
using global::Sprintf;

namespace errs = global::errs;

const Error kErrResponseTooLarge = Error::New("response body too large");

// ---- headers ----

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

void HTTPHeader::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void HTTPHeader::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

std::string HTTPHeader::Get(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (EqualFold(e.first, name)) return e.second;
  }
  return "";
}

std::vector<std::string> HTTPHeader::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Entry& e : entries_) {
    if (EqualFold(e.first, name)) out.push_back(e.second);
  }
  return out;
}

bool HTTPHeader::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return EqualFold(e.first, name); });
}

void HTTPHeader::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return EqualFold(e.first, name); });
}

// ---- masking ----

namespace {

constexpr std::string_view kMask = "********";

constexpr std::array<std::string_view, 25> kSensitiveWords = {
    "authorization", "api-key",       "apikey",        "x-api-key",         "x-apikey",
    "secret",        "password",      "token",         "access-token",      "refresh-token",
    "session",       "cookie",        "set-cookie",    "signature",         "x-signature",
    "orderly-signature", "orderly-key", "private-key", "privatekey",
    // Beyond the usual table: any "key" (X-Key, api_key), auth schemes,
    // exchange signatures ("OK-ACCESS-SIGN", "sign=") and passphrases.
    "key", "auth", "sign", "passphrase", "passwd", "credential"};

}  // namespace

std::span<const std::string_view> SensitiveNameWords() { return kSensitiveWords; }

bool IsSensitiveName(std::string_view name) {
  std::string lower = Lower(name);
  return std::any_of(kSensitiveWords.begin(), kSensitiveWords.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

HTTPHeader RedactSensitiveHeaders(const HTTPHeader& headers) {
  HTTPHeader out;
  for (const auto& [name, value] : headers.Entries()) {
    out.Add(name, IsSensitiveName(name) ? std::string(kMask) : value);
  }
  return out;
}

std::string RedactURL(std::string_view url) {
  std::string out;
  std::size_t pos = 0;
  std::size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    std::size_t auth_start = scheme_end + 3;
    std::size_t auth_end = url.find_first_of("/?#", auth_start);
    if (auth_end == std::string_view::npos) auth_end = url.size();
    std::string_view authority = url.substr(auth_start, auth_end - auth_start);
    out.append(url.substr(0, auth_start));
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      std::size_t colon = userinfo.find(':');
      if (colon != std::string_view::npos) {
        out.append(userinfo.substr(0, colon + 1)).append(kMask);
      } else {
        out.append(userinfo);
      }
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    pos = auth_end;
  }
  std::size_t q = url.find('?', pos);
  if (q == std::string_view::npos) {
    out.append(url.substr(pos));
    return out;
  }
  out.append(url.substr(pos, q + 1 - pos));
  std::size_t frag = url.find('#', q);
  std::string_view query = url.substr(q + 1, (frag == std::string_view::npos ? url.size() : frag) - q - 1);
  std::size_t i = 0;
  bool first = true;
  while (i <= query.size()) {
    std::size_t amp = query.find('&', i);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view param = query.substr(i, amp - i);
    if (!first) out += '&';
    first = false;
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && IsSensitiveName(param.substr(0, eq))) {
      out.append(param.substr(0, eq + 1)).append(kMask);
    } else {
      out.append(param);
    }
    i = amp + 1;
  }
  if (frag != std::string_view::npos) out.append(url.substr(frag));
  return out;
}

std::string ResolveURL(std::string_view base, std::string_view ref) {
  if (base.empty() || ref.find("://") != std::string_view::npos) return std::string(ref);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  if (ref.empty() || ref.front() != '/') out += '/';
  out.append(ref);
  return out;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 429: return "Too Many Requests";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// ---- libcurl plumbing ----

namespace internal {

struct CurlShare {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  CurlShare() {
    handle = curl_share_init();
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~CurlShare() { curl_share_cleanup(handle); }
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlShare*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlShare*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

}  // namespace internal

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Loopback is never sent through a proxy from the environment.
const std::string& NoProxyList() {
  static const std::string list = [] {
    std::string l = "localhost,127.0.0.1,::1";
    const char* env = std::getenv("no_proxy");
    if (env == nullptr) env = std::getenv("NO_PROXY");
    if (env != nullptr && *env != '\0') l = std::string(env) + "," + l;
    return l;
  }();
  return list;
}

bool IsRedirectStatus(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// "Get", "Post": how the method reads in a transport error.
std::string Op(std::string_view method) {
  std::string op = Lower(method);
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

std::string HostPort(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, (end == std::string_view::npos ? url.size() : end) - start);
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  return Lower(authority);
}

bool HasHTTPScheme(std::string_view url) {
  std::string lower = Lower(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

struct Transfer {
  HTTPResponse* response = nullptr;
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  bool too_large = false;
  bool follow_redirects = false;
  bool decided = false;
  bool discard = false;
  const BodySink* sink = nullptr;
  const std::function<void(int)>* on_status = nullptr;
  const std::function<void(int, const HTTPHeader&)>* on_head = nullptr;
  Error sink_err;
  const std::function<bool()>* should_abort = nullptr;
  bool aborted = false;
  // The address policy, when the client keeps to public addresses.
  const AllowList* allow = nullptr;
  bool admit_loopback = false;
  std::string host;
  Error refused;
};

// Every connect libcurl makes passes here after its name was resolved, so
// the address judged is the address used.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (t->allow != nullptr) {
    std::optional<IPAddress> addr = FromSockaddr(&address->addr);
    if (!addr) {
      t->refused = Errorf("%w: address family %d", kErrAddressNotAllowed, address->family);
      return CURL_SOCKET_BAD;
    }
    if (Error err = CheckAddress(*t->allow, t->host, *addr, t->admit_loopback)) {
      t->refused = err;
      return CURL_SOCKET_BAD;
    }
  }
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The host as libcurl will read it (numeric IPv4 forms such as "127.1" or
// "2130706433" come back as a dotted quad).
std::string CurlHost(const std::string& url) {
  std::string out;
  CURLU* u = curl_url();
  if (u == nullptr) return out;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) {
    out = host;
  }
  curl_free(host);
  curl_url_cleanup(u);
  return out;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * nitems;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 100 Continue, or the next block): start over.
    t->response->headers = HTTPHeader();
    line = Trim(line);
    std::size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : Trim(line.substr(sp + 1));
    std::size_t sp2 = rest.find(' ');
    std::string_view code = rest.substr(0, sp2);
    std::string_view reason = sp2 == std::string_view::npos ? std::string_view() : Trim(rest.substr(sp2 + 1));
    int status = 0;
    for (char c : code) {
      if (c < '0' || c > '9') break;
      status = status * 10 + (c - '0');
    }
    t->response->status_code = status;
    t->response->status = std::string(code) + " " + std::string(reason.empty() ? StatusText(status) : reason);
    return n;
  }
  std::string_view trimmed = Trim(line);
  if (trimmed.empty()) return n;
  // Obsolete folded continuation lines are dropped.
  if (line.front() == ' ' || line.front() == '\t') return n;
  std::size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return n;
  t->response->headers.Add(std::string(Trim(trimmed.substr(0, colon))), std::string(Trim(trimmed.substr(colon + 1))));
  return n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * nmemb;
  if (!t->decided) {
    t->decided = true;
    // The body of a redirect we are about to follow is never the caller's.
    t->discard = t->follow_redirects && IsRedirectStatus(t->response->status_code) &&
                 t->response->headers.Has("Location");
    if (!t->discard && t->on_status != nullptr && *t->on_status) (*t->on_status)(t->response->status_code);
    if (!t->discard && t->on_head != nullptr && *t->on_head) {
      (*t->on_head)(t->response->status_code, t->response->headers);
    }
  }
  t->received += n;
  if (t->received > t->max_bytes) {
    t->too_large = true;
    return 0;
  }
  if (t->discard) return n;
  if (t->sink != nullptr && *t->sink) {
    if (Error err = (*t->sink)(std::string_view(data, n))) {
      t->sink_err = err;
      return 0;
    }
    return n;
  }
  t->response->body.append(data, n);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->should_abort != nullptr && *t->should_abort && (*t->should_abort)()) {
    t->aborted = true;
    return 1;
  }
  return 0;
}

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Hop {
  HTTPResponse response;
  std::string redirect_url;
};

}  // namespace

StdHTTPClient::StdHTTPClient(StdHTTPClientOptions options) : options_(std::move(options)) {
  GlobalInit();
  share_ = std::make_shared<internal::CurlShare>();
}

StdHTTPClient NewStdHTTPClient(std::chrono::milliseconds timeout) {
  return StdHTTPClient({.timeout = timeout});
}

Result<HTTPResponse> StdHTTPClient::Send(HTTPRequest request) const {
  using Clock = std::chrono::steady_clock;
  const std::chrono::milliseconds limit = request.timeout.value_or(options_.timeout);
  const bool has_deadline = limit.count() > 0;
  const Clock::time_point deadline = Clock::now() + limit;
  const std::uint64_t max_bytes = request.max_response_bytes.value_or(options_.max_response_bytes);

  auto fail = [&](const Error& cause) { return Errorf("%s %q: %w", Op(request.method), RedactURL(request.url), cause); };

  if (!HasHTTPScheme(request.url)) return fail(Error::New("unsupported protocol scheme"));
  // Read once per request: a change of the list applies to the next one.
  std::optional<AllowList> allow;
  if (options_.public_addresses_only) allow = CurrentAllowList();

  for (int hops = 0;; ++hops) {
    if (request.normalize_url) {
      Result<std::string> normal = NormalizeURL(request.url);
      if (!normal.ok()) return fail(normal.error());
      request.url = std::move(*normal);
    }
    if (request.before_hop) {
      if (Error err = request.before_hop({.url = request.url, .method = request.method, .number = hops})) {
        return fail(err);
      }
    }
    // Every hop let through above is reported exactly once.
    const Clock::time_point hop_start = Clock::now();
    auto end_hop = [&](const HTTPResponse* answer, const Error& err) {
      if (!request.after_hop) return;
      std::chrono::nanoseconds latency = Clock::now() - hop_start;
      request.after_hop({.url = request.url,
                         .number = hops,
                         .status_code = answer != nullptr ? answer->status_code : 0,
                         .headers = answer != nullptr ? &answer->headers : nullptr,
                         .err = err,
                         .latency = latency});
    };
    auto fail_hop = [&](const Error& cause) {
      end_hop(nullptr, cause);
      return fail(cause);
    };

    std::unique_ptr<CURL, CurlEasyDeleter> curl(curl_easy_init());
    if (!curl) return fail_hop(Error::New("cannot create a transfer handle"));
    CURL* c = curl.get();

    Hop hop;
    Transfer t;
    t.response = &hop.response;
    t.max_bytes = max_bytes;
    t.follow_redirects = options_.follow_redirects;
    t.sink = &request.body_sink;
    t.on_status = &request.on_status;
    t.on_head = &request.on_head;
    t.should_abort = &request.should_abort;
    if (allow) {
      t.allow = &*allow;
      t.admit_loopback = options_.admit_loopback;
      t.host = CurlHost(request.url);
    }

    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SHARE, share_->handle);
    curl_easy_setopt(c, CURLOPT_NOPROXY, NoProxyList().c_str());
    if (allow) curl_easy_setopt(c, CURLOPT_PROXY, "");
    if (!options_.unix_socket_path.empty()) {
      curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, options_.unix_socket_path.c_str());
      curl_easy_setopt(c, CURLOPT_PROXY, "");
    }
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
    if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
    if (options_.address_family == AddressFamily::kIPv4) curl_easy_setopt(c, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    if (options_.address_family == AddressFamily::kIPv6) curl_easy_setopt(c, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V6);
    const bool decode = !request.headers.Has("Accept-Encoding");
    if (decode) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");

    if (has_deadline) {
      auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (remaining.count() <= 0) return fail_hop(errs::kTimeout);
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::min(remaining, options_.connect_timeout).count()));
    } else {
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    }

    const std::string& method = request.method;
    const bool sends_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && request.body.empty()) {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      if (sends_body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      }
      if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    curl_slist* raw_list = nullptr;
    for (const auto& [name, value] : request.headers.Entries()) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      raw_list = curl_slist_append(raw_list, line.c_str());
    }
    // No 100-continue round trip, and no form content type made up by libcurl.
    if (!request.headers.Has("Expect")) raw_list = curl_slist_append(raw_list, "Expect:");
    if (sends_body && !request.headers.Has("Content-Type")) raw_list = curl_slist_append(raw_list, "Content-Type:");
    std::unique_ptr<curl_slist, CurlListDeleter> header_list(raw_list);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      if (t.refused) return fail_hop(t.refused);
      if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) return fail_hop(kErrResponseTooLarge);
      if (t.aborted || rc == CURLE_ABORTED_BY_CALLBACK) return fail_hop(errs::kCanceled);
      if (rc == CURLE_OPERATION_TIMEDOUT) return fail_hop(errs::kTimeout);
      if (t.sink_err) {
        // The answer's headers came before the sink stopped the body.
        end_hop(&hop.response, t.sink_err);
        return fail(t.sink_err);
      }
      return fail_hop(Error::New(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc))));
    }

    char* effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    hop.response.url = effective != nullptr ? effective : request.url;
    if (decode && hop.response.headers.Has("Content-Encoding")) {
      // libcurl already decoded the body; the headers describe the wire form.
      hop.response.headers.Del("Content-Encoding");
      hop.response.headers.Del("Content-Length");
    }
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (location != nullptr) hop.redirect_url = location;

    const int status = hop.response.status_code;
    if (request.after_hop) {
      // The answer's headers arrived when the transfer started.
      curl_off_t start_us = 0;
      curl_easy_getinfo(c, CURLINFO_STARTTRANSFER_TIME_T, &start_us);
      request.after_hop({.url = request.url,
                         .number = hops,
                         .status_code = status,
                         .headers = &hop.response.headers,
                         .latency = std::chrono::microseconds(start_us)});
    }
    if (!options_.follow_redirects || !IsRedirectStatus(status) || hop.redirect_url.empty()) {
      return std::move(hop.response);
    }
    if (hops + 1 > options_.max_redirects) {
      if (options_.answer_beyond_max_redirects) return std::move(hop.response);
      return fail(Errorf("stopped after %d redirects", options_.max_redirects));
    }
    if (!HasHTTPScheme(hop.redirect_url)) {
      return fail(Errorf("redirect to %s refused: unsupported protocol scheme", RedactURL(hop.redirect_url)));
    }

    std::string next_method = request.method;
    bool keep_body = true;
    if (status == 301 || status == 302 || status == 303) {
      if (next_method != "GET" && next_method != "HEAD") next_method = "GET";
      keep_body = false;
    }
    if (options_.redirect_policy) {
      RedirectHop info{.from_url = request.url,
                       .to_url = hop.redirect_url,
                       .status_code = status,
                       .number = hops + 1,
                       .method = next_method};
      if (Error err = options_.redirect_policy(info)) return fail(err);
    }
    if (HostPort(hop.redirect_url) != HostPort(request.url)) {
      // Credentials meant for one host never travel to another.
      HTTPHeader kept;
      for (const auto& [name, value] : request.headers.Entries()) {
        if (!IsSensitiveName(name)) kept.Add(name, value);
      }
      request.headers = std::move(kept);
    }
    if (!keep_body) {
      request.body.clear();
      request.headers.Del("Content-Type");
      request.headers.Del("Content-Length");
    }
    request.method = std::move(next_method);
    request.url = std::move(hop.redirect_url);
  }
}

// ---- the JSON client ----

HTTPClient::HTTPClient() = default;

HTTPClientOption WithBaseClient(StdHTTPClient client) {
  return [client = std::move(client)](HTTPClient& c) { c.SetBaseClient(client); };
}
HTTPClientOption WithBeforeRequestHook(BeforeRequestHook hook) {
  return [hook = std::move(hook)](HTTPClient& c) { c.SetBeforeRequestHook(hook); };
}
HTTPClientOption WithDumpWriter(DumpWriter writer) {
  return [writer = std::move(writer)](HTTPClient& c) { c.SetDumpWriter(writer); };
}
HTTPClientOption WithBaseURL(std::string base_url) {
  return [base_url = std::move(base_url)](HTTPClient& c) { c.SetBaseURL(base_url); };
}

HTTPClient NewHTTPClient(std::initializer_list<HTTPClientOption> options) {
  HTTPClient client;
  for (const HTTPClientOption& option : options) {
    if (option) option(client);
  }
  return client;
}

Result<HTTPResponse> HTTPClient::Do(HTTPRequest request) const {
  request.url = ResolveURL(base_url_, request.url);
  if (hook_) {
    if (Error err = hook_(request)) return err;
  }
  if (!dump_) return client_.Send(std::move(request));
  Result<HTTPResponse> res = client_.Send(request);
  WriteDump(request, res.ok() ? &*res : nullptr);
  return res;
}

namespace {

std::string LocalTimeRFC3339() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + Sprintf("%c%02d:%02d", sign, static_cast<int>(off / 3600), static_cast<int>(off % 3600 / 60));
}

}  // namespace

void HTTPClient::WriteDump(const HTTPRequest& request, const HTTPResponse* response) const {
  const std::string rule(80, '=');
  std::string out;
  out += "\n" + rule + "\n";
  out += "Time: " + LocalTimeRFC3339() + "\n";
  out += rule + "\n\n";
  out += "REQUEST:\n";
  out += request.method + " " + RedactURL(request.url) + "\n";
  const HTTPHeader request_headers = RedactSensitiveHeaders(request.headers);
  for (const auto& [name, value] : request_headers.Entries()) {
    out += name + ": " + value + "\n";
  }
  if (!request.body.empty()) out += "\n" + request.body + "\n";
  out += "\n";
  if (response != nullptr) {
    out += "RESPONSE:\n";
    out += "Status: " + response->status + "\n";
    const HTTPHeader response_headers = RedactSensitiveHeaders(response->headers);
    for (const auto& [name, value] : response_headers.Entries()) {
      out += name + ": " + value + "\n";
    }
    if (!response->body.empty()) out += "\n" + response->body + "\n";
    out += "\n";
  }
  std::lock_guard lock(*dump_mu_);
  dump_(out);
}

namespace {

Error DecodeJSON(const std::string& body, nlohmann::json& result) {
  try {
    result = nlohmann::json::parse(body);
    // Callers copy and print the reply recursively; refuse what would not
    // stay within the nesting every other JSON input is held to.
    if (auto err = json::CheckDepth(result); err) {
      result = nullptr;
      return err;
    }
    return {};
  } catch (const nlohmann::json::parse_error& e) {
    if (e.byte >= body.size() || body.find_first_not_of(" \t\r\n") == std::string::npos) {
      return Error::New("unexpected end of JSON input");
    }
    return Errorf("invalid JSON at offset %d: %s", static_cast<std::int64_t>(e.byte), e.what());
  }
}

}  // namespace

Error HTTPClient::DoJSON(HTTPRequest request, nlohmann::json& result, HTTPResponse* response) const {
  request.headers.Set("Content-Type", "application/json; charset=utf-8");
  Result<HTTPResponse> res = Do(std::move(request));
  if (!res.ok()) return res.error();
  Error err;
  if (res->status_code != 200) {
    err = Errorf("expected status 200 OK, got %s", res->status);
  } else {
    err = DecodeJSON(res->body, result);
  }
  if (response != nullptr) *response = std::move(*res);
  return err;
}

Error HTTPClient::Get(std::string_view url, nlohmann::json& result, HTTPResponse* response) const {
  return DoJSON(HTTPRequest{.method = "GET", .url = std::string(url)}, result, response);
}

Error HTTPClient::Post(std::string_view url, const nlohmann::json& body, nlohmann::json& result,
                       HTTPResponse* response) const {
  HTTPRequest request{.method = "POST", .url = std::string(url)};
  // Invalid UTF-8 in a value is replaced rather than thrown.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return DoJSON(std::move(request), result, response);
}

}  // namespace httpclient
