// The `rotate-encryption-secret` command: every part that keeps secrets at
// rest re-seals them from the old master secret to the new one, in a fixed
// order, while no server runs on the database.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "appcore/registry.hpp"
#include "conf/rotation.hpp"
#include "services/services.hpp"
#include "enc/credential_store.hpp"
#include "enc/enc.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "db/instance_lock.hpp"
#include "global/format.hpp"
#include "migration/scripts/scripts.hpp"
#include "global/logging.hpp"
#include "server/apps.hpp"
#include "server/fill.hpp"
#include "server/parts.hpp"
#include "server/server.hpp"

namespace server {

namespace {

// The entry beside the master secret that keeps the one a rotation replaced.
std::string OldAccount() { return std::string(enc::kCredentialAccount) + ".old"; }

scripts::Sealers SealersOf(std::function<enc::EncryptorPtr(std::uint64_t)> for_user, enc::EncryptorPtr system,
                           bool legacy) {
  return {.ForUser = std::move(for_user),
          .ForSystem = [system] { return system; },
          .LegacyDecrypt = [legacy](std::string_view text) -> global::Result<std::string> {
            if (legacy) return enc::LegacyDecrypt(text);
            return global::Error::New("not of the older format");
          }};
}

global::Error CheckOldSecretOpens(const enc::Rotation& r) {
  // The process's master secret is the old one here, so the older format
  // opens with it.
  auto under_old = scripts::TrySealedValues(db::MainDB(), SealersOf(r.OldForUser, r.OldSystem, true));
  if (!under_old.ok()) return global::Errorf("failed to check the old secret: %w", under_old.error());
  if (under_old->sealed == 0 || under_old->opened > 0) return {};
  auto under_new = scripts::TrySealedValues(db::MainDB(), SealersOf(r.NewForUser, r.NewSystem, false));
  if (!under_new.ok()) return global::Errorf("failed to check the old secret: %w", under_new.error());
  if (under_new->opened == under_new->sealed) return {};
  return global::Errorf("the old secret opens none of the %d sealed value(s) in %v; nothing was changed (is it the "
                        "secret the server runs with?)",
                        under_old->sealed, under_old->tried);
}

}  // namespace

global::Error RotateEncryptionSecret(const cmd::Context& ctx, std::string_view old_secret_flag,
                                     std::string_view new_secret, const Program& program,
                                     const std::function<void()>& ready) {
  // The rotated secret goes into the credential store, so a plain restart
  // opens what this run re-sealed.
  auto store = enc::FileCredentialStore::Default();
  if (!store.ok()) return global::Errorf("credential store: %w", store.error());
  std::string old_secret(old_secret_flag);
  if (old_secret.empty()) {
    auto held = (*store)->Get(enc::kCredentialService, enc::kCredentialAccount);
    if (!held.ok()) {
      return global::Errorf("no --old-secret given and the credential store %s cannot give it: %w",
                            (*store)->PathOf(enc::kCredentialService, enc::kCredentialAccount), held.error());
    }
    old_secret = *held;
  }
  if (old_secret == new_secret) return global::Error::New("the new secret is the old one");
  // A secret that is not an identity fails before anything is opened.
  auto rotation = enc::NewRotation(old_secret, new_secret);
  if (!rotation.ok()) return rotation.error();

  const cmd::RotateFlags& f = ctx.rotate;
  // Re-sealing under a running server would race its writes: the same lock
  // that keeps a second server off the database keeps this run off it.
  std::unique_ptr<db::InstanceLock> instance_lock;
  if (f.db_type == "sqlite") {
    std::error_code ec;
    const auto abs = std::filesystem::absolute(f.db_path, ec).lexically_normal();
    if (ec) return global::Errorf("database path %s: %s", f.db_path, ec.message());
    auto lock = db::LockInstance(abs.string());
    if (!lock.ok()) return global::Errorf("cannot rotate the secret: %w", lock.error());
    instance_lock = std::move(lock).value();
  }
  services::Services services;
  FillServices(services);
  global::Installed<State> state = InstallState();
  // The program's own sources seal fields too.
  for (const SlotFiller& fill : program.slot_fillers) {
    if (fill) fill();
  }
  if (auto err = InitMainDB({.db_type = f.db_type, .db_path = f.db_path, .db_dsn = f.db_dsn}); err) return err;
  // The stored secrets are under the old secret, so the settings open with
  // it; the command has no session cookie flag.
  // A generated key that does not open under the old secret may already be
  // under the new one (a run that stopped halfway): it is left for the
  // settings step, never replaced.
  if (auto err = InitConfig({.data_dir = f.data_dir,
                             .encryption_secret = old_secret,
                             .replace_unreadable_keys = false,
                             .require_sealed_open = false});
      err) {
    return err;
  }
  // A wrong old secret opens nothing: every part would skip every value and
  // the run would report success. Values all under the new secret are a
  // finished run repeated.
  if (auto err = CheckOldSecretOpens(*rotation); err) return err;
  if (ready) ready();

  // Kept before anything moves: the old secret still opens what a run that
  // stops halfway leaves behind.
  if (auto err = (*store)->Set(enc::kCredentialService, OldAccount(), old_secret); err) {
    return global::Errorf("failed to keep the old secret in the credential store: %w", err);
  }

  // Every part that keeps secrets at rest, in the parts' order.
  for (const Part& part : Parts()) {
    if (!part.rotate) continue;
    if (auto err = part.rotate(*rotation); err) return global::Errorf("rotating %s: %w", part.rotate_label, err);
    conf::RotationLog().Infof("%s re-encrypted", part.rotate_label);
  }

  // The apps as start-up registers them (the edition hook's strategy app
  // aside), recorded only: no routes, no Setup.
  apps::Registry& registry = apps::InitMaintenance();
  RegisterApps(registry, program);
  if (auto err = registry.RotateEncryptedData(*rotation); err) return global::Errorf("rotating apps: %w", err);

  if (auto err = (*store)->Set(enc::kCredentialService, enc::kCredentialAccount, new_secret); err) {
    return global::Errorf("data re-encrypted, but the new secret could not be stored in the credential store: %w", err);
  }
  conf::RotationLog().Infof("new secret stored in %s (the old one in %s)",
                            (*store)->PathOf(enc::kCredentialService, enc::kCredentialAccount),
                            (*store)->PathOf(enc::kCredentialService, OldAccount()));
  return {};
}

}  // namespace server
