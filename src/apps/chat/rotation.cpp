// Re-sealing the chat store's secrets for a change of master secret. Runs
// in the rotation command (no Setup), so the app opens its store itself.
// Columns that name their user are re-sealed for that user (the local
// members' own channel keys among them); the server and channel columns for
// the first local user connected to the server whose key opens them. A
// value no key opens is left alone and counted.
#include <filesystem>

#include "apps/chat/chat.hpp"
#include "conf/rotation.hpp"
#include "db/store.hpp"
#include "files/files.hpp"
#include "global/format.hpp"

namespace chat {
namespace {

// The local users who may own a server's sealed values: the owner first,
// then every local identity that ever was a member, each once.
global::Result<std::vector<std::uint64_t>> Candidates(const db::DB& tx, const std::string& server_id) {
  std::vector<std::uint64_t> out;
  auto owner = tx.Query(
      "SELECT chat_identities.user_id FROM chat_identities JOIN chat_servers ON chat_servers.owner_pubkey = "
      "chat_identities.public_key WHERE chat_servers.id = ?",
      {server_id});
  if (!owner.ok()) return owner.error();
  for (const auto& r : owner->rows) out.push_back(static_cast<std::uint64_t>(r[0].Int()));
  auto members = tx.Query(
      "SELECT DISTINCT chat_identities.user_id FROM chat_identities JOIN chat_members ON chat_members.pubkey = "
      "chat_identities.public_key WHERE chat_members.server_id = ? ORDER BY chat_identities.user_id",
      {server_id});
  if (!members.ok()) return members.error();
  for (const auto& r : members->rows) {
    const auto uid = static_cast<std::uint64_t>(r[0].Int());
    if (std::find(out.begin(), out.end(), uid) == out.end()) out.push_back(uid);
  }
  return out;
}

struct Probe {
  conf::Resealed sealed;
  std::uint64_t user = 0;
};

// The first candidate under whose keys the value opens.
global::Result<std::optional<Probe>> ProbeCandidates(const enc::Rotation& r, const std::vector<std::uint64_t>& users,
                                                     const std::string& value) {
  for (std::uint64_t uid : users) {
    auto sealed = conf::Reseal(r.OldForUser(uid), r.NewForUser(uid), value);
    if (!sealed.ok()) return sealed.error();
    if (sealed->outcome != conf::ResealOutcome::kUnreadable) return std::optional<Probe>(Probe{*sealed, uid});
  }
  return std::optional<Probe>();
}

global::Error RotateScoped(const db::DB& tx, const enc::Rotation& r, const char* table, const char* owner,
                           const char* column, conf::ResealCounts& counts) {
  auto rows = tx.Query(global::Sprintf("SELECT CAST(id AS TEXT), %s, %s FROM %s ORDER BY id", owner, column, table));
  if (!rows.ok()) return global::Errorf("load %s: %w", table, rows.error());
  for (const auto& row : rows->rows) {
    if (row[2].IsNull() || row[2].Text().empty()) continue;
    const auto uid = static_cast<std::uint64_t>(row[1].Int());
    auto sealed = conf::Reseal(r.OldForUser(uid), r.NewForUser(uid), row[2].Text());
    if (!sealed.ok()) return sealed.error();
    counts.Add(sealed->outcome);
    if (sealed->outcome == conf::ResealOutcome::kUnreadable) {
      conf::RotationLog().Warnf("chat: skipping %s[%s][%s]: %v", table, column, row[0].Text(), sealed->why);
      continue;
    }
    if (sealed->outcome != conf::ResealOutcome::kResealed) continue;
    auto n = tx.Exec(global::Sprintf("UPDATE %s SET %s = ? WHERE CAST(id AS TEXT) = ?", table, column),
                     {sealed->value, row[0].Text()});
    if (!n.ok()) return global::Errorf("store %s[%s]: %w", table, row[0].Text(), n.error());
  }
  return {};
}

global::Error RotateServers(const db::DB& tx, const enc::Rotation& r, conf::ResealCounts& counts) {
  auto rows = tx.Query("SELECT id, system_bot_keys_enc, relay_creds_enc FROM chat_servers ORDER BY id");
  if (!rows.ok()) return global::Errorf("load chat_servers: %w", rows.error());
  for (const auto& row : rows->rows) {
    const std::string id = row[0].Text();
    auto users = Candidates(tx, id);
    if (!users.ok()) return users.error();
    const char* columns[] = {"system_bot_keys_enc", "relay_creds_enc"};
    for (int i = 0; i < 2; ++i) {
      if (row[i + 1].IsNull() || row[i + 1].Text().empty()) continue;
      auto probe = ProbeCandidates(r, *users, row[i + 1].Text());
      if (!probe.ok()) return probe.error();
      if (!*probe) {
        ++counts.unreadable;
        conf::RotationLog().Warnf("chat: skipping chat_servers.%s[%s]: no candidate user decrypts the value",
                                  columns[i], id);
        continue;
      }
      counts.Add((*probe)->sealed.outcome);
      if ((*probe)->sealed.outcome != conf::ResealOutcome::kResealed) continue;
      auto n = tx.Exec(global::Sprintf("UPDATE chat_servers SET %s = ? WHERE id = ?", columns[i]),
                       {(*probe)->sealed.value, id});
      if (!n.ok()) return global::Errorf("store chat_servers[%s]: %w", id, n.error());
    }
  }
  return {};
}

// The webhook secrets of outside bots, sealed for their server's owner.
global::Error RotateWebhookSecrets(const db::DB& tx, const enc::Rotation& r, conf::ResealCounts& counts) {
  auto rows = tx.Query(
      "SELECT id, server_id, webhook_secret FROM chat_members WHERE webhook_secret IS NOT NULL AND webhook_secret <> "
      "'' ORDER BY id");
  if (!rows.ok()) return global::Errorf("load chat_members: %w", rows.error());
  std::map<std::string, std::vector<std::uint64_t>> by_server;
  for (const auto& row : rows->rows) {
    const std::int64_t id = row[0].Int();
    const std::string server = row[1].Text();
    auto it = by_server.find(server);
    if (it == by_server.end()) {
      auto users = Candidates(tx, server);
      if (!users.ok()) return users.error();
      it = by_server.emplace(server, std::move(*users)).first;
    }
    auto probe = ProbeCandidates(r, it->second, row[2].Text());
    if (!probe.ok()) return probe.error();
    if (!*probe) {
      ++counts.unreadable;
      conf::RotationLog().Warnf("chat: skipping chat_members.webhook_secret[%d]: no candidate user decrypts the value",
                                id);
      continue;
    }
    counts.Add((*probe)->sealed.outcome);
    if ((*probe)->sealed.outcome != conf::ResealOutcome::kResealed) continue;
    auto n = tx.Exec("UPDATE chat_members SET webhook_secret = ? WHERE id = ?", {(*probe)->sealed.value, id});
    if (!n.ok()) return global::Errorf("store chat_members[%d]: %w", id, n.error());
  }
  return {};
}

global::Error RotateChannels(const db::DB& tx, const enc::Rotation& r, conf::ResealCounts& counts) {
  auto rows = tx.Query(
      "SELECT id, server_id, channel_key_enc, prev_channel_key_enc FROM chat_channels WHERE channel_key_enc IS NOT "
      "NULL AND channel_key_enc <> '' ORDER BY id");
  if (!rows.ok()) return global::Errorf("load chat_channels: %w", rows.error());
  std::map<std::string, std::vector<std::uint64_t>> by_server;
  for (const auto& row : rows->rows) {
    const std::string id = row[0].Text(), server = row[1].Text();
    auto it = by_server.find(server);
    if (it == by_server.end()) {
      auto users = Candidates(tx, server);
      if (!users.ok()) return users.error();
      it = by_server.emplace(server, std::move(*users)).first;
    }
    auto probe = ProbeCandidates(r, it->second, row[2].Text());
    if (!probe.ok()) return probe.error();
    if (!*probe) {
      ++counts.unreadable;
      conf::RotationLog().Warnf("chat: skipping chat_channels[channel_key_enc][%s]: no candidate user decrypts the value",
                                id);
      continue;
    }
    counts.Add((*probe)->sealed.outcome);
    std::string current = (*probe)->sealed.value, previous;
    bool write_previous = false;
    if (!row[3].IsNull() && !row[3].Text().empty()) {
      const std::uint64_t uid = (*probe)->user;
      auto prev = conf::Reseal(r.OldForUser(uid), r.NewForUser(uid), row[3].Text());
      if (!prev.ok()) return prev.error();
      counts.Add(prev->outcome);
      if (prev->outcome == conf::ResealOutcome::kUnreadable) {
        conf::RotationLog().Warnf("chat: skipping chat_channels[prev_channel_key_enc][%s]: %v", id, prev->why);
      } else if (prev->outcome == conf::ResealOutcome::kResealed) {
        previous = prev->value;
        write_previous = true;
      }
    }
    const bool write_current = (*probe)->sealed.outcome == conf::ResealOutcome::kResealed;
    if (!write_current && !write_previous) continue;
    auto n = write_previous
                 ? tx.Exec("UPDATE chat_channels SET channel_key_enc = ?, prev_channel_key_enc = ? WHERE id = ?",
                           {current, previous, id})
                 : tx.Exec("UPDATE chat_channels SET channel_key_enc = ? WHERE id = ?", {current, id});
    if (!n.ok()) return global::Errorf("store chat_channels[%s]: %w", id, n.error());
  }
  return {};
}

}  // namespace

global::Result<conf::ResealCounts> RotateStore(const db::DB& h, const enc::Rotation& r) {
  conf::ResealCounts counts;
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    counts = {};
    if (auto e = RotateScoped(tx, r, "chat_identities", "user_id", "private_keys_enc", counts)) return e;
    if (auto e = RotateScoped(tx, r, "chat_dm_conversations", "owner_user_id", "dm_key_enc", counts)) return e;
    if (auto e = RotateScoped(tx, r, "chat_relay_creds", "user_id", "creds_enc", counts)) return e;
    if (auto e = RotateScoped(tx, r, "chat_broadcast_destinations", "user_id", "stream_key_enc", counts)) return e;
    if (auto e = RotateServers(tx, r, counts)) return e;
    if (auto e = RotateWebhookSecrets(tx, r, counts)) return e;
    // The local members' own keys of joined servers' channels, each column
    // for the row's user.
    if (auto e = RotateScoped(tx, r, "chat_user_channel_keys", "user_id", "channel_key_enc", counts)) return e;
    if (auto e = RotateScoped(tx, r, "chat_user_channel_keys", "user_id", "prev_channel_key_enc", counts)) return e;
    return RotateChannels(tx, r, counts);
  });
  if (err) return err;
  return counts;
}

global::Error ChatApp::RotateEncryption(const enc::Rotation& r) {
  db::DB h = store_;
  bool opened_here = false;
  if (!h) {
    // A SQLite store that was never made holds nothing; opening it would
    // leave an empty file behind.
    if (db::MainDB().GetDialect() == db::Dialect::kSQLite) {
      std::error_code ec;
      if (!std::filesystem::exists(std::filesystem::path(files::AppDataDir(kAppID)) / "chat.db", ec)) {
        conf::LogRotationCounts("chat", {});
        return {};
      }
    }
    auto opened = OpenDatabase();
    if (!opened.ok()) return global::Errorf("failed to initialize chat database: %w", opened.error());
    h = *opened;
    opened_here = true;
    for (const rec::RecordInfo* m : CoreModels()) db::EnsureTableInfo(*m, &h);
  }
  auto counts = RotateStore(h, r);
  if (opened_here) h.Close();
  if (!counts.ok()) return counts.error();
  // The TURN secret file, after the store's commit.
  if (r.OldSystem && r.NewSystem) {
    if (auto err = RotateTurnSecret(std::filesystem::path(files::AppDataDir(kAppID)) / kTurnSecretFile, *r.OldSystem,
                                    *r.NewSystem)) {
      return global::Errorf("failed to re-seal the TURN secret: %w", err);
    }
  }
  conf::LogRotationCounts("chat", *counts);
  return {};
}

}  // namespace chat
