#include "conf/rotation.hpp"

#include "conf/config.hpp"
#include "conf/internal/registry.hpp"
#include "db/db.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"

namespace conf {

using global::Error;
using global::Errorf;

global::Result<Resealed> Reseal(const enc::EncryptorPtr& old_key, const enc::EncryptorPtr& new_key,
                                std::string_view sealed) {
  // The new key first: AES-GCM opens nothing sealed under another key, so a
  // value it opens was moved by a run that stopped halfway and must not be
  // taken for one it cannot read.
  if (new_key && new_key->Decrypt(sealed).ok()) {
    return Resealed{.outcome = ResealOutcome::kAlreadyNew, .value = std::string(sealed)};
  }
  if (!old_key) {
    return Resealed{.value = std::string(sealed), .why = Error::New("no encryptor available")};
  }
  auto plain = old_key->Decrypt(sealed);
  if (!plain.ok()) return Resealed{.value = std::string(sealed), .why = plain.error()};
  if (!new_key) return Error::New("no encryptor available");
  auto resealed = new_key->Encrypt(*plain);
  if (!resealed.ok()) return resealed.error();
  return Resealed{.outcome = ResealOutcome::kResealed, .value = std::move(*resealed)};
}

void ResealCounts::Add(ResealOutcome outcome) {
  switch (outcome) {
    case ResealOutcome::kAlreadyNew: ++already_new; break;
    case ResealOutcome::kResealed: ++resealed; break;
    case ResealOutcome::kUnreadable: ++unreadable; break;
  }
}

void LogRotationCounts(std::string_view part, const ResealCounts& counts) {
  const logging::Logger& rot = conf::RotationLog();
  rot.Infof("%s: re-encrypted %d value(s), skipped %d undecryptable", part, counts.resealed, counts.unreadable);
  if (counts.already_new > 0) {
    rot.Infof("%s: %d value(s) were already under the new secret and were kept", part, counts.already_new);
  }
  if (counts.unreadable > 0) {
    rot.Warnf("%s: %d value(s) open under neither the old nor the new secret and were left unchanged", part,
              counts.unreadable);
  }
}

namespace {

struct Pair {
  enc::EncryptorPtr old_key;
  enc::EncryptorPtr new_key;
};

Error UpdateSettingValue(const db::DB& tx, std::int64_t id, const json::Value& value) {
  auto n = tx.Exec("UPDATE settings SET \"value\" = ? WHERE id = ?", {json::Dump(value), id});
  if (!n.ok()) return Errorf("failed to store rotated settings[%d]: %w", id, n.error());
  return {};
}

Error RotateStringSetting(const db::DB& tx, const Setting& row, const Pair& keys, ResealCounts& counts) {
  if (!row.Value.is_string() || row.Value.get_ref<const std::string&>().empty()) return {};
  auto r = Reseal(keys.old_key, keys.new_key, row.Value.get_ref<const std::string&>());
  if (!r.ok()) return Errorf("failed to encrypt settings[%d]: %w", row.ID, r.error());
  counts.Add(r->outcome);
  if (r->outcome == ResealOutcome::kUnreadable) {
    conf::RotationLog().Warnf("conf: skipping settings[%d]: %v", row.ID, r->why);
  }
  if (r->outcome != ResealOutcome::kResealed) return {};
  return UpdateSettingValue(tx, row.ID, json::Value(r->value));
}

Error RotateKeyValSetting(const db::DB& tx, const Setting& row, const Pair& keys, ResealCounts& counts) {
  if (!row.Value.is_object() || row.Value.empty()) return {};
  json::Value value = row.Value;
  bool changed = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it.value().is_string() || it.value().get_ref<const std::string&>().empty()) continue;
    auto r = Reseal(keys.old_key, keys.new_key, it.value().get_ref<const std::string&>());
    if (!r.ok()) return Errorf("failed to encrypt settings[%d][%s]: %w", row.ID, it.key(), r.error());
    counts.Add(r->outcome);
    if (r->outcome == ResealOutcome::kUnreadable) {
      conf::RotationLog().Warnf("conf: skipping settings[%d][%s]: %v", row.ID, it.key(), r->why);
    }
    if (r->outcome != ResealOutcome::kResealed) continue;
    it.value() = std::move(r->value);
    changed = true;
  }
  if (!changed) return {};
  return UpdateSettingValue(tx, row.ID, value);
}

Error RotateEncryptedSettings(const db::DB& tx, const enc::Rotation& rotation, ResealCounts& counts) {
  auto rows = tx.Find<Setting>("encrypted = ? AND \"type\" IN (?)",
                               {true, std::vector<std::string>{kTypeString, kTypeKeyVal}}, {.order = "id"});
  if (!rows.ok()) return Errorf("failed to load encrypted settings: %w", rows.error());
  for (const auto& row : *rows) {
    Pair keys;
    if (row.IsUserSpecific) {
      auto uid = static_cast<std::uint64_t>(row.UserID);
      keys = {rotation.OldForUser ? rotation.OldForUser(uid) : nullptr,
              rotation.NewForUser ? rotation.NewForUser(uid) : nullptr};
    } else {
      keys = {rotation.OldSystem, rotation.NewSystem};
    }
    Error err = row.Type == kTypeKeyVal ? RotateKeyValSetting(tx, row, keys, counts)
                                        : RotateStringSetting(tx, row, keys, counts);
    if (err) return err;
  }
  return {};
}

}  // namespace

Error RotateEncryption(const enc::Rotation& rotation) {
  ResealCounts counts;
  Error err = internal::Handle().Transaction([&](const db::DB& tx) {
    counts = {};
    return RotateEncryptedSettings(tx, rotation, counts);
  });
  if (err) return err;
  for (Config* c : internal::AllStores()) c->ClearCache();
  LogRotationCounts("conf", counts);
  return {};
}

}  // namespace conf
