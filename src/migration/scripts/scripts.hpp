#pragma once
// The core's run-once scripts and the start-up check for a fresh master
// secret. Every script works on the handle it is given (the main database in
// production); a script whose tables are missing does nothing and succeeds.
// None of them is thread-safe with itself: start-up runs them one by one.

#include <functional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "enc/encryptor.hpp"
#include "global/error.hpp"

namespace scripts {

/// The scheduler task that the background jobs no longer use.
inline constexpr const char* kBgjobsSweepTaskID = "bgjobs-sweep-archived";

/// Deletes the run logs of task "bgjobs-sweep-archived" (a failure there is
/// only logged) and then the task itself.
global::Error RemoveBgjobsSweepTask(const db::DB& h);

/// Drops index "idx_ddns_accounts_name" when it exists.
global::Error RemoveDdnsAccountNameUniqueIdx(const db::DB& h);

/// Deletes the settings rows of the former welcome page.
global::Error RemoveWelcomeContentSettings(const db::DB& h);

/// Where re-sealing keys come from; by default the master-secret encryptors
/// and the legacy opener of package enc.
struct Sealers {
  std::function<enc::EncryptorPtr(std::uint64_t user_id)> ForUser;
  std::function<enc::EncryptorPtr()> ForSystem;
  /// Opens a value of the older format; fails for anything else.
  std::function<global::Result<std::string>(std::string_view)> LegacyDecrypt;
};
Sealers DefaultSealers();

/// Re-seals every value of the older (age) format with the current
/// encryptors: API keys, plugin developer keys, agent memory tokens,
/// encrypted settings, data-source and notification configurations. Values
/// that do not open as the older format are left alone, so a second run
/// changes nothing. The first failure stops it, prefixed with the step's
/// table ("settings: ...").
global::Error MigrateEncryptionV2(const db::DB& h, const Sealers& sealers = DefaultSealers());

/// The stores beside the main database whose sealed columns these scripts
/// cover: the agents' memory (app "brimel_agents_memory": its own
/// "agents.db", or the schema "agents" on PostgreSQL) when it holds
/// "memory_projects". A store never made is neither created nor listed.
/// The caller closes the handles.
std::vector<db::DB> OpenSealedAppStores();
/// MigrateEncryptionV2 for one such store: the memory projects' git tokens
/// ("memory_projects.token_encrypted", system key). Nothing without the table.
global::Error MigrateAppStoreEncryptionV2(const db::DB& h, const Sealers& sealers = DefaultSealers());
/// MigrateEncryptionV2 on the main database, then on every store of
/// OpenSealedAppStores.
global::Error MigrateEncryptionV2Everywhere(const db::DB& main, const Sealers& sealers = DefaultSealers());

/// Sealed rows found under a freshly generated master secret.
struct FreshKeyFindings {
  std::int64_t total = 0;
  std::vector<std::string> affected;  // "table (n row(s))", in probe order
};

/// Counts the stored sealed values when this start generated a new master
/// secret (`fresh_secret`); empty findings otherwise. Start-up probes right
/// after loading the secret, before the settings catalogue seals keys of
/// its own under the new secret, which strand nothing. Never fails: a
/// probe that fails is logged and skipped.
FreshKeyFindings ProbeFreshKeyCiphertext(const db::DB& h, bool fresh_secret);
/// The same on the main database and every store of OpenSealedAppStores.
FreshKeyFindings ProbeFreshKeyCiphertextEverywhere(bool fresh_secret);
/// Logs the warning block for `findings`; nothing when they are empty.
void ReportFreshKeyFindings(const FreshKeyFindings& findings);

/// Sealed values that a set of keys was tried on: the users' second-factor
/// secrets, sealed string settings and API key secrets, the values that
/// sign-in and start-up need first.
struct SealedTrial {
  std::int64_t sealed = 0;  // values that look sealed
  std::int64_t opened = 0;  // of those, values `keys` open
  std::vector<std::string> tried;  // "table.column (n)", in probe order
};

/// Tries `keys` (the current or the older format) on every sealed value of
/// the tables above that exist. A value counts as sealed when it is Base64
/// long enough to hold a nonce and a tag; the unsealed second-factor
/// secrets of older releases (Base32, shorter) do not count.
global::Result<SealedTrial> TrySealedValues(const db::DB& h, const Sealers& keys);

/// Warns when this start generated a new master secret while sealed values
/// from an earlier one are stored: the probe and the report in one, on the
/// main database with `enc::FreshSecretGenerated()`. Never fails.
void WarnIfFreshKeyBricksData();
/// The same on `h` with the flag given (tests).
void WarnIfFreshKeyBricksData(const db::DB& h, bool fresh_secret);

}  // namespace scripts
