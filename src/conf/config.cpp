#include "conf/config.hpp"

#include <cmath>
#include <mutex>

#include "conf/internal/registry.hpp"
#include "conf/validation.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "events/bus.hpp"
#include "global/format.hpp"
#include "conf/internal/log.hpp"
#include "global/logging.hpp"
#include "global/mask.hpp"
#include "global/text_hash.hpp"

namespace conf {

using global::Error;
using global::Errorf;

const Error kInvalidValue = Error::New("invalid setting value");

namespace internal {

Registry& State() { return global::SlotOf<Registry>().Get(); }

void SettingsChanged() { State().settings_version.fetch_add(1, std::memory_order_acq_rel); }

void NoteUndeclaredRead(const std::string& full_key) {
  auto& st = State();
  {
    std::shared_lock lock(st.undeclared_mu);
    if (st.read_undeclared.contains(full_key) || st.read_undeclared.size() >= Registry::kMaxUndeclaredReads) return;
  }
  std::unique_lock lock(st.undeclared_mu);
  if (st.read_undeclared.size() < Registry::kMaxUndeclaredReads) st.read_undeclared.insert(full_key);
}

void NoteDeclared(const std::string& full_key) {
  auto& st = State();
  {
    std::shared_lock lock(st.undeclared_mu);
    if (!st.read_undeclared.contains(full_key)) return;
  }
  {
    std::unique_lock lock(st.undeclared_mu);
    if (st.read_undeclared.erase(full_key) == 0) return;
    st.read_before_declared.push_back(full_key);
  }
  Log().Warnf("Setting %s was read before it was declared: that read answered the default, not the saved value",
              full_key);
}

Scope ResolveUserScope(std::string_view full_key, std::uint64_t user_id) {
  auto& st = State();
  std::shared_lock lock(st.scope_mu);
  auto it = st.scopes.find(full_key);
  if (it == st.scopes.end()) return Scope::kNone;
  const auto& s = it->second;
  if (s.user && s.global) return user_id != 0 ? Scope::kUser : Scope::kGlobal;
  if (s.user) return Scope::kUser;
  if (s.global) return Scope::kGlobal;
  return Scope::kNone;
}

void RegisterScope(const std::string& full_key, bool per_user, const std::string& type, bool encrypted) {
  auto& s = State().scopes[full_key];
  if (encrypted) s.encrypted = true;
  if (per_user) {
    if (s.global && !s.global_type.empty() && s.global_type != type) {
      Log().Fatalf("Setting %s registered as global (%s) and user-specific (%s) with different types", full_key,
                   s.global_type, type);
      return;
    }
    s.user = true;
    s.user_type = type;
  } else {
    if (s.user && !s.user_type.empty() && s.user_type != type) {
      Log().Fatalf("Setting %s registered as user-specific (%s) and global (%s) with different types", full_key,
                   s.user_type, type);
      return;
    }
    s.global = true;
    s.global_type = type;
  }
}

enc::EncryptorPtr EncryptorFor(bool per_user, std::uint64_t user_id) {
  EncryptorSource src;
  {
    std::shared_lock lock(State().enc_mu);
    src = State().encryptors;
  }
  if (per_user) return src.ForUser ? src.ForUser(user_id) : enc::ForUser(user_id);
  return src.ForSystem ? src.ForSystem() : enc::ForSystem();
}

db::DB Handle() { return db::MainDB(); }

global::Result<json::Value> SealValue(const std::string& full_key, std::string_view type, const json::Value& value,
                                      const enc::EncryptorPtr& e, const json::Value* prior) {
  auto seal = [&e](const std::string& plain) {
    return e ? e->Encrypt(plain) : global::Result<std::string>(Error::New("no encryptor available"));
  };
  auto non_empty = [](const json::Value& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); };
  if (type == kTypeKeyVal && value.is_object() && !value.empty()) {
    json::Value out = json::Value::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      const json::Value& entry = it.value();
      if (!non_empty(entry)) {
        out[it.key()] = entry;
        continue;
      }
      if (prior != nullptr && global::IsMaskedString(entry.get_ref<const std::string&>()) && prior->is_object() &&
          prior->contains(it.key())) {
        out[it.key()] = prior->at(it.key());
        continue;
      }
      auto sealed = seal(entry.get_ref<const std::string&>());
      if (!sealed.ok()) {
        return Errorf("failed to encrypt setting value %s[%s]: %w", full_key, it.key(), sealed.error());
      }
      out[it.key()] = *sealed;
    }
    return out;
  }
  if (type == kTypeString && non_empty(value)) {
    auto sealed = seal(value.get_ref<const std::string&>());
    if (!sealed.ok()) return Errorf("failed to encrypt setting value: %w", sealed.error());
    return json::Value(*sealed);
  }
  return value;
}

std::vector<Config*> AllStores() {
  std::vector<Config*> out;
  std::shared_lock lock(State().store_mu);
  for (auto& [id, c] : State().stores) out.push_back(c.get());
  return out;
}

}  // namespace internal

namespace {

using internal::Scope;

bool IsNonEmptyText(const json::Value& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

global::Result<Setting> FetchRow(const db::DB& h, Scope scope, const std::string& full_key, std::uint64_t user_id) {
  auto row = scope == Scope::kUser ? h.First<Setting>(internal::kWhereUserRow, {full_key, user_id, true})
                                   : h.First<Setting>(internal::kWhereGlobalRow, {full_key, false});
  if (row.ok()) row->AfterFind();
  return row;
}

// Opens a sealed value; the entry key names the failing keyval entry.
global::Result<json::Value> OpenValue(const Setting& row, const enc::EncryptorPtr& e, std::string* bad_entry) {
  if (row.Type == kTypeKeyVal && row.Value.is_object() && !row.Value.empty()) {
    json::Value out = json::Value::object();
    for (auto it = row.Value.begin(); it != row.Value.end(); ++it) {
      if (!IsNonEmptyText(it.value())) {
        out[it.key()] = it.value();
        continue;
      }
      if (!e) {
        *bad_entry = it.key();
        return Error::New("no encryptor available");
      }
      auto plain = e->Decrypt(it.value().get_ref<const std::string&>());
      if (!plain.ok()) {
        *bad_entry = it.key();
        return plain.error();
      }
      out[it.key()] = *plain;
    }
    return out;
  }
  if (row.Type == kTypeString && IsNonEmptyText(row.Value)) {
    if (!e) return Error::New("no encryptor available");
    auto plain = e->Decrypt(row.Value.get_ref<const std::string&>());
    if (!plain.ok()) return plain.error();
    return json::Value(*plain);
  }
  return row.Value;
}

// The number of a value of any numeric kind, converted toward zero.
std::optional<std::int64_t> AsInt(const json::Value& v) {
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> AsStrings(const json::Value& v) {
  if (!v.is_array() || v.empty()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
  return out;
}

std::optional<global::Time> AsTime(const json::Value& v) {
  if (!IsNonEmptyText(v)) return std::nullopt;
  auto t = global::ParseRFC3339(v.get_ref<const std::string&>());
  if (!t.ok()) return std::nullopt;
  return *t;
}

}  // namespace

std::string Config::FullKey(std::string_view key) const {
  std::string out;
  out.reserve(app_id_.size() + 1 + key.size());
  out.append(app_id_).append(".").append(key);
  return out;
}

// ---- reads ----

std::size_t Config::CacheHash::operator()(CachedAt k) const {
  return global::HashText(k.full_key) ^ (std::hash<std::uint64_t>{}(k.owner) * 0x9e3779b97f4a7c15ULL);
}

namespace {

// The full key of a read, made in a buffer of the reading thread, so a
// cached read allocates nothing. Only the cached path reads it: a miss
// copies it before it calls anything that could read a setting again.
std::string_view ReadKey(const std::string& app_id, std::string_view key) {
  thread_local std::string text;
  text.assign(app_id).append(".").append(key);
  return text;
}

}  // namespace

template <class Take>
auto Config::Read(std::uint64_t user_id, std::string_view full_key, Take take) const {
  // A read as user 0 reaches owner 0 whatever the key's scope, and an entry
  // exists only for a key whose scope was resolved before (scopes are never
  // dropped), so a hit needs no scope lookup: one shared lock instead of two
  // on the hottest path, where concurrent readers contend for the lock words.
  if (user_id == 0) {
    std::shared_lock lock(cache_lock_);
    if (auto it = cache_.find(CachedAt{0, full_key}); it != cache_.end()) return take(&it->second);
  }
  Scope scope = internal::ResolveUserScope(full_key, user_id);
  if (scope == Scope::kNone) {
    internal::NoteUndeclaredRead(std::string(full_key));
    return take(nullptr);
  }
  std::uint64_t owner = scope == Scope::kUser ? user_id : 0;
  std::uint64_t generation = 0;
  {
    std::shared_lock lock(cache_lock_);
    if (auto it = cache_.find(CachedAt{owner, full_key}); it != cache_.end()) return take(&it->second);
    generation = generation_;
  }
  // From here on the key is the read's own: what follows may read settings.
  const std::string key(full_key);
  auto row = FetchRow(internal::Handle(), scope, key, user_id);
  if (!row.ok()) {
    if (!row.error().Is(global::errs::kNotFound)) {
      Log().Errorf("Failed to get setting %s: %v", key, row.error());
    }
    return take(nullptr);
  }
  json::Value value = row->Value;
  if (row->Encrypted) {
    std::string bad_entry;
    auto opened = OpenValue(*row, internal::EncryptorFor(scope == Scope::kUser, owner), &bad_entry);
    if (!opened.ok()) {
      if (row->Type == kTypeKeyVal) {
        Log().Errorf("Failed to decrypt keyval setting %s[%s]: %v", key, bad_entry, opened.error());
      } else {
        Log().Errorf("Failed to decrypt setting %s: %v", key, opened.error());
      }
      return take(nullptr);
    }
    value = std::move(opened).value();
  }
  {
    // A write or drop since the lookup may have made this row stale; then
    // the value is served but not kept.
    std::unique_lock lock(cache_lock_);
    if (generation == generation_) cache_.insert_or_assign(CacheKey{owner, key}, value);
  }
  return take(&value);
}

Config::Found Config::GetValueCached(std::uint64_t user_id, std::string_view full_key) const {
  return Read(user_id, full_key, [](const json::Value* v) {
    return v != nullptr ? Found{*v, true} : Found{};
  });
}

std::string Config::GetString(std::uint64_t user_id, std::string_view key, std::string_view def) const {
  return Read(user_id, ReadKey(app_id_, key), [def](const json::Value* v) {
    if (v != nullptr && IsNonEmptyText(*v)) return v->get<std::string>();
    return std::string(def);
  });
}

std::vector<std::string> Config::GetStrings(std::uint64_t user_id, std::string_view key,
                                            std::vector<std::string> def) const {
  auto got = Read(user_id, ReadKey(app_id_, key), [](const json::Value* v) {
    return v != nullptr ? AsStrings(*v) : std::nullopt;
  });
  return got ? std::move(*got) : std::move(def);
}

std::int64_t Config::GetInt(std::uint64_t user_id, std::string_view key, std::int64_t def) const {
  return Read(user_id, ReadKey(app_id_, key), [def](const json::Value* v) {
    std::optional<std::int64_t> n = v != nullptr ? AsInt(*v) : std::nullopt;
    return n.value_or(def);
  });
}

bool Config::GetBool(std::uint64_t user_id, std::string_view key, bool def) const {
  return Read(user_id, ReadKey(app_id_, key), [def](const json::Value* v) {
    return v != nullptr && v->is_boolean() ? v->get<bool>() : def;
  });
}

json::Value Config::GetKeyVal(std::uint64_t user_id, std::string_view key, json::Value def) const {
  auto f = GetValueCached(user_id, FullKey(key));
  if (f.found && f.value.is_object()) return std::move(f.value);
  return def;
}

global::Time Config::GetTime(std::uint64_t user_id, std::string_view key, global::Time def) const {
  return Read(user_id, ReadKey(app_id_, key), [&def](const json::Value* v) {
    std::optional<global::Time> t = v != nullptr ? AsTime(*v) : std::nullopt;
    return t.value_or(def);
  });
}

std::string Config::MustFail(std::string_view key) const {
  Log().Fatalf("Missing required config key: %s", key);
  return {};
}

std::string Config::MustString(std::uint64_t user_id, std::string_view key) const {
  auto f = GetValueCached(user_id, FullKey(key));
  if (!f.found || !f.value.is_string()) return MustFail(key);
  return f.value.get<std::string>();
}

std::vector<std::string> Config::MustStrings(std::uint64_t user_id, std::string_view key) const {
  auto f = GetValueCached(user_id, FullKey(key));
  std::optional<std::vector<std::string>> v;
  if (f.found) v = AsStrings(f.value);
  if (!v) {
    MustFail(key);
    return {};
  }
  return std::move(*v);
}

std::int64_t Config::MustInt(std::uint64_t user_id, std::string_view key) const {
  auto f = GetValueCached(user_id, FullKey(key));
  if (!f.found) {
    MustFail(key);
    return 0;
  }
  auto v = AsInt(f.value);
  if (!v) {
    Log().Fatalf("Missing value for config key: %s", key);
    return 0;
  }
  return *v;
}

bool Config::MustBool(std::uint64_t user_id, std::string_view key) const {
  auto f = GetValueCached(user_id, FullKey(key));
  if (!f.found || !f.value.is_boolean()) {
    MustFail(key);
    return false;
  }
  return f.value.get<bool>();
}

json::Value Config::MustKeyVal(std::uint64_t user_id, std::string_view key) const {
  auto f = GetValueCached(user_id, FullKey(key));
  if (!f.found || !f.value.is_object()) {
    MustFail(key);
    return json::Value::object();
  }
  return std::move(f.value);
}

global::Time Config::MustTime(std::uint64_t user_id, std::string_view key) const {
  auto f = GetValueCached(user_id, FullKey(key));
  if (!f.found) {
    MustFail(key);
    return {};
  }
  auto t = AsTime(f.value);
  if (!t) {
    Log().Fatalf("Missing or invalid time value for config key: %s", key);
    return {};
  }
  return *t;
}

// ---- writes ----

Error Config::SetValue(std::uint64_t user_id, const std::string& full_key, json::Value value, std::string_view type) {
  Scope scope = internal::ResolveUserScope(full_key, user_id);
  if (scope == Scope::kNone) return Errorf("unknown setting: %s", full_key);
  db::DB h = internal::Handle();
  auto row = FetchRow(h, scope, full_key, user_id);
  if (!row.ok()) {
    if (row.error().Is(global::errs::kNotFound)) {
      if (scope == Scope::kGlobal) return Errorf("global setting %s not found", full_key);
      return Errorf("user specific setting %s not found for user %d", full_key, user_id);
    }
    return Errorf("database error while fetching setting %s: %w", full_key, row.error());
  }
  if (row->Type != type) return Errorf("type mismatch for setting %s: expected %s, got %s", full_key, row->Type, type);

  // A secret sent back as the mask keeps the stored secret.
  bool secret = row->Encrypted || row->Confidential;
  if (secret && value.is_string() && global::IsMaskedString(value.get_ref<const std::string&>())) return {};

  if (auto err = ValidateValue(row->Type, value, row->ValidationRules)) {
    return Errorf("%w for %q: %v", kInvalidValue, full_key, err);
  }

  std::uint64_t owner = scope == Scope::kUser ? user_id : 0;
  json::Value stored = value;
  if (row->Encrypted && internal::kEncryptableTypes.Has(row->Type)) {
    auto sealed = internal::SealValue(full_key, row->Type, value,
                                      internal::EncryptorFor(scope == Scope::kUser, owner), &row->Value);
    if (!sealed.ok()) return sealed.error();
    stored = std::move(sealed).value();
  }

  auto updated = h.Exec("UPDATE settings SET \"value\" = ? WHERE id = ?", {json::Dump(stored), row->ID});
  if (!updated.ok()) return Errorf("failed to update setting: %w", updated.error());

  // The entry is dropped rather than set to this value: two writers of one
  // key can finish their row updates and their cache updates in opposite
  // orders, and a reader may be about to cache the row it fetched before
  // this update. The next read takes the value from the row, so the cache
  // never disagrees with the table.
  DropCached(owner, full_key);
  events::Default().Publish(events::SettingChanged{.Key = full_key, .User = {.ID = user_id, .Email = ""}});
  return {};
}

Error Config::SetString(std::uint64_t user_id, std::string_view key, std::string value) {
  return SetValue(user_id, FullKey(key), json::Value(std::move(value)), kTypeString);
}

Error Config::SetStrings(std::uint64_t user_id, std::string_view key, std::vector<std::string> value) {
  return SetValue(user_id, FullKey(key), json::Value(std::move(value)), kTypeStrings);
}

Error Config::SetInt(std::uint64_t user_id, std::string_view key, std::int64_t value) {
  return SetValue(user_id, FullKey(key), json::Value(value), kTypeInt);
}

Error Config::SetBool(std::uint64_t user_id, std::string_view key, bool value) {
  return SetValue(user_id, FullKey(key), json::Value(value), kTypeBool);
}

Error Config::SetKeyVal(std::uint64_t user_id, std::string_view key, json::Value value) {
  return SetValue(user_id, FullKey(key), std::move(value), kTypeKeyVal);
}

Error Config::SetTime(std::uint64_t user_id, std::string_view key, const global::Time& value) {
  return SetValue(user_id, FullKey(key), json::Value(value.String()), kTypeTime);
}

// ---- listing, deletion, scopes ----

std::vector<Setting> Config::GetAll(std::uint64_t user_id) const { return *Listing(user_id); }

std::shared_ptr<const std::vector<Setting>> Config::Listing(std::uint64_t user_id) const {
  auto entry = CachedListingOf(user_id);
  return {entry, &entry->rows};
}

std::shared_ptr<const std::string> Config::UserSettingsJSON(std::uint64_t user_id) const {
  auto entry = CachedListingOf(user_id);
  return {entry, &entry->user_json};
}

std::shared_ptr<const Config::CachedListing> Config::CachedListingOf(std::uint64_t user_id) const {
  std::uint64_t generation = 0;
  {
    std::shared_lock lock(cache_lock_);
    if (auto it = listings_.find(user_id); it != listings_.end()) return it->second;
    generation = generation_;
  }
  auto rows = internal::Handle().Find<Setting>(
      "app_id = ? AND confidential = ? AND ((is_user_specific = ? AND user_id = ?) OR is_user_specific = ?)",
      {app_id_, false, true, user_id, false});
  if (!rows.ok()) {
    Log().Errorf("Failed to get all settings: %v", rows.error());
    return std::make_shared<const CachedListing>();
  }
  for (auto& s : *rows) {
    s.AfterFind();
    if (!s.Encrypted || !internal::kEncryptableTypes.Has(s.Type)) continue;
    if (s.Type == kTypeKeyVal) {
      json::Value blank = json::Value::object();
      bool has = false;
      if (s.Value.is_object()) {
        for (auto it = s.Value.begin(); it != s.Value.end(); ++it) {
          has = has || IsNonEmptyText(it.value());
          blank[it.key()] = "";
        }
      }
      s.Value = std::move(blank);
      s.HasEncryptedValue = has;
    } else {
      s.HasEncryptedValue = IsNonEmptyText(s.Value);
      s.Value = "";
    }
  }
  auto built = std::make_shared<CachedListing>();
  built->rows = std::move(rows).value();
  // The profile writes these entries on every page load; written once here,
  // it appends the text.
  for (const auto& s : built->rows) {
    if (!s.IsUserSpecific && !s.IncludeInUserSettings) continue;
    if (!built->user_json.empty()) built->user_json += ',';
    rec::AppendJSON(built->user_json, s);
  }
  std::shared_ptr<const CachedListing> listing = std::move(built);
  {
    // As with single values: a write since the query may have made the
    // rows stale; then they are served but not kept.
    std::unique_lock lock(cache_lock_);
    if (generation == generation_) {
      // Users are few; when more sign in than the bound, start afresh
      // rather than keep books on who listed last.
      if (listings_.size() >= kMaxListings && !listings_.contains(user_id)) listings_.clear();
      listings_[user_id] = listing;
    }
  }
  return listing;
}

void Config::DeleteSetting(std::string_view key) {
  std::string full = FullKey(key);
  auto n = internal::Handle().DeleteWhere<Setting>("\"key\" = ?", {full}, {.hard = true});
  if (!n.ok()) {
    Log().Errorf("Failed to delete setting %s: %v", key, n.error());
    return;
  }
  std::unique_lock lock(cache_lock_);
  ++generation_;
  internal::SettingsChanged();
  listings_.clear();
  std::erase_if(cache_, [&full](const auto& entry) { return entry.first.full_key == full; });
}

bool Config::WriteTargetsGlobal(std::uint64_t user_id, std::string_view key, std::string_view scope) const {
  std::string full = FullKey(key);
  auto& st = internal::State();
  std::shared_lock lock(st.scope_mu);
  auto it = st.scopes.find(full);
  if (it == st.scopes.end()) return false;
  const auto& s = it->second;
  if (scope == "global") return s.global;
  if (s.user && s.global) return user_id == 0;
  return s.global;
}

bool Config::RequiresAdminWrite(std::string_view key) const {
  auto& st = internal::State();
  std::shared_lock lock(st.admin_mu);
  return st.admin_write.count(FullKey(key)) > 0;
}

void Config::DropCached(std::uint64_t owner, const std::string& full_key) {
  std::unique_lock lock(cache_lock_);
  cache_.erase(CacheKey{owner, full_key});
  // A global row is in every user's listing, a user's row in that user's.
  if (owner == 0) {
    listings_.clear();
  } else {
    listings_.erase(owner);
  }
  ++generation_;
  internal::SettingsChanged();
}

void Config::DropListing(std::uint64_t user_id) {
  std::unique_lock lock(cache_lock_);
  listings_.erase(user_id);
  ++generation_;
  internal::SettingsChanged();
}

void Config::DropListings() {
  std::unique_lock lock(cache_lock_);
  listings_.clear();
  ++generation_;
  internal::SettingsChanged();
}

void Config::ClearCache() {
  Cache empty;
  std::unique_lock lock(cache_lock_);
  cache_.swap(empty);
  listings_.clear();
  ++generation_;
  internal::SettingsChanged();
}

// ---- package operations ----

Config& Instance(std::string_view app_id) {
  // Fixed text that names the package itself: on the process logger, so not doubled.
  if (app_id.empty()) logging::Fatalf("conf: appID cannot be empty");
  auto& st = internal::State();
  const bool core = app_id == kCoreAppID;
  if (core) {
    if (Config* c = st.core_store.load(std::memory_order_acquire)) return *c;
  }
  {
    std::shared_lock lock(st.store_mu);
    if (auto it = st.stores.find(app_id); it != st.stores.end()) return *it->second;
  }
  std::unique_lock lock(st.store_mu);
  auto& slot = st.stores[std::string(app_id)];
  if (!slot) {
    slot = std::make_unique<Config>(std::string(app_id));
    internal::SettingsChanged();  // one more store in every user's settings
  }
  if (core) st.core_store.store(slot.get(), std::memory_order_release);
  return *slot;
}

std::vector<std::string> ReadsBeforeDeclaration() {
  auto& st = internal::State();
  std::shared_lock lock(st.undeclared_mu);
  return st.read_before_declared;
}

Config* Find(std::string_view app_id) {
  auto& st = internal::State();
  std::shared_lock lock(st.store_mu);
  auto it = st.stores.find(app_id);
  return it != st.stores.end() ? it->second.get() : nullptr;
}

bool IsEncrypted(std::string_view full_key) {
  auto& st = internal::State();
  std::shared_lock lock(st.scope_mu);
  auto it = st.scopes.find(std::string(full_key));
  return it != st.scopes.end() && it->second.encrypted;
}

void MarkAdminWrite(std::string_view app_id, std::string_view key) {
  auto& st = internal::State();
  std::unique_lock lock(st.admin_mu);
  st.admin_write.insert(std::string(app_id) + "." + std::string(key));
}

std::string GetString(std::uint64_t user_id, std::string_view key, std::string_view def) {
  return Instance(kCoreAppID).GetString(user_id, key, def);
}

std::int64_t GetInt(std::uint64_t user_id, std::string_view key, std::int64_t def) {
  return Instance(kCoreAppID).GetInt(user_id, key, def);
}

std::vector<Setting> GetAll(std::uint64_t user_id) {
  Config& core = Instance(kCoreAppID);
  // Stores are never removed, so the list stays valid after the lock is
  // released; the queries run without it.
  std::vector<Setting> out = core.GetAll(user_id);
  for (Config* c : internal::AllStores()) {
    if (c == &core) continue;
    auto more = c->GetAll(user_id);
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return out;
}

std::vector<Setting> GetAllUserSettings(std::uint64_t user_id) {
  // From the stores' listings, copying only the entries handed out: the
  // profile asks for this on every page load.
  Config& core = Instance(kCoreAppID);
  std::vector<Setting> out;
  auto take = [&](const Config& c) {
    // The listing is held here: a range over `*c.Listing(...)` would keep
    // only the vector's reference, and a concurrent rebuild could free it.
    const auto listing = c.Listing(user_id);
    for (const auto& s : *listing) {
      if (s.IsUserSpecific || s.IncludeInUserSettings) out.push_back(s);
    }
  };
  take(core);
  for (Config* c : internal::AllStores()) {
    if (c != &core) take(*c);
  }
  return out;
}

namespace {

// The settings array of `user_id` built from the stores' texts: the same
// stores in the same order as GetAllUserSettings. The texts are held until
// written: a write may drop a listing meanwhile.
std::string BuildUserSettingsJSON(std::uint64_t user_id) {
  Config& core = Instance(kCoreAppID);
  std::vector<std::shared_ptr<const std::string>> texts;
  std::size_t bytes = 2;
  auto take = [&](const Config& c) {
    auto text = c.UserSettingsJSON(user_id);
    if (text->empty()) return;
    bytes += text->size() + 1;
    texts.push_back(std::move(text));
  };
  take(core);
  for (Config* c : internal::AllStores()) {
    if (c != &core) take(*c);
  }
  std::string out;
  out.reserve(bytes);
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ',';
    out += *texts[i];
  }
  out += ']';
  return out;
}

}  // namespace

std::shared_ptr<const std::string> UserSettingsJSON(std::uint64_t user_id) {
  auto& st = internal::State();
  // Taken before the stores are read: a change while they are read moves
  // the version past it, and the text is built again on the next call.
  std::uint64_t version = st.settings_version.load(std::memory_order_acquire);
  {
    std::shared_lock lock(st.user_text_mu);
    if (auto it = st.user_texts.find(user_id); it != st.user_texts.end() && it->second.version == version) {
      return it->second.text;
    }
  }
  // The core store may be made by the build itself; made first, it does
  // not move the version under the text built now.
  Instance(kCoreAppID);
  version = st.settings_version.load(std::memory_order_acquire);
  auto text = std::make_shared<const std::string>(BuildUserSettingsJSON(user_id));
  std::unique_lock lock(st.user_text_mu);
  auto it = st.user_texts.find(user_id);
  if (it == st.user_texts.end()) {
    if (st.user_texts.size() >= Config::kMaxListings) st.user_texts.clear();
    st.user_texts[user_id] = {version, text};
  } else if (it->second.version < version) {
    it->second = {version, text};
  }
  return text;
}

void AppendUserSettingsJSON(std::string& out, std::uint64_t user_id) {
  const auto text = UserSettingsJSON(user_id);
  // Room for what the caller closes its document with.
  out.reserve(out.size() + text->size() + 64);
  out += *text;
}

void ForgetUserSettings(std::uint64_t user_id) {
  auto& st = internal::State();
  for (Config* c : internal::AllStores()) c->DropListing(user_id);
  std::unique_lock lock(st.user_text_mu);
  st.user_texts.erase(user_id);
}

global::Installed<internal::Registry> InstallState() {
  return global::Install<internal::Registry>();
}

void SetEncryptorSource(EncryptorSource source) {
  auto& st = internal::State();
  std::unique_lock lock(st.enc_mu);
  st.encryptors = std::move(source);
}

}  // namespace conf
