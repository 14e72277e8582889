// Declarations of settings and upgrades of stored rows.

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "conf/config.hpp"
#include "conf/defaults.hpp"
#include "conf/internal/registry.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "global/format.hpp"
#include "conf/internal/log.hpp"
#include "global/logging.hpp"
#include "global/validate.hpp"

namespace conf {

using global::Error;

namespace {

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Whether rows of `s` keep their values sealed.
bool Sealed(const Setting& s) { return s.Encrypted && internal::kEncryptableTypes.Has(s.Type); }

// A new row of an encrypted definition starts with the definition's value
// sealed with the row owner's key, so that no secret is ever stored in the
// clear, not even a generated one for a moment.
global::Error SealNewRow(Setting& row) {
  if (!Sealed(row)) return {};
  auto sealed = internal::SealValue(row.Key, row.Type, row.Value,
                                    internal::EncryptorFor(row.IsUserSpecific, static_cast<std::uint64_t>(row.UserID)),
                                    nullptr);
  if (!sealed.ok()) return sealed.error();
  row.Value = std::move(sealed).value();
  return {};
}

}  // namespace

void Config::EnsureSettings(const std::vector<Setting>& defs, UpgradeHook hook) {
  auto& st = internal::State();
  // Declarations run one at a time (two registrations at once must not both
  // insert a user's rows), but under a lock of their own: reads and writes
  // take the scope lock only for a lookup and never wait for this database
  // work.
  std::lock_guard declare_lock(st.declare_mu);
  // Rows come and go below; listings made meanwhile are not kept, and those
  // made before are dropped when the declaration is done, whichever way it
  // ends.
  DropListings();
  struct DropAtEnd {
    Config& c;
    ~DropAtEnd() { c.DropListings(); }
  } drop_at_end{*this};
  db::DB h = internal::Handle();
  std::optional<std::vector<std::int64_t>> users;

  // New rows go in together at the end (one multi-row insert instead of a
  // commit per row: a first start declares several hundred). A key met
  // again before then is looked up after the rows waiting are in, as each
  // one was before.
  std::vector<Setting> pending;
  std::set<std::string> pending_keys;
  auto insert_pending = [&] {
    if (pending.empty()) return;
    if (h.InsertMany(pending)) {
      // One refused row refuses the statement: each on its own, so that the
      // others still go in and the refused one is named.
      for (auto& row : pending) {
        if (auto err = h.Insert(row)) {
          if (row.IsUserSpecific) {
            Log().Errorf("Failed to insert setting %s for user %d: %v", row.Key, row.UserID, err);
          } else {
            Log().Errorf("Failed to insert setting %s: %v", row.Key, err);
          }
        }
      }
    }
    pending.clear();
    pending_keys.clear();
  };
  auto add_pending = [&](Setting row) {
    if (Error err = SealNewRow(row)) {
      if (row.IsUserSpecific) {
        Log().Errorf("Failed to insert setting %s for user %d: %v", row.Key, row.UserID, err);
      } else {
        Log().Errorf("Failed to insert setting %s: %v", row.Key, err);
      }
      return;
    }
    pending_keys.insert(row.Key);
    pending.push_back(std::move(row));
  };

  for (const auto& def : defs) {
    Setting s = def;
    auto failures = global::Validator::Shared().Struct(s);
    if (!failures.empty()) {
      Log().Fatalf("Invalid setting definition for key %s: %v", def.Key, global::FailuresError(failures));
      continue;
    }
    if (s.Encrypted && !internal::kEncryptableTypes.Has(s.Type)) {
      Log().Warnf("Setting %s has Encrypted=true but type is %s. Encrypted flag only supports %s", def.Key, s.Type,
                  JoinNames(internal::kEncryptableTypes.Names()));
    }
    s.ID = 0;
    s.AppID = app_id_;
    s.Key = FullKey(def.Key);
    {
      std::unique_lock scope_lock(st.scope_mu);
      internal::RegisterScope(s.Key, s.IsUserSpecific, s.Type, s.Encrypted);
    }
    internal::NoteDeclared(s.Key);
    if (pending_keys.contains(s.Key)) insert_pending();

    auto existing = s.IsUserSpecific ? h.First<Setting>(internal::kWhereUserRow, {s.Key, s.UserID, true})
                                     : h.First<Setting>(internal::kWhereGlobalRow, {s.Key, false});
    if (existing.ok()) {
      existing->AfterFind();
      HandleSettingUpgrade(*existing, s, hook);
      continue;
    }
    if (!existing.error().Is(global::errs::kNotFound)) {
      // Only a missing row means "create": a failing lookup must not add a
      // second row next to one that may exist.
      Log().Errorf("Failed to look up setting %s: %v", s.Key, existing.error());
      continue;
    }

    if (s.IsUserSpecific && s.UserID == 0) {
      // The users are read once per call, and the rows of the key with one
      // query: a registration re-declares the whole core catalogue.
      if (!users) {
        auto rows = h.Query("SELECT id FROM users ORDER BY id");
        if (!rows.ok()) {
          Log().Errorf("Failed to fetch users: %v", rows.error());
          insert_pending();
          return;
        }
        users.emplace();
        for (const auto& u : rows->rows) users->push_back(u.at(0).Int());
      }
      auto existing_rows = h.Find<Setting>("\"key\" = ?", {s.Key}, {.order = "id"});
      if (!existing_rows.ok()) {
        Log().Errorf("Failed to look up setting %s: %v", s.Key, existing_rows.error());
        continue;
      }
      std::unordered_map<std::int64_t, Setting> first_row;  // lowest ID per user
      for (auto& r : *existing_rows) first_row.try_emplace(r.UserID, std::move(r));
      for (std::int64_t uid : *users) {
        Setting per_user = s;
        per_user.UserID = uid;
        if (auto it = first_row.find(uid); it != first_row.end()) {
          it->second.AfterFind();
          HandleSettingUpgrade(it->second, per_user, hook);
          continue;
        }
        add_pending(std::move(per_user));
      }
      continue;
    }
    add_pending(std::move(s));
  }
  insert_pending();
}

void FollowDefaults(Config& store, const std::vector<Setting>& defs, const std::vector<std::string_view>& keys) {
  bool changed = false;
  {
    std::lock_guard declare_lock(internal::State().declare_mu);
    db::DB h = internal::Handle();
    for (const auto& def : defs) {
      if (Sealed(def) || std::find(keys.begin(), keys.end(), def.Key) == keys.end()) continue;
      const std::string full = store.FullKey(def.Key);
      auto rows = h.Find<Setting>("\"key\" = ?", {full}, {.order = "id"});
      if (!rows.ok()) {
        Log().Errorf("Failed to look up setting %s: %v", full, rows.error());
        continue;
      }
      for (auto& row : *rows) {
        row.AfterFind();
        if (row.Type != def.Type || row.Value != row.DefaultValue || row.DefaultValue == def.DefaultValue) continue;
        const json::Value was = row.Value;
        row.Value = def.DefaultValue;
        row.DefaultValue = def.DefaultValue;
        if (auto err = h.Save(row)) {
          Log().Errorf("Failed to update setting %s to its new default: %v", full, err);
          continue;
        }
        changed = true;
        Log().Infof("Setting %s was never changed: it follows its new default %s (was %s)", full,
                    def.DefaultValue.dump(), was.dump());
      }
    }
  }
  // Rarely anything (a build of another edition): the store's caches start afresh.
  if (changed) store.ClearCache();
}

void Config::HandleSettingUpgrade(const Setting& stored, const Setting& def, const UpgradeHook& hook) {
  if (stored.Version >= def.Version) return;
  Setting candidate = def;
  candidate.ID = 0;
  candidate.UserID = stored.UserID;
  if (stored.Type == def.Type) candidate.Value = stored.Value;
  if (hook) {
    if (auto replaced = hook(stored, candidate)) {
      candidate = std::move(*replaced);
      candidate.ID = 0;
      candidate.UserID = stored.UserID;
    }
  }
  // The candidate's value is sealed already only when it is the stored value
  // of a row that was sealed; any other value (a clear value kept from a row
  // whose setting was not encrypted before, the definition's or the hook's)
  // is sealed now, before the old row goes.
  bool kept_sealed = Sealed(stored) && stored.Type == candidate.Type && candidate.Value == stored.Value;
  if (!kept_sealed) {
    if (auto err = SealNewRow(candidate)) {
      Log().Errorf("Failed to create new setting %s: %v", stored.Key, err);
      return;
    }
  }

  // Delete and insert commit together: a refused insert rolls the delete
  // back, so the setting never loses its row and value.
  db::DB h = internal::Handle();
  bool deleted = false;
  Error err = h.Transaction([&](const db::DB& tx) -> Error {
    deleted = false;
    if (auto n = tx.Delete(stored, {.hard = true}); !n.ok()) return n.error();
    deleted = true;
    return tx.Insert(candidate);
  });
  if (err) {
    if (deleted) {
      Log().Errorf("Failed to create new setting %s: %v", stored.Key, err);
    } else {
      Log().Errorf("Failed to delete old setting %s: %v", stored.Key, err);
    }
    return;
  }
  DropCached(static_cast<std::uint64_t>(stored.UserID), stored.Key);
  DropCached(0, stored.Key);
  Log().Infof("Successfully upgraded setting %s from version %d to %d", stored.Key, stored.Version, def.Version);
}

void Init() {
  db::EnsureTable<Setting>();
  auto& st = internal::State();
  if (!st.subscribed.exchange(true)) {
    events::Default().Subscribe<events::UserRegistered>([](const events::UserRegistered&) { SetupSettings(); });
  }
}

}  // namespace conf
