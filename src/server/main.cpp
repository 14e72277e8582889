// The terminal program.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>

#include "acpruntime/bridge.hpp"
#include "apps/agents/exec/exec.hpp"
#include "apps/taxes/taxes.hpp"
#include "backup/backup.hpp"
#include "cmd/cmd.hpp"
#include "db/instance_lock.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "files/files.hpp"
#include "global/logging.hpp"
#include "server/internal/log.hpp"
#include "server/memory.hpp"
#include "server/this_program.hpp"
#include "server/fill.hpp"
#include "server/server.hpp"
#include "services/services.hpp"
#include "web/app.hpp"

int main(int argc, char** argv) {
  // Hidden modes first: the agents' sandboxed command helper and the coding
  // agents' tool shim start nothing of the server.
  if (auto status = agents::exec::RunHelperMode(argc, argv)) return *status;
  if (auto status = acpruntime::RunShimMode(argc, argv)) return *status;
  server::LimitArenas();  // before any thread allocates
  // Every connection takes a descriptor: serve with as many as the system
  // allows this process.
  if (auto limit = web::RaiseDescriptorLimit(); !limit.ok()) server::Log().Warnf("%v", limit.error());
  cmd::Actions actions;
  actions.serve = [](const cmd::Context& ctx) { return server::Run(ctx, {.program = server::ThisProgram()}); };
  actions.generate_encryption_secret = [](const cmd::Context&) {
    return cmd::GenerateEncryptionSecret([] { return enc::GenerateEncryptionSecret(); }, std::cout);
  };
  actions.rotate_encryption_secret = [](const cmd::Context& ctx) {
    return cmd::RotateEncryptionSecret(
        ctx, [] { return enc::GenerateEncryptionSecret(); },
        [](const cmd::Context& c, std::string_view old_secret, std::string_view new_secret,
           const std::function<void()>& ready) {
          return server::RotateEncryptionSecret(c, old_secret, new_secret, server::ThisProgram(), ready);
        },
        std::cout);
  };
  // Loads an earlier tax tool's records into the taxes store while no
  // server runs.
  actions.migrate_taxes = [](const cmd::Context& ctx) -> global::Error {
    const cmd::MigrateTaxesFlags& m = ctx.migrate_taxes;
    if (auto err = cmd::CheckMigrateTaxesFlags(m)) return err;
    // A server on the same files would write the taxes store meanwhile:
    // its locks keep this run off them.
    std::unique_ptr<db::InstanceLock> db_lock, dir_lock;
    std::error_code ec;
    if (m.db_type == "sqlite" && std::filesystem::exists(m.db_path, ec)) {
      auto lock = db::LockInstance(std::filesystem::absolute(m.db_path, ec).lexically_normal().string());
      if (!lock.ok()) return global::Errorf("cannot migrate: %w", lock.error());
      db_lock = std::move(lock).value();
    }
    if (std::filesystem::is_directory(m.data_dir, ec)) {
      auto lock = db::LockDirectory(std::filesystem::absolute(m.data_dir, ec).lexically_normal().string());
      if (!lock.ok()) return global::Errorf("cannot migrate: %w", lock.error());
      dir_lock = std::move(lock).value();
    }
    services::Services services;
    server::FillServices(services);
    files::SetAppDataBaseDir(m.data_dir);
    db::SetMainDBInfo(m.db_type, m.db_dsn);
    return taxes::RunMigration(m.snapshot_dir, m.user_id, m.only_trades, m.only_transfers);
  };
  // The backup commands talk to the operator on the terminal and keep the
  // master secret in the credential store.
  auto run_backup = [](auto command) {
    return [command](const cmd::Context& ctx) -> global::Error {
      auto store = enc::FileCredentialStore::Default();
      backup::Env env{.in = std::cin, .out = std::cout, .version = cmd::kVersion};
      if (store.ok()) env.store = store->get();
      return command(ctx, env);
    };
  };
  actions.backup_create = run_backup([](const cmd::Context& c, backup::Env& e) { return backup::CreateBackup(c.backup_create, e); });
  actions.backup_restore =
      run_backup([](const cmd::Context& c, backup::Env& e) { return backup::RestoreBackup(c.backup_restore, e); });
  actions.backup_decrypt =
      run_backup([](const cmd::Context& c, backup::Env& e) { return backup::DecryptBackup(c.backup_decrypt, e); });
  const bool stdout_is_terminal = ::isatty(STDOUT_FILENO) == 1;
  return cmd::Run(argc, argv, actions, {.out = std::cout, .notes = std::cerr, .out_is_terminal = stdout_is_terminal});
}
