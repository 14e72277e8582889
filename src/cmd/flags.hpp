#pragma once
// The parsed command line: one record per command, filled by the command
// tree (flag, else its environment variable, else the default).

#include <cstdint>
#include <string>

namespace cmd {

/// The build's version string.
inline constexpr const char* kVersion = "0.208.1-beta-zelk5";

/// The two halves of every server environment variable name.
inline constexpr const char* kEnvPrefix = "KVT_";
std::string EnvName(const char* rest);  // "KVT_" + rest

/// The word of --session-db-type that selects the log-structured store.
inline constexpr const char* kSessionStoreLevelDB = "leveldb";

struct GlobalFlags {
  bool debug = false;
};

struct ServeFlags {
  std::string address = "localhost:8080";
  std::string tls_address = ":443";
  std::string data_dir;
  std::string tls_cert;
  std::string tls_key;
  std::string db_type = "sqlite";
  std::string db_path = "terminal.db";
  std::string db_dsn;
  std::string session_db_type = "sqlite";
  std::string session_db_path = "session.db";
  bool session_db_no_logging = false;
  std::string session_cookie_name;
  std::string encryption_secret;
  std::string online_services_override_base_url;
  /// The CPUs thread pools are sized for; 0: those the process may use.
  std::size_t cpus = 0;
};

struct RotateFlags {
  std::string old_secret;
  std::string new_secret;
  std::string data_dir = "appdata";
  std::string db_type = "sqlite";
  std::string db_path = "terminal.db";
  std::string db_dsn;
};

struct MigrateTaxesFlags {
  std::string snapshot_dir;
  std::uint64_t user_id = 1;
  std::string data_dir = "appdata";
  std::string db_type = "sqlite";
  /// The main database of the instance: locked while the command runs, so
  /// no server works on the same files meanwhile.
  std::string db_path = "terminal.db";
  std::string db_dsn;
  bool only_trades = false;
  bool only_transfers = false;
};

struct BackupCreateFlags {
  std::string db_type = "sqlite";
  std::string db_path = "terminal.db";
  std::string output;
  std::string password;
  /// The master secret the server runs with, when it was given on its
  /// command line rather than kept in the credential store.
  std::string encryption_secret;
};

struct BackupRestoreFlags {
  std::string db_type = "sqlite";
  std::string db_path = "terminal.db";
  std::string input;
  std::string password;
  bool yes = false;
};

struct BackupDecryptFlags {
  std::string input;
  std::string output;
  std::string password;
};

/// Everything the command line read; the chosen command's record is filled.
struct Context {
  GlobalFlags global;
  std::string command;  // "serve", "generate-encryption-secret", ..., "backup create"
  ServeFlags serve;
  RotateFlags rotate;
  MigrateTaxesFlags migrate_taxes;
  BackupCreateFlags backup_create;
  BackupRestoreFlags backup_restore;
  BackupDecryptFlags backup_decrypt;
};

}  // namespace cmd
