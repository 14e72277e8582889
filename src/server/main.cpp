// The terminal program.
#include <iostream>

#include "cmd/cmd.hpp"
#include "enc/enc.hpp"
#include "global/logging.hpp"
#include "server/memory.hpp"
#include "server/this_program.hpp"
#include "server/server.hpp"
#include "web/app.hpp"

int main(int argc, char** argv) {
  server::LimitArenas();  // before any thread allocates
  // Every connection takes a descriptor: serve with as many as the system
  // allows this process.
  if (auto limit = web::RaiseDescriptorLimit(); !limit.ok()) logging::Warnf("%v", limit.error());
  cmd::Actions actions;
  actions.serve = [](const cmd::Context& ctx) { return server::Run(ctx, {.program = server::ThisProgram()}); };
  actions.generate_encryption_secret = [](const cmd::Context&) {
    return cmd::GenerateEncryptionSecret([] { return enc::GenerateEncryptionSecret(); }, std::cout);
  };
  actions.rotate_encryption_secret = [](const cmd::Context& ctx) {
    return cmd::RotateEncryptionSecret(
        ctx, [] { return enc::GenerateEncryptionSecret(); },
        [](const cmd::Context& c, std::string_view old_secret, std::string_view new_secret) {
          return server::RotateEncryptionSecret(c, old_secret, new_secret, server::ThisProgram());
        },
        std::cout);
  };
  return cmd::Run(argc, argv, actions, std::cout);
}
