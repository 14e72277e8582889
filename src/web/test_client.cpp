#include "web/test_client.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "web/internal/core.hpp"
#include "web/internal/exchange.hpp"

namespace web {

namespace http = boost::beast::http;

std::string_view TestResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (boost::beast::iequals(k, name)) return v;
  return {};
}

std::vector<std::string> TestResponse::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (boost::beast::iequals(k, name)) out.push_back(v);
  return out;
}

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

TestResponse TestClient::Do(TestRequest req) {
  internal::AppCore& core = app_.Core();
  if (!core.Frozen()) core.FreezeIfChanged();  // a serving App keeps its chains
  internal::Exchange ex;
  ex.req.method_string(req.method);
  ex.req.target(req.target);
  ex.req.version(11);
  for (const auto& [k, v] : req.headers) ex.req.insert(k, v);
  if (!jar_.empty() && ex.req.find(http::field::cookie) == ex.req.end()) {
    std::string cookie;
    for (const auto& [k, v] : jar_) {
      if (!cookie.empty()) cookie += "; ";
      cookie += k + "=" + v;
    }
    ex.req.set(http::field::cookie, cookie);
  }
  if (ex.req.find(http::field::host) == ex.req.end()) ex.req.set(http::field::host, "test.local");
  ex.req.body() = std::move(req.body);
  if (!ex.req.body().empty()) ex.req.prepare_payload();
  ex.remote_addr = req.remote_addr;
  ex.tls = req.tls;

  core.Serve(ex);

  TestResponse res;
  res.status = static_cast<int>(ex.res.result_int());
  for (const auto& f : ex.res.base()) res.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  ex.fields.ForEach([&res](std::string_view name, std::string_view value) {
    res.headers.emplace_back(std::string(name), std::string(value));
  });
  ex.JoinPieces();
  res.body = std::move(ex.res.body());
  if (ex.file) {
    Ctx c(ex);
    c.LoadFileBody(SIZE_MAX);
    res.body = std::move(ex.res.body());
  }
  // A chunked body is drained here; a source that throws leaves the body
  // cut and marks the answer.
  for (bool more = ex.stream != nullptr; more;) {
    try {
      more = ex.stream(res.body);
    } catch (...) {
      res.cut = true;
      more = false;
    }
  }
  if (ex.upgrade) res.status = 101;

  for (const auto& sc : res.Headers("Set-Cookie")) {
    std::string_view v = sc;
    std::string_view pair = Trim(v.substr(0, v.find(';')));
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(Trim(pair.substr(0, eq)));
    std::string value(Trim(pair.substr(eq + 1)));
    bool remove = v.find("Max-Age=0") != std::string_view::npos || v.find("Max-Age=-") != std::string_view::npos;
    std::erase_if(jar_, [&](const auto& kv) { return kv.first == name; });
    if (!remove) jar_.emplace_back(std::move(name), std::move(value));
  }
  return res;
}

TestResponse TestClient::Get(std::string target, std::vector<std::pair<std::string, std::string>> headers) {
  return Do(TestRequest{.method = "GET", .target = std::move(target), .headers = std::move(headers)});
}

TestResponse TestClient::Post(std::string target, std::string body, std::string content_type) {
  return Do(TestRequest{.method = "POST",
                        .target = std::move(target),
                        .headers = {{"Content-Type", std::move(content_type)}},
                        .body = std::move(body)});
}

std::string TestClient::Cookie(std::string_view name) const {
  for (const auto& [k, v] : jar_)
    if (k == name) return v;
  return {};
}

void TestClient::SetCookie(std::string name, std::string value) {
  std::erase_if(jar_, [&](const auto& kv) { return kv.first == name; });
  jar_.emplace_back(std::move(name), std::move(value));
}

}  // namespace web
