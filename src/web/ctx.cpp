#include "web/ctx.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <fstream>

#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "codec/form.hpp"
#include "codec/percent.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "web/internal/core.hpp"
#include "web/internal/exchange.hpp"
#include "web/internal/file_util.hpp"
#include "web/internal/log.hpp"

namespace web {

namespace http = boost::beast::http;
using internal::Exchange;

namespace {

bool HasLineBreakOrNul(std::string_view v) {
  for (char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

// Asked of every field an answer is given: eight bytes at a time, looking
// closer only at a word that holds a byte below 0x0E (CR, LF and NUL are).
bool HeaderValueSafe(std::string_view v) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, v.data() + i, 8);
    if (((w - kOnes * 0x0E) & ~w & kHighs) != 0 && HasLineBreakOrNul(v.substr(i, 8))) return false;
  }
  return !HasLineBreakOrNul(v.substr(i));
}

void ParseQuery(Exchange& ex) {
  ex.query_parsed = true;
  ex.query = codec::ParseForm(ex.raw_query, codec::kForm);
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void ParseCookies(Exchange& ex) {
  ex.cookies_parsed = true;
  for (const auto& field : ex.req.base()) {
    if (field.name() != http::field::cookie) continue;
    std::string_view v = field.value();
    while (!v.empty()) {
      auto semi = v.find(';');
      std::string_view part = TrimSpace(v.substr(0, semi));
      v = semi == std::string_view::npos ? std::string_view{} : v.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string_view val = TrimSpace(part.substr(eq + 1));
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      ex.cookies.emplace_back(TrimSpace(part.substr(0, eq)), val);
    }
  }
}

}  // namespace

std::string FormatSetCookie(const Cookie& c) {
  std::string out = c.name + "=" + c.value;
  if (!c.path.empty()) out += "; Path=" + c.path;
  if (!c.domain.empty()) out += "; Domain=" + c.domain;
  if (c.max_age < 0) {
    out += "; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
  } else {
    if (c.expires) out += "; Expires=" + internal::HttpDate(std::chrono::system_clock::to_time_t(*c.expires));
    if (c.max_age > 0) out += "; Max-Age=" + std::to_string(c.max_age);
  }
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.same_site) {
    case SameSite::kLax: out += "; SameSite=Lax"; break;
    case SameSite::kStrict: out += "; SameSite=Strict"; break;
    case SameSite::kNone: out += "; SameSite=None"; break;
    case SameSite::kUnset: break;
  }
  return out;
}

const std::string* MultipartForm::Value(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return &v;
  return nullptr;
}

const FormFile* MultipartForm::File(std::string_view name) const {
  for (const auto& f : files)
    if (f.field == name) return &f;
  return nullptr;
}

// ---- request ----

std::string_view Ctx::Method() const { return ex_->req.method_string(); }
std::string_view Ctx::Path() const { return ex_->path; }
std::string Ctx::RequestedPath() const { return codec::PercentDecodeLenient(ex_->raw_path, codec::kPath); }
std::string_view Ctx::OriginalURL() const { return ex_->req.target(); }
std::string_view Ctx::RawQuery() const { return ex_->raw_query; }

const std::vector<std::pair<std::string, std::string>>& Ctx::QueryParams() const {
  if (!ex_->query_parsed) ParseQuery(*ex_);
  return ex_->query;
}

std::string_view Ctx::Query(std::string_view key, std::string_view def) const {
  for (const auto& [k, v] : QueryParams())
    if (k == key) return v;
  return def;
}

bool Ctx::HasQuery(std::string_view key) const {
  for (const auto& [k, v] : QueryParams())
    if (k == key) return true;
  return false;
}

std::string_view Ctx::Header(std::string_view name) const {
  // A request has a handful of fields, and a walk over the first ones in
  // the order they came, comparing lengths first, costs less than the
  // parsed fields' own look-up (which first hashes the name against the
  // known ones). Past kScanned fields the look-up answers, so a request of
  // very many fields costs each call no more than that walk and the
  // look-up. Either finds the first field of that name.
  constexpr int kScanned = 16;
  int scanned = 0;
  for (const auto& f : ex_->req) {
    if (++scanned > kScanned) {
      auto it = ex_->req.find(name);
      return it == ex_->req.end() ? std::string_view{} : std::string_view(it->value());
    }
    const auto field = f.name_string();
    if (field.size() == name.size() && boost::beast::iequals(field, name)) return f.value();
  }
  return {};
}

void Ctx::ForEachHeader(const std::function<void(std::string_view, std::string_view)>& fn) const {
  for (const auto& f : ex_->req.base()) fn(f.name_string(), f.value());
}

std::string_view Ctx::Host() const { return Header("Host"); }

std::string_view Ctx::Param(std::string_view name) const {
  for (const auto& [k, v] : ex_->params)
    if (k == name) return v;
  return {};
}

std::optional<std::int64_t> Ctx::ParamInt(std::string_view name) const {
  std::string_view s = Param(name);
  std::int64_t v;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view Ctx::RoutePath() const { return ex_->route ? std::string_view(ex_->route->path) : ""; }

std::string_view Ctx::Body() const {
  if (ex_->body_state != internal::BodyState::kIn) ex_->LoadBody();
  return ex_->req.body();
}

std::string_view Ctx::Cookies(std::string_view name) const {
  if (!ex_->cookies_parsed) ParseCookies(*ex_);
  for (const auto& [k, v] : ex_->cookies)
    if (k == name) return v;
  return {};
}

global::Result<const MultipartForm*> Ctx::Multipart() {
  if (!ex_->form_parsed) {
    ex_->form_parsed = true;
    auto r = ParseMultipart(Header("Content-Type"), Body());
    if (r.ok()) {
      ex_->form = std::move(r).value();
    } else {
      ex_->form_error = r.error();
    }
  }
  if (ex_->form_error) return ex_->form_error;
  return &*ex_->form;
}

std::string_view Ctx::RemoteAddr() const { return ex_->remote_addr; }

std::string Ctx::ClientIP() {
  if (ex_->core && ex_->core->client_resolver) return ex_->core->client_resolver(*this);
  return ex_->remote_addr;
}

bool Ctx::IsTLS() const { return ex_->tls; }

bool Ctx::IsWebSocketUpgrade() const {
  // Most requests carry no Upgrade field: one look-up settles them.
  if (ex_->req.find(http::field::upgrade) == ex_->req.end()) return false;
  return boost::beast::websocket::is_upgrade(ex_->req);
}

// ---- cancellation ----

const context::Context& Ctx::Context() const {
  ex_->EnsureOwnContext();
  return ex_->context;
}

bool Ctx::ContextDone() const { return ex_->ContextDone(); }

void Ctx::SetTimeout(clk::Duration timeout, const clk::Clock& clock) {
  ex_->EnsureOwnContext();
  auto [narrowed, cancel] = context::WithTimeout(ex_->context, timeout, clock);
  ex_->context = std::move(narrowed);
  ex_->cancels.push_back(std::move(cancel));
}

Handler Timeout(clk::Duration timeout) {
  return [timeout](Ctx& c) {
    c.SetTimeout(timeout);
    c.Next();
  };
}

// ---- locals ----

web::Locals& Ctx::Values() const { return ex_->locals; }

const std::any* Ctx::Locals(std::string_view key) const { return ex_->locals.Named(key); }

void Ctx::SetLocals(std::string key, std::any value) { ex_->locals.SetNamed(std::move(key), std::move(value)); }

// ---- chain ----

void Ctx::Next() {
  Exchange& e = *ex_;
  if (e.stopped || !e.chain) return;
  int i = ++e.index;
  if (i < static_cast<int>(e.chain->size())) (*e.chain)[i](*this);
}

void Ctx::StopExecution() { ex_->stopped = true; }
bool Ctx::IsStopped() const { return ex_->stopped; }

// ---- response ----

Ctx& Ctx::Status(int code) {
  ex_->res.result(static_cast<unsigned>(code));
  return *this;
}

int Ctx::StatusCode() const { return static_cast<int>(ex_->res.result_int()); }

Ctx& Ctx::Set(std::string_view name, std::string_view value) {
  if (!HeaderValueSafe(name) || !HeaderValueSafe(value)) {
    Log().Warnf("refused a response header with a line break");
    return *this;
  }
  if (internal::IsFramingField(name)) {
    ex_->res.set(name, value);
  } else {
    ex_->fields.Set(name, value);
  }
  return *this;
}

Ctx& Ctx::Append(std::string_view name, std::string_view value) {
  if (!HeaderValueSafe(name) || !HeaderValueSafe(value)) {
    Log().Warnf("refused a response header with a line break");
    return *this;
  }
  if (internal::IsFramingField(name)) {
    ex_->res.insert(name, value);
  } else {
    ex_->fields.Add(name, value);
  }
  return *this;
}

void Ctx::RemoveHeader(std::string_view name) {
  if (internal::IsFramingField(name)) {
    ex_->res.erase(name);
  } else {
    ex_->fields.Erase(name);
  }
}

std::string_view Ctx::ResponseHeader(std::string_view name) const {
  if (internal::IsFramingField(name)) {
    auto it = ex_->res.find(name);
    return it == ex_->res.end() ? std::string_view{} : std::string_view(it->value());
  }
  return ex_->fields.Find(name).value_or(std::string_view{});
}

void Ctx::SetCookie(const Cookie& cookie) { Append("Set-Cookie", FormatSetCookie(cookie)); }

void Ctx::Send(std::string body, std::string_view content_type) {
  ex_->file.reset();
  ex_->stream = nullptr;
  ex_->DropPieces();
  ex_->res.body() = std::move(body);
  Set("Content-Type", content_type);
}

void Ctx::SendString(std::string body) {
  ex_->file.reset();
  ex_->stream = nullptr;
  ex_->DropPieces();
  ex_->res.body() = std::move(body);
  if (!ex_->fields.Find("Content-Type")) {
    ex_->fields.Set("Content-Type", "text/plain; charset=utf-8");
  }
}

void Ctx::SendJSON(std::string serialized_json) { Send(std::move(serialized_json), "application/json"); }

void SendPieces(Ctx& c, std::vector<BodyPiece> pieces, std::string_view content_type,
                std::shared_ptr<EncodedForms> forms) {
  internal::Exchange& ex = internal::Access::Of(c);
  ex.file.reset();
  ex.stream = nullptr;
  ex.res.body().clear();
  ex.pieces_bytes = 0;
  for (const auto& p : pieces) ex.pieces_bytes += p.data.size();
  ex.pieces = std::move(pieces);
  ex.encoded_forms = std::move(forms);
  c.Set("Content-Type", content_type);
}

void Ctx::SendChunked(std::string_view content_type, ChunkSource next) {
  ex_->file.reset();
  ex_->res.body().clear();
  ex_->DropPieces();
  ex_->stream = std::move(next);
  Set("Content-Type", content_type);
}

void Ctx::StopWithStatus(int code) {
  Status(code);
  ex_->file.reset();
  ex_->stream = nullptr;
  ex_->DropPieces();
  ex_->res.body().clear();
  ex_->stopped = true;
  if (code >= 400) ex_->error_pending = true;
}

void Ctx::Redirect(std::string_view location, int code) {
  Set("Location", location);
  Status(code);
  ex_->file.reset();
  ex_->stream = nullptr;
  ex_->DropPieces();
  ex_->res.body().clear();
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> Ctx::PrepareFileReply(std::uint64_t size,
                                                                             std::string_view etag,
                                                                             std::time_t mtime,
                                                                             std::string_view name) {
  const std::string last_modified = internal::HttpDate(mtime);
  Set("Last-Modified", last_modified);
  Set("ETag", etag);
  Set("Accept-Ranges", "bytes");
  if (ResponseHeader("Content-Type").empty()) Set("Content-Type", internal::MimeType(name));

  if (internal::NotModified(Header("If-None-Match"), Header("If-Modified-Since"), etag, mtime)) {
    Status(304);
    ex_->res.body().clear();
    ex_->file.reset();
    ex_->stream = nullptr;
    ex_->DropPieces();
    return std::nullopt;
  }

  std::uint64_t offset = 0, length = size;
  std::string_view range = Header("Range");
  std::string_view if_range = Header("If-Range");
  bool range_applies = !range.empty() && (if_range.empty() || if_range == etag || if_range == last_modified);
  if (range_applies) {
    auto r = internal::ParseRange(range, size);
    if (r.kind == internal::RangeKind::kUnsatisfiable) {
      Set("Content-Range", global::Sprintf("bytes */%d", size));
      StopWithStatus(416);
      return std::nullopt;
    }
    if (r.kind == internal::RangeKind::kSingle) {
      offset = r.first;
      length = r.last - r.first + 1;
      Status(206);
      Set("Content-Range", global::Sprintf("bytes %d-%d/%d", r.first, r.last, size));
    }
  }
  return std::make_pair(offset, length);
}

global::Error Ctx::SendFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    StopWithStatus(404);
    return global::Errorf("file not found");
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto part = PrepareFileReply(size, internal::MakeETag(size, st.st_mtim), st.st_mtim.tv_sec, path);
  if (!part) return {};
  ex_->res.body().clear();
  ex_->DropPieces();
  ex_->file = internal::FileReply{path, part->first, part->second};
  return {};
}

void Ctx::SendContent(std::string_view data, std::string_view name, std::string_view etag, std::time_t mtime) {
  auto part = PrepareFileReply(data.size(), etag, mtime, name);
  if (!part) return;
  ex_->file.reset();
  ex_->stream = nullptr;
  ex_->DropPieces();
  ex_->res.body().assign(data.substr(part->first, part->second));
}

// ---- response transforms ----

std::string_view Ctx::ResponseBody() const {
  ex_->JoinPieces();
  return ex_->res.body();
}

void Ctx::SetResponseBody(std::string body) {
  ex_->file.reset();
  ex_->stream = nullptr;
  ex_->DropPieces();
  ex_->res.body() = std::move(body);
}

bool Ctx::HasFileBody() const { return ex_->file.has_value() || ex_->stream != nullptr; }

bool Ctx::LoadFileBody(std::size_t max_bytes) {
  if (ex_->stream) return false;
  if (!ex_->file) return true;
  if (ex_->file->length > max_bytes) return false;
  std::ifstream in(ex_->file->path, std::ios::binary);
  if (!in) return false;
  std::string data(ex_->file->length, '\0');
  in.seekg(static_cast<std::streamoff>(ex_->file->offset));
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (static_cast<std::uint64_t>(in.gcount()) != ex_->file->length) return false;
  ex_->res.body() = std::move(data);
  ex_->file.reset();
  ex_->stream = nullptr;
  ex_->DropPieces();
  return true;
}

}  // namespace web
