#include "conf/rotation.hpp"

#include "conf/config.hpp"
#include "conf/internal/registry.hpp"
#include "db/db.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"

namespace conf {

using global::Error;
using global::Errorf;

namespace {

struct Counts {
  int rotated = 0;
  int skipped = 0;
};

struct Pair {
  enc::EncryptorPtr old_key;
  enc::EncryptorPtr new_key;
};

Error UpdateSettingValue(const db::DB& tx, std::int64_t id, const json::Value& value) {
  auto n = tx.Exec("UPDATE settings SET \"value\" = ? WHERE id = ?", {json::Dump(value), id});
  if (!n.ok()) return Errorf("failed to store rotated settings[%d]: %w", id, n.error());
  return {};
}

global::Result<std::string> Open(const enc::EncryptorPtr& e, const std::string& sealed) {
  if (!e) return Error::New("no encryptor available");
  return e->Decrypt(sealed);
}

global::Result<std::string> Seal(const enc::EncryptorPtr& e, const std::string& plain) {
  if (!e) return Error::New("no encryptor available");
  return e->Encrypt(plain);
}

Error RotateStringSetting(const db::DB& tx, const Setting& row, const Pair& keys, Counts& counts) {
  if (!row.Value.is_string() || row.Value.get_ref<const std::string&>().empty()) return {};
  auto plain = Open(keys.old_key, row.Value.get<std::string>());
  if (!plain.ok()) {
    logging::Warnf("[rotation] conf: skipping settings[%d]: %v", row.ID, plain.error());
    ++counts.skipped;
    return {};
  }
  auto sealed = Seal(keys.new_key, *plain);
  if (!sealed.ok()) return Errorf("failed to encrypt settings[%d]: %w", row.ID, sealed.error());
  if (auto err = UpdateSettingValue(tx, row.ID, json::Value(*sealed))) return err;
  ++counts.rotated;
  return {};
}

Error RotateKeyValSetting(const db::DB& tx, const Setting& row, const Pair& keys, Counts& counts) {
  if (!row.Value.is_object() || row.Value.empty()) return {};
  json::Value value = row.Value;
  int rotated = 0;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it.value().is_string() || it.value().get_ref<const std::string&>().empty()) continue;
    auto plain = Open(keys.old_key, it.value().get<std::string>());
    if (!plain.ok()) {
      logging::Warnf("[rotation] conf: skipping settings[%d][%s]: %v", row.ID, it.key(), plain.error());
      ++counts.skipped;
      continue;
    }
    auto sealed = Seal(keys.new_key, *plain);
    if (!sealed.ok()) return Errorf("failed to encrypt settings[%d][%s]: %w", row.ID, it.key(), sealed.error());
    it.value() = *sealed;
    ++rotated;
  }
  if (rotated == 0) return {};
  if (auto err = UpdateSettingValue(tx, row.ID, value)) return err;
  counts.rotated += rotated;
  return {};
}

Error RotateEncryptedSettings(const db::DB& tx, const enc::Rotation& rotation, Counts& counts) {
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
  Counts counts;
  Error err = internal::Handle().Transaction([&](const db::DB& tx) {
    counts = {};
    return RotateEncryptedSettings(tx, rotation, counts);
  });
  if (err) return err;
  for (Config* c : internal::AllStores()) c->ClearCache();
  logging::Infof("[rotation] conf: re-encrypted %d value(s), skipped %d undecryptable", counts.rotated,
                 counts.skipped);
  return {};
}

}  // namespace conf
