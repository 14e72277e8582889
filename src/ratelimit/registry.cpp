#include "ratelimit/registry.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <cmath>
#include <mutex>

#include "concurrency/task.hpp"
#include "global/format.hpp"
#include "ratelimit/internal/upstream.hpp"

namespace ratelimit {

using global::Error;
using global::Errorf;
using internal::SatAdd;
using internal::UnixMs;
using internal::Upstream;

const Error& ErrRateLimited = global::errs::kRateLimited;

// ---- records ----

std::string Caller::Key() const {
  if (Kind.empty()) return "unknown";
  std::string key = Kind + ":" + (Kind == kSourceBuiltin ? Component : PluginID);
  if (ConnectionID != 0) key += "#" + std::to_string(ConnectionID);
  return key;
}

std::string Caller::Credential() const { return ConnectionID == 0 ? std::string() : std::to_string(ConnectionID); }

void Caller::Describe(rec::Record<Caller>& r) {
  r.Name("ratelimit.Caller");
  r.Field("Kind", &Caller::Kind).Json("kind");
  r.Field("PluginID", &Caller::PluginID).Json("pluginId").OmitEmpty();
  r.Field("ConnectionID", &Caller::ConnectionID).Json("connectionId").OmitEmpty();
  r.Field("Component", &Caller::Component).Json("component").OmitEmpty();
  r.Field("Command", &Caller::Command).Json("command").OmitEmpty();
  r.Field("Class", &Caller::Class).Json("class");
}

std::chrono::nanoseconds Rule::Window() const {
  // Windows beyond what nanoseconds hold are cut to the largest duration.
  constexpr std::int64_t kMaxMs = INT64_MAX / 1'000'000;
  return std::chrono::milliseconds(std::min(WindowMs, kMaxMs));
}

double Rule::RatePerSec() const {
  if (WindowMs <= 0) return 0;
  return static_cast<double>(Limit) / (static_cast<double>(WindowMs) / 1000.0);
}

int Rule::Capacity() const { return Burst != 0 ? Burst : Limit; }

Error Rule::Validate() const {
  if (ID.empty()) return Error::New("rule id is empty");
  if (Limit <= 0) return Errorf("rule %s: limit must be > 0", ID);
  if (WindowMs <= 0) return Errorf("rule %s: windowMs must be > 0", ID);
  if (Burst < 0) return Errorf("rule %s: burst must be >= 0", ID);
  if (!Scope.empty() && Scope != kScopeIP && Scope != kScopeCredential) {
    return Errorf("rule %s: invalid scope %q", ID, Scope);
  }
  return {};
}

namespace {

template <class T>
void DescribeRuleFields(rec::Record<T>& r) {
  r.template Field<std::string>("ID", &T::ID).Json("id");
  r.template Field<std::string>("Label", &T::Label).Json("label").OmitEmpty();
  r.template Field<int>("Limit", &T::Limit).Json("limit");
  r.template Field<std::int64_t>("WindowMs", &T::WindowMs).Json("windowMs");
  r.template Field<int>("Burst", &T::Burst).Json("burst").OmitEmpty();
  r.template Field<std::string>("Scope", &T::Scope).Json("scope").OmitEmpty();
  r.template Field<bool>("PerKey", &T::PerKey).Json("perKey").OmitEmpty();
  r.template Field<bool>("Weighted", &T::Weighted).Json("weighted").OmitEmpty();
  r.template Field<std::vector<std::string>>("Paths", &T::Paths).Json("paths").OmitEmpty();
}

}  // namespace

void Rule::Describe(rec::Record<Rule>& r) {
  r.Name("ratelimit.Rule");
  DescribeRuleFields(r);
}

void EffectiveRule::Describe(rec::Record<EffectiveRule>& r) {
  r.Name("ratelimit.EffectiveRule");
  DescribeRuleFields(r);
  r.Field("Source", &EffectiveRule::Source).Json("source");
  r.Field("Owner", &EffectiveRule::Owner).Json("owner").OmitEmpty();
}

void UsageHeader::Describe(rec::Record<UsageHeader>& r) {
  r.Name("ratelimit.UsageHeader");
  r.Field("Prefix", &UsageHeader::Prefix).Json("prefix");
  r.Field("Name", &UsageHeader::Name).Json("name");
  r.Field("Field", &UsageHeader::Field).Json("field");
}

void Declaration::Describe(rec::Record<Declaration>& r) {
  r.Name("ratelimit.Declaration");
  r.Field("Host", &Declaration::Host).Json("host");
  r.Field("Source", &Declaration::Source).Json("source");
  r.Field("Owner", &Declaration::Owner).Json("owner");
  r.Field("Rules", &Declaration::Rules).Json("rules");
  r.Field("TradingReserve", &Declaration::TradingReserve).Json("tradingReserve").OmitEmpty();
  r.Field("UsageHeaders", &Declaration::UsageHeaders).Json("usageHeaders").OmitEmpty();
}

void Override::Describe(rec::Record<Override>& r) {
  r.Name("ratelimit.Override");
  r.Field("Rules", &Override::Rules).Json("rules");
  r.Field("TradingReserve", &Override::TradingReserve).Json("tradingReserve").OmitEmpty();
  r.Field("UpdatedAt", &Override::UpdatedAt).Json("updatedAt");
}

void Event::Describe(rec::Record<Event>& r) {
  r.Name("ratelimit.Event");
  r.Field("Time", &Event::Time).Json("time");
  r.Field("Host", &Event::Host).Json("host");
  r.Field("Kind", &Event::Kind).Json("kind");
  r.Field("Caller", &Event::Caller).Json("caller").OmitEmpty();
  r.Field("Detail", &Event::Detail).Json("detail").OmitEmpty();
}

// ---- hosts ----

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsLower(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)); });
}

std::string_view DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return "";
}

// The host name of a URL without brackets; raw case.
std::string HostName(const boost::urls::url_view& u) {
  std::string host(u.encoded_host_address());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

std::string Normalize(const boost::urls::url_view& u) {
  std::string host = Lower(HostName(u));
  if (host.empty()) return host;
  if (u.has_port()) {
    std::string port(u.port());
    if (!port.empty() && port != DefaultPort(Lower(u.scheme()))) host += ":" + port;
  }
  return host;
}

}  // namespace

std::string NormalizeHost(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return "";
  return Normalize(*parsed);
}

std::optional<std::string> HostFromPattern(std::string_view pattern) {
  auto parsed = boost::urls::parse_uri_reference(pattern);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  std::string name = HostName(*parsed);
  if (name.empty() || name == "*" || name.starts_with("*.")) return std::nullopt;
  return Normalize(*parsed);
}

// ---- validation ----

namespace {

Error ValidateRules(const std::vector<Rule>& rules) {
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (Error err = rules[i].Validate()) return Errorf("ratelimit: rule %d: %w", static_cast<int>(i), err);
  }
  return {};
}

Error ValidateReserve(const std::optional<double>& r) {
  if (r && (!(*r >= 0) || *r > 1)) return Errorf("ratelimit: tradingReserve %v out of range [0, 1]", *r);
  return {};
}

Error ValidateDeclaration(const Declaration& d) {
  if (d.Host.empty()) return Error::New("ratelimit: declaration host is empty");
  if (d.Source != kSourceManifest && d.Source != kSourceBuiltin) {
    return Errorf("ratelimit: invalid declaration source %q", d.Source);
  }
  if (Error err = ValidateReserve(d.TradingReserve)) return err;
  if (Error err = ValidateRules(d.Rules)) return err;
  std::vector<std::string_view> prefixes;
  for (std::size_t i = 0; i < d.UsageHeaders.size(); ++i) {
    const UsageHeader& h = d.UsageHeaders[i];
    const int n = static_cast<int>(i);
    if (h.Prefix.empty() || h.Name.empty()) return Errorf("ratelimit: usage header %d: prefix and name are required", n);
    if (!IsLower(h.Prefix) || !IsLower(h.Name)) {
      return Errorf("ratelimit: usage header %d: prefix and name must be lowercase", n);
    }
    if (h.Field != "used" && h.Field != "limit" && h.Field != "remaining") {
      return Errorf("ratelimit: usage header %d: invalid field %q", n, h.Field);
    }
    if (std::find(prefixes.begin(), prefixes.end(), h.Prefix) != prefixes.end()) {
      return Errorf("ratelimit: duplicate usage header prefix %q in declaration", h.Prefix);
    }
    prefixes.push_back(h.Prefix);
  }
  for (std::size_t i = 0; i < d.Rules.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (d.Rules[i].ID == d.Rules[j].ID) return Errorf("ratelimit: duplicate rule id %q in declaration", d.Rules[i].ID);
    }
  }
  return {};
}

}  // namespace

// ---- upstream ----

namespace internal {

const std::array<std::string, 3> kClassNames = {"background", "interactive", "trading"};

std::size_t ClassIndex(const Class& cls) {
  if (cls == kTrading) return 2;
  if (cls == kBackground) return 0;
  return 1;
}

Counters& Upstream::ClassCounters(const Class& cls) {
  std::size_t i = ClassIndex(cls);
  if (!class_used[i].load(std::memory_order_relaxed)) class_used[i].store(true, std::memory_order_relaxed);
  return classes[i];
}

CallerStat& Upstream::CallerCounters(const std::string& key, const Caller& caller, const Class& cls) {
  {
    std::shared_lock lk(callers_mu);
    auto it = callers.find(key);
    if (it != callers.end()) return *it->second;
  }
  std::unique_lock lk(callers_mu);
  auto& slot = callers[key];
  if (!slot) {
    slot = std::make_unique<CallerStat>();
    slot->caller = caller;
    slot->cls = cls;
  }
  return *slot;
}

std::pair<int, double> SharedLimit(double reserve, const EffectiveRule& rule) {
  int cap = static_cast<int>(std::floor((1 - reserve) * rule.Capacity()));
  if (cap < 1) cap = 1;
  return {cap, (1 - reserve) * rule.RatePerSec()};
}

std::shared_ptr<Bucket> NewBucket(std::string credential, std::string key, double reserve, const EffectiveRule& rule,
                                  clk::TimePoint now) {
  auto b = std::make_shared<Bucket>();
  b->credential = std::move(credential);
  b->key = std::move(key);
  b->main = std::make_unique<concurrency::TokenBucket>(rule.RatePerSec(), rule.Capacity(), now);
  if (reserve > 0) {
    auto [cap, rate] = SharedLimit(reserve, rule);
    b->shared = std::make_unique<concurrency::TokenBucket>(rate, cap, now);
  }
  return b;
}

namespace {

// True when a holds a lower rate, or the same rate and a lower capacity.
bool Stricter(const EffectiveRule& a, const EffectiveRule& b) {
  double ra = a.RatePerSec(), rb = b.RatePerSec();
  if (ra != rb) return ra < rb;
  return a.Capacity() < b.Capacity();
}

void ApplyRule(Bucket& b, double reserve, const EffectiveRule& rule, clk::TimePoint now) {
  b.main->SetLimitAt(now, rule.RatePerSec());
  b.main->SetBurstAt(now, rule.Capacity());
  if (reserve > 0) {
    auto [cap, rate] = SharedLimit(reserve, rule);
    if (b.shared) {
      b.shared->SetLimitAt(now, rate);
      b.shared->SetBurstAt(now, cap);
    } else {
      b.shared = std::make_unique<concurrency::TokenBucket>(rate, cap, now);
    }
  } else {
    b.shared.reset();
  }
}

}  // namespace

void Upstream::RecomputeLocked(clk::TimePoint now) {
  rules.clear();
  if (override_) {
    for (const Rule& r : override_->Rules) {
      EffectiveRule e;
      static_cast<Rule&>(e) = r;
      e.Source = std::string(kSourceUser);
      rules.push_back(std::move(e));
    }
    reserve = override_->TradingReserve.value_or(kDefaultReserve);
  } else {
    std::vector<const Declaration*> ordered;
    for (const Declaration& d : declarations) ordered.push_back(&d);
    std::stable_sort(ordered.begin(), ordered.end(), [](const Declaration* a, const Declaration* b) {
      return a->Source != b->Source ? a->Source < b->Source : a->Owner < b->Owner;
    });
    std::optional<double> stated;
    std::map<std::string, EffectiveRule> held;
    for (const Declaration* d : ordered) {
      if (d->TradingReserve && (!stated || *d->TradingReserve < *stated)) stated = d->TradingReserve;
      for (const Rule& r : d->Rules) {
        EffectiveRule e;
        static_cast<Rule&>(e) = r;
        e.Source = d->Source;
        e.Owner = d->Owner;
        auto it = held.find(e.ID);
        if (it == held.end()) {
          held.emplace(e.ID, std::move(e));
        } else if (Stricter(e, it->second)) {
          it->second = std::move(e);
        }
      }
    }
    reserve = stated.value_or(kDefaultReserve);
    for (auto& [id, e] : held) rules.push_back(std::move(e));  // map order: by ID
  }
  std::sort(rules.begin(), rules.end(), [](const EffectiveRule& a, const EffectiveRule& b) { return a.ID < b.ID; });
  computed = true;

  usage_headers.clear();
  for (const Declaration& d : declarations) {
    for (const UsageHeader& h : d.UsageHeaders) {
      bool seen = std::any_of(usage_headers.begin(), usage_headers.end(),
                              [&](const UsageHeader& u) { return u.Prefix == h.Prefix; });
      if (!seen) usage_headers.push_back(h);
    }
  }

  for (auto it = buckets.begin(); it != buckets.end();) {
    auto rule = std::find_if(rules.begin(), rules.end(), [&](const EffectiveRule& e) { return e.ID == it->first; });
    if (rule == rules.end()) {
      it = buckets.erase(it);
      continue;
    }
    for (auto& [scope_key, b] : it->second) ApplyRule(*b, reserve, *rule, now);
    ++it;
  }
}

std::shared_ptr<Bucket> Upstream::BucketFor(const std::string& scope_key, const std::string& credential,
                                            const std::string& key, const EffectiveRule& rule, clk::TimePoint now) {
  {
    std::shared_lock lk(mu);
    auto inner = buckets.find(rule.ID);
    if (inner != buckets.end()) {
      auto it = inner->second.find(scope_key);
      if (it != inner->second.end()) return it->second;
    }
  }
  std::unique_lock lk(mu);
  auto& inner = buckets[rule.ID];
  auto it = inner.find(scope_key);
  if (it != inner.end()) return it->second;
  std::string use_key = scope_key, use_credential = credential, use_bucket_key = key;
  if (inner.size() >= static_cast<std::size_t>(max_keys) && scope_key != kOtherHost) {
    use_key = std::string(kOtherHost);
    use_credential.clear();
    use_bucket_key = std::string(kOtherHost);
    it = inner.find(use_key);
    if (it != inner.end()) return it->second;
  }
  auto b = NewBucket(use_credential, use_bucket_key, reserve, rule, now);
  inner.emplace(use_key, b);
  return b;
}

}  // namespace internal

// ---- registry ----

Registry::Registry(Options options) : opts_(std::move(options)) {
  if (!opts_.Sleep) opts_.Sleep = SleepContext;
}

Registry::~Registry() = default;

clk::TimePoint Registry::Now() const { return opts_.Now ? opts_.Now() : clk::Default().Now(); }

Upstream* Registry::Lookup(const std::string& host) const {
  std::shared_lock lk(mu_);
  auto it = hosts_.find(host);
  return it == hosts_.end() ? nullptr : it->second.get();
}

Registry::Found Registry::UpstreamFor(const std::string& host, bool overflow) {
  if (Upstream* up = Lookup(host)) return {up, false};
  std::unique_lock lk(mu_);
  auto it = hosts_.find(host);
  if (it != hosts_.end()) return {it->second.get(), false};
  const std::int64_t now = UnixMs(Now());
  std::string key = host;
  if (overflow && hosts_.size() >= static_cast<std::size_t>(std::max(opts_.MaxHosts, 0))) {
    key = std::string(kOtherHost);
    it = hosts_.find(key);
    if (it != hosts_.end()) return {it->second.get(), false};
  }
  auto up = std::make_unique<Upstream>(key, opts_.MaxKeysPerRule, now);
  Upstream* raw = up.get();
  hosts_.emplace(key, std::move(up));
  return {raw, true};
}

std::vector<Upstream*> Registry::List() const {
  std::vector<Upstream*> out;
  {
    std::shared_lock lk(mu_);
    out.reserve(hosts_.size());
    for (const auto& [host, up] : hosts_) out.push_back(up.get());
  }
  std::sort(out.begin(), out.end(), [](const Upstream* a, const Upstream* b) { return a->host < b->host; });
  return out;
}

void Registry::Emit(Upstream* up, std::int64_t time_ms, const std::string& host, std::string kind, std::string caller,
                    std::string detail) {
  Event e{.Time = time_ms != 0 ? time_ms : UnixMs(Now()),
          .Host = host,
          .Kind = std::move(kind),
          .Caller = std::move(caller),
          .Detail = std::move(detail)};
  if (up != nullptr) {
    std::unique_lock lk(up->mu);
    up->events.push_front(e);
    if (up->events.size() > internal::kEventRing) up->events.resize(internal::kEventRing);
  }
  if (!events_.TrySend(e)) dropped_.fetch_add(1, std::memory_order_relaxed);
}

Error Registry::Declare(const Declaration& d) {
  if (Error err = ValidateDeclaration(d)) return err;
  Upstream* up = UpstreamFor(d.Host, false).up;
  bool changed = false;
  {
    std::unique_lock lk(up->mu);
    auto it = std::find_if(up->declarations.begin(), up->declarations.end(), [&](const Declaration& x) {
      return x.Source == d.Source && x.Owner == d.Owner;
    });
    if (it == up->declarations.end()) {
      up->declarations.push_back(d);
      changed = true;
    } else if (!(*it == d)) {
      *it = d;
      changed = true;
    }
    if (changed) up->RecomputeLocked(Now());
  }
  if (changed) Emit(up, 0, d.Host, "rules-changed", "", d.Owner);
  return {};
}

void Registry::Withdraw(const std::string& host, std::string_view source, std::string_view owner) {
  Upstream* up = Lookup(host);
  if (up == nullptr) return;
  bool removed = false;
  {
    std::unique_lock lk(up->mu);
    removed = std::erase_if(up->declarations, [&](const Declaration& x) {
                return x.Source == source && x.Owner == owner;
              }) > 0;
    if (removed) up->RecomputeLocked(Now());
  }
  if (removed) Emit(up, 0, host, "rules-changed", "", std::string(owner));
}

Error Registry::SetOverride(const std::string& host, const Override& o) {
  if (host.empty()) return Error::New("ratelimit: override host is empty");
  if (Error err = ValidateRules(o.Rules)) return err;
  if (Error err = ValidateReserve(o.TradingReserve)) return err;
  Upstream* up = UpstreamFor(host, false).up;
  {
    std::unique_lock lk(up->mu);
    if (up->override_ && up->override_->Rules == o.Rules && up->override_->TradingReserve == o.TradingReserve) {
      return {};
    }
    up->override_ = o;
    up->RecomputeLocked(Now());
  }
  Emit(up, 0, host, "override-set", "", "");
  return {};
}

void Registry::ClearOverride(const std::string& host) {
  Upstream* up = Lookup(host);
  if (up == nullptr) return;
  {
    std::unique_lock lk(up->mu);
    if (!up->override_) return;
    up->override_.reset();
    up->RecomputeLocked(Now());
  }
  Emit(up, 0, host, "override-cleared", "", "");
}

std::pair<std::vector<EffectiveRule>, double> Registry::Effective(const std::string& host) const {
  Upstream* up = Lookup(host);
  if (up == nullptr) return {{}, internal::kDefaultReserve};
  std::shared_lock lk(up->mu);
  return {up->rules, up->reserve};
}

std::vector<UsageHeader> Registry::UsageHeaders(const std::string& host) const {
  Upstream* up = Lookup(host);
  if (up == nullptr) return {};
  std::shared_lock lk(up->mu);
  return up->usage_headers;
}

bool Registry::NeedsKey(const std::string& host) const {
  Upstream* up = Lookup(host);
  if (up == nullptr) return false;
  std::shared_lock lk(up->mu);
  return std::any_of(up->rules.begin(), up->rules.end(), [](const EffectiveRule& r) { return r.PerKey; });
}

void Registry::Pause(const std::string& host, std::chrono::nanoseconds d, const std::string& reason) {
  Upstream* up = UpstreamFor(host, false).up;
  const std::int64_t now = UnixMs(Now());
  up->pause_until.store(SatAdd(now, internal::DurMs(d)));
  Emit(up, now, host, "paused", "", reason);
}

void Registry::Resume(const std::string& host) {
  Upstream* up = Lookup(host);
  if (up == nullptr) return;
  up->pause_until.store(0);
  up->streak.store(0);
  Emit(up, 0, host, "resumed", "", "");
}

void Registry::SetHealth(const std::string& host, const std::string& health) {
  Upstream* up = Lookup(host);
  if (up == nullptr) return;
  std::string previous;
  {
    std::lock_guard lk(up->health_mu);
    previous = std::exchange(up->health, health);
  }
  if (previous != health) Emit(up, 0, host, "health", "", health);
}

void Registry::Maintain(clk::TimePoint now) {
  const std::int64_t cutoff = internal::SatAdd(UnixMs(now), -internal::kIdleBucketMs);
  for (Upstream* up : List()) {
    std::unique_lock lk(up->mu);
    for (auto it = up->buckets.begin(); it != up->buckets.end();) {
      std::erase_if(it->second, [&](const auto& e) {
        const internal::Bucket& b = *e.second;
        return (!b.credential.empty() || !b.key.empty()) && b.last_used.load() < cutoff;
      });
      it = it->second.empty() ? up->buckets.erase(it) : std::next(it);
    }
  }
}

// ---- process-wide state ----

struct State {
  Registry registry;
  std::shared_mutex inbound_mu;
  std::map<std::string, InboundFunc> inbound;
  std::shared_mutex history_mu;
  std::shared_ptr<HistoryProvider> history;
};

Registry& Default() { return global::SlotOf<State>().Get().registry; }

global::Installed<State> InstallState() { return global::Install<State>(); }

void RegisterInbound(const std::string& name, InboundFunc fn) {
  State& s = global::SlotOf<State>().Get();
  std::unique_lock lk(s.inbound_mu);
  if (fn) {
    s.inbound[name] = std::move(fn);
  } else {
    s.inbound.erase(name);
  }
}

std::vector<InboundStat> InboundSnapshot() {
  State& s = global::SlotOf<State>().Get();
  // The functions run after the lock is released, so one may register or
  // remove sources without dead-locking.
  std::vector<InboundFunc> fns;
  {
    std::shared_lock lk(s.inbound_mu);
    for (const auto& [name, fn] : s.inbound) fns.push_back(fn);
  }
  std::vector<InboundStat> out;
  for (const InboundFunc& fn : fns) {
    auto rows = fn();
    out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  std::stable_sort(out.begin(), out.end(), [](const InboundStat& a, const InboundStat& b) {
    return a.Source != b.Source ? a.Source < b.Source : a.Name < b.Name;
  });
  return out;
}

void SetHistory(std::shared_ptr<HistoryProvider> provider) {
  State& s = global::SlotOf<State>().Get();
  std::unique_lock lk(s.history_mu);
  s.history = std::move(provider);
}

std::shared_ptr<HistoryProvider> History() {
  State& s = global::SlotOf<State>().Get();
  std::shared_lock lk(s.history_mu);
  return s.history;
}

Error SleepContext(const context::Context& c, std::chrono::nanoseconds d) {
  const clk::Clock& clock = clk::Default();
  const clk::TimePoint now = clock.Now();
  const clk::TimePoint max = clk::TimePoint::max();
  const clk::TimePoint at = d.count() <= 0 ? now : (max - now < d ? max : now + d);
  if (concurrency::WaitUntil(c, at, clock)) return {};
  return c.Err();
}

}  // namespace ratelimit
