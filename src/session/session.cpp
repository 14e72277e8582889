#include "session/session.hpp"

#include <charconv>
#include <cstdint>
#include <cmath>

#include "codec/base64.hpp"
#include "codec/uuid.hpp"
#include "global/logging.hpp"
#include "session/internal/log.hpp"
#include "global/random.hpp"

namespace session {

namespace {

// Request values: the session this request started, and the mark that the
// request's cookie was destroyed and must not be read again.
constexpr web::LocalKey<SessionPtr> kSessionLocal{"session.current"};
constexpr web::LocalKey<bool> kReclaimedLocal{"session.reclaimed"};

}  // namespace

// The manager that the request helpers use.
struct Defaults {
  std::mutex mu;
  std::shared_ptr<Manager> manager;
};

// ---- Session ----

clk::TimePoint Session::Expires() const {
  std::lock_guard lock(mu_);
  return expires_;
}

bool Session::IsStored() const {
  std::lock_guard lock(mu_);
  return stored_;
}

bool Session::Unborn() const {
  std::lock_guard lock(mu_);
  return !stored_ && fresh_;
}

void Session::Detach() {
  std::lock_guard lock(mu_);
  ctx_ = nullptr;
}

global::Error Session::Save() {
  std::lock_guard lock(mu_);
  if (stored_) return {};
  return manager_.SaveLocked(*this);
}

std::optional<json::Value> Session::Get(std::string_view key) const {
  if (Unborn()) return std::nullopt;
  return manager_.GetStore().Get(sid_, key);
}

std::int64_t Session::GetInt64(std::string_view key) const {
  auto v = Get(key);
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
  }
  if (v->is_number_float()) {
    // Stores that keep JSON hand numbers back as floats; IDs are exact up to 2^53.
    double d = v->get<double>();
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.2e18) return 0;
    return static_cast<std::int64_t>(d);
  }
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    std::int64_t out = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return 0;
    return out;
  }
  return 0;
}

std::string Session::GetString(std::string_view key) const {
  auto v = Get(key);
  if (!v || !v->is_string()) return {};
  return std::move(v->get_ref<std::string&>());
}

bool Session::GetBool(std::string_view key, bool def) const {
  auto v = Get(key);
  if (!v || !v->is_boolean()) return def;
  return v->get<bool>();
}

global::Error Session::Write(std::string_view key, json::Value value, bool immutable) {
  if (auto err = Save()) return err;
  clk::Duration ttl = Expires() - manager_.Clock().Now();
  if (ttl <= clk::Duration::zero()) ttl = manager_.Options().expires;
  return manager_.GetStore().Set(sid_, key, value, ttl, immutable);
}

global::Error Session::Set(std::string_view key, json::Value value) { return Write(key, std::move(value), false); }

global::Error Session::SetImmutable(std::string_view key, json::Value value) {
  return Write(key, std::move(value), true);
}

bool Session::Delete(std::string_view key) {
  if (Unborn()) return false;
  return manager_.GetStore().Delete(sid_, key);
}

global::Error Session::Clear() {
  // Nothing to clear, and clearing is no reason to write the session.
  if (!IsStored()) return {};
  return manager_.GetStore().Clear(sid_);
}

std::int64_t Session::Len() const {
  if (Unborn()) return 0;
  return manager_.GetStore().Len(sid_);
}

// ---- Manager ----

Manager::Manager(ManagerOptions options, StorePtr store, const clk::Clock& clock, concurrency::Executor* executor)
    : options_(std::move(options)),
      store_(std::move(store)),
      clock_(clock),
      codec_(options_.hash_key, options_.block_key, clock),
      executor_(executor) {
  if (executor_ != nullptr) {
    std::lock_guard lock(purge_mu_);
    purge_task_ = executor_->Every(options_.purge_interval, [this] { ReleaseExpired(); });
  }
}

Manager::Manager(ManagerOptions options, StorePtr store, const clk::Clock& clock,
                 std::unique_ptr<concurrency::Executor> own_executor)
    : Manager(std::move(options), std::move(store), clock, own_executor.get()) {
  own_executor_ = std::move(own_executor);
}

Manager::~Manager() { StopPurge(); }

void Manager::StopPurge() {
  std::lock_guard lock(purge_mu_);
  if (executor_ != nullptr && purge_task_ != 0) executor_->Cancel(purge_task_);
  purge_task_ = 0;
}

void Manager::IssueCookie(web::Ctx& c, const std::string& sid) {
  auto value = codec_.Encode(options_.cookie_name, sid);
  if (!value.ok()) {
    // Without a cookie the session lasts for this request only.
    Log().Errorf("Failed to encode session cookie: %v", value.error());
    return;
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(options_.expires).count();
  c.SetCookie(web::Cookie{
      .name = options_.cookie_name,
      .value = std::move(*value),
      .path = "/",
      .max_age = static_cast<int>(secs),
      .expires = std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock_.Now() + options_.expires),
      .secure = c.IsTLS(),
      .http_only = true,
  });
}

SessionPtr Manager::NotStored(web::Ctx& c, std::string sid, bool fresh) {
  // Not make_shared: the constructor is for the manager only.
  return SessionPtr(
      new Session(Session::NotStored{}, *this, std::move(sid), clock_.Now() + options_.expires, &c, fresh));
}

SessionPtr Manager::NewSession(web::Ctx& c) {
  auto sid = codec::NewUUIDv4();
  if (!sid.ok()) {
    // Saving a session without identifier fails; reads find nothing.
    Log().Errorf("Failed to create session identifier: %v", sid.error());
    return NotStored(c, std::string(), true);
  }
  return NotStored(c, std::move(*sid), true);
}

global::Error Manager::SaveLocked(Session& s) {
  if (s.sid_.empty()) return global::Error::New("session has no identifier");
  clk::TimePoint now = clock_.Now();
  // Another request of the same browser may have saved it first; then its
  // expiry stands.
  clk::TimePoint stored = store_->Acquire(s.sid_, options_.expires);
  s.expires_ = stored == clk::TimePoint{} ? now + options_.expires : stored;
  s.stored_ = true;
  if (s.ctx_ != nullptr && !s.cookie_issued_) {
    IssueCookie(*s.ctx_, s.sid_);
    s.cookie_issued_ = true;
  }
  return {};
}

SessionPtr Manager::Start(web::Ctx& c) {
  if (const SessionPtr* s = c.Get(kSessionLocal)) return *s;
  SessionPtr out;
  std::string_view cookie = c.Get(kReclaimedLocal) != nullptr ? std::string_view() : c.Cookies(options_.cookie_name);
  if (!cookie.empty()) {
    auto sid = codec_.Decode(options_.cookie_name, cookie);
    if (sid.ok() && !sid->empty()) {
      std::optional<clk::TimePoint> stored = store_->Expiry(*sid);
      if (!stored) {
        // A valid cookie for a session the store does not hold (removed, or
        // another store): an empty session under the same identifier.
        out = NotStored(c, std::move(*sid), false);
      } else if (*stored <= clock_.Now()) {
        if (auto err = store_->Release(*sid)) Log().Errorf("Failed to release expired session: %v", err);
      } else {
        out = std::make_shared<Session>(*this, std::move(*sid), *stored, false);
      }
    }
  }
  if (!out) {
    // The anonymous session gets its cookie at once, so that the browser
    // keeps one identifier from its first request on; nothing is written to
    // the store until the session holds a value.
    out = NewSession(c);
    if (!out->ID().empty()) {
      IssueCookie(c, out->ID());
      std::lock_guard lock(out->mu_);
      out->cookie_issued_ = true;
    }
  }
  return c.Set(kSessionLocal, std::move(out));
}

void Manager::Destroy(web::Ctx& c) {
  std::string sid;
  if (const SessionPtr* s = c.Get(kSessionLocal)) {
    // A fresh identifier that was never saved is nowhere to remove.
    if (!(*s)->Unborn()) sid = (*s)->ID();
    (*s)->Detach();
  } else if (c.Get(kReclaimedLocal) == nullptr) {
    std::string_view cookie = c.Cookies(options_.cookie_name);
    if (!cookie.empty()) {
      if (auto decoded = codec_.Decode(options_.cookie_name, cookie); decoded.ok()) sid = std::move(*decoded);
    }
  }
  if (!sid.empty()) store_->Release(sid);
  c.Erase(kSessionLocal);
  c.Set(kReclaimedLocal, true);
  c.SetCookie(web::Cookie{
      .name = options_.cookie_name,
      .value = "",
      .path = "/",
      .max_age = -1,
      .expires = std::chrono::system_clock::time_point{},
      .secure = c.IsTLS(),
      .http_only = true,
  });
}

web::Handler Manager::Middleware() {
  return [this](web::Ctx& c) {
    Start(c);
    // Once the chain has returned the request is gone: a session kept
    // beyond it (the socket keeps the upgrade's) must not reach for it.
    struct DetachAtEnd {
      web::Ctx& c;
      ~DetachAtEnd() {
        if (const SessionPtr* s = c.Get(kSessionLocal)) (*s)->Detach();
      }
    } detach{c};
    c.Next();
  };
}

void Manager::ReleaseExpired() {
  auto n = store_->ReleaseExpired(clock_.Now());
  if (n.ok()) return;
  if (n.error().Is(kStoreClosed)) {
    // Shut down: nothing left to purge, and no reason to keep waking up.
    StopPurge();
    return;
  }
  Log().Errorf("Failed to remove expired sessions: %v", n.error());
}

bool Manager::PurgeScheduled() const {
  std::lock_guard lock(purge_mu_);
  return purge_task_ != 0;
}

void Manager::WaitPurgeIdle() {
  if (executor_ != nullptr) executor_->WaitIdle();
}

// ---- keys and set-up ----

std::string ReadKeyOrCreate(const SettingsAccess& settings, std::string_view name, std::size_t size) {
  std::string stored = settings.get ? settings.get(name) : std::string();
  if (!stored.empty()) {
    auto key = codec::Base64Decode(stored, codec::kStdEncoding);
    if (key.ok()) return std::move(*key);
    Log().Errorf("Failed to decode %s key: %v", name, key.error());
    return {};
  }
  // Expected on a first start; a damaged stored key is refused before this.
  Log().Infof("No %s key found in config, generating new one.", name);
  auto bytes = global::GenerateRandomBytes(size);
  if (!bytes.ok()) {
    Log().Errorf("Failed to generate %s key: %v", name, bytes.error());
    return {};
  }
  std::string key(bytes->begin(), bytes->end());
  if (settings.set) {
    if (auto err = settings.set(name, codec::Base64Encode(key, codec::kStdEncoding)))
      Log().Errorf("Failed to store %s key: %v", name, err);
  }
  return key;
}

global::Error CheckStoredCookieKeys(const SettingsAccess& settings) {
  struct Want {
    std::string_view name;
    std::size_t min, max;
  };
  for (const Want& w : {Want{"cookieHashKey", 32, SIZE_MAX}, Want{"cookieBlockKey", 32, 32}}) {
    std::string stored = settings.get ? settings.get(w.name) : std::string();
    if (stored.empty()) continue;
    auto key = codec::Base64Decode(stored, codec::kStdEncoding);
    if (!key.ok()) {
      return global::Errorf("setting auth.%s cannot be decoded (%v); repair it, or clear it to have a new key "
                            "made (which signs everyone out)",
                            w.name, key.error());
    }
    if (key->size() < w.min || key->size() > w.max) {
      return global::Errorf("setting auth.%s decodes to %d bytes, which is not a usable key; repair it, or clear it "
                            "to have a new key made (which signs everyone out)",
                            w.name, key->size());
    }
  }
  return {};
}

StorePtr EnableSessions(web::App& app, StorePtr store, const SettingsAccess& settings, EnableOptions options) {
  std::int64_t hours = options.lifetime_hours > 0 ? options.lifetime_hours : kDefaultLifetimeHours;
  std::string hash_key = ReadKeyOrCreate(settings, "cookieHashKey", 64);
  std::string block_key = ReadKeyOrCreate(settings, "cookieBlockKey", 32);
  store->SetLogger(StoreLog(logging::Logger(), options.quiet));
  if (options.cache) store = std::make_shared<CachedStore>(std::move(store), *options.cache);
  const clk::Clock& clock = options.clock != nullptr ? *options.clock : clk::Default();
  ManagerOptions manager_options{
      .cookie_name = options.cookie_name,
      .expires = std::chrono::hours(2 * hours),
      .hash_key = std::move(hash_key),
      .block_key = std::move(block_key),
  };
  // The store never drops a session by itself, so without the purge every
  // session that is not signed out stays in it for good.
  auto manager = options.executor != nullptr
                     ? std::make_shared<Manager>(std::move(manager_options), store, clock, options.executor)
                     : std::make_shared<Manager>(std::move(manager_options), store, clock,
                                                 std::make_unique<concurrency::Executor>(clock));
  // The handler shares ownership: the manager lives as long as the route chains.
  app.Use([manager, run = manager->Middleware()](web::Ctx& c) { run(c); });
  SetDefaultManager(manager);
  return store;
}

std::shared_ptr<Manager> DefaultManager() {
  Defaults& d = global::SlotOf<Defaults>().Get();
  std::lock_guard lock(d.mu);
  return d.manager;
}

void SetDefaultManager(std::shared_ptr<Manager> manager) {
  Defaults& d = global::SlotOf<Defaults>().Get();
  std::shared_ptr<Manager> old;
  std::lock_guard lock(d.mu);
  old = std::exchange(d.manager, std::move(manager));
}

global::Installed<Defaults> InstallDefaults() { return global::Install<Defaults>(); }

namespace {

// The request's session, started through the process-wide manager when the
// request has none yet; null without a manager. A started session is read
// from the request without taking the manager's lock.
const Session* Started(web::Ctx& c, SessionPtr& keep) {
  if (const SessionPtr* s = c.Get(kSessionLocal)) return s->get();
  auto m = DefaultManager();
  if (m) keep = m->Start(c);
  return keep.get();
}

}  // namespace

SessionPtr Start(web::Ctx& c) {
  if (const SessionPtr* s = c.Get(kSessionLocal)) return *s;
  auto m = DefaultManager();
  return m ? m->Start(c) : nullptr;
}

SessionPtr Current(const web::Ctx& c) {
  const SessionPtr* s = c.Get(kSessionLocal);
  return s != nullptr ? *s : nullptr;
}

void Destroy(web::Ctx& c) {
  if (auto m = DefaultManager()) m->Destroy(c);
}

std::int64_t GetID(web::Ctx& c, std::string_view key) {
  SessionPtr keep;
  const Session* s = Started(c, keep);
  return s != nullptr ? s->GetInt64(key) : 0;
}

std::uint64_t GetUserID(web::Ctx& c) {
  std::int64_t id = GetID(c, kUserID);
  return id > 0 ? static_cast<std::uint64_t>(id) : 0;
}

std::string GetDeviceID(web::Ctx& c) { return GetString(c, kDeviceID); }

std::string GetString(web::Ctx& c, std::string_view key) {
  SessionPtr keep;
  const Session* s = Started(c, keep);
  return s != nullptr ? s->GetString(key) : std::string();
}

}  // namespace session
