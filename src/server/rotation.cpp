// The `rotate-encryption-secret` command: every part that keeps secrets at
// rest re-seals them from the old master secret to the new one, in a fixed
// order, while no server runs on the database.
#include <functional>
#include <string>
#include <string_view>

#include "conf/rotation.hpp"
#include "enc/enc.hpp"
#include "externalapi/manager.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "server/server.hpp"
#include "user/twofa.hpp"

namespace server {

namespace {

struct RotationStep {
  const char* label;
  std::function<global::Error(const enc::Rotation&)> rotate;
};

// The parts in the order they re-seal. The data-source connections and the
// notification services join after the API keys, and the apps' own secrets
// after them, when those parts are built. The users' second-factor secrets
// are sealed too, so they re-seal with the core parts.
const RotationStep kSteps[] = {
    {"settings (conf)", [](const enc::Rotation& r) { return conf::RotateEncryption(r); }},
    {"externalapi keys", [](const enc::Rotation& r) { return externalapi::RotateEncryption(r); }},
    {"user totp secrets", [](const enc::Rotation& r) { return user::RotateEncryption(r); }},
};

}  // namespace

global::Error RotateEncryptionSecret(const cmd::Context& ctx, std::string_view old_secret,
                                     std::string_view new_secret) {
  // A secret that is not an identity fails before anything is opened.
  auto rotation = enc::NewRotation(old_secret, new_secret);
  if (!rotation.ok()) return rotation.error();

  const cmd::RotateFlags& f = ctx.rotate;
  if (auto err = InitMainDB({.db_type = f.db_type, .db_path = f.db_path, .db_dsn = f.db_dsn}); err) return err;
  // The stored secrets are under the old secret, so the settings open with
  // it; the command has no session cookie flag.
  if (auto err = InitConfig({.data_dir = f.data_dir, .encryption_secret = std::string(old_secret)}); err) return err;

  for (const RotationStep& step : kSteps) {
    if (auto err = step.rotate(*rotation); err) return global::Errorf("rotating %s: %w", step.label, err);
    logging::Infof("[rotation] %s re-encrypted", step.label);
  }
  return {};
}

}  // namespace server
