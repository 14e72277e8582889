// The `rotate-encryption-secret` command: every part that keeps secrets at
// rest re-seals them from the old master secret to the new one, in a fixed
// order, while no server runs on the database.
#include <functional>
#include <string>
#include <string_view>

#include "apps/registry.hpp"
#include "core/services.hpp"
#include "enc/enc.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "server/apps.hpp"
#include "server/parts.hpp"
#include "server/server.hpp"

namespace server {

global::Error RotateEncryptionSecret(const cmd::Context& ctx, std::string_view old_secret,
                                     std::string_view new_secret, const Program& program) {
  // A secret that is not an identity fails before anything is opened.
  auto rotation = enc::NewRotation(old_secret, new_secret);
  if (!rotation.ok()) return rotation.error();

  core::Services services;
  const cmd::RotateFlags& f = ctx.rotate;
  if (auto err = InitMainDB({.db_type = f.db_type, .db_path = f.db_path, .db_dsn = f.db_dsn}); err) return err;
  // The stored secrets are under the old secret, so the settings open with
  // it; the command has no session cookie flag.
  // A generated key that does not open under the old secret may already be
  // under the new one (a run that stopped halfway): it is left for the
  // settings step, never replaced.
  if (auto err = InitConfig({.data_dir = f.data_dir,
                             .encryption_secret = std::string(old_secret),
                             .replace_unreadable_keys = false});
      err) {
    return err;
  }

  // Every part that keeps secrets at rest, in the parts' order.
  for (const Part& part : Parts()) {
    if (!part.rotate) continue;
    if (auto err = part.rotate(*rotation); err) return global::Errorf("rotating %s: %w", part.rotate_label, err);
    logging::Infof("[rotation] %s re-encrypted", part.rotate_label);
  }

  // The apps as start-up registers them (the edition hook's strategy app
  // aside), recorded only: no routes, no Setup.
  apps::Registry& registry = apps::InitMaintenance();
  RegisterApps(registry, program);
  if (auto err = registry.RotateEncryptedData(*rotation); err) return global::Errorf("rotating apps: %w", err);
  return {};
}

}  // namespace server
