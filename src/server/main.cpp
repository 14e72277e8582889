// The terminal program.
#include <iostream>

#include "cmd/cmd.hpp"
#include "enc/enc.hpp"
#include "server/memory.hpp"
#include "server/server.hpp"

int main(int argc, char** argv) {
  server::LimitArenas();  // before any thread allocates
  cmd::Actions actions;
  actions.serve = [](const cmd::Context& ctx) { return server::Run(ctx); };
  actions.generate_encryption_secret = [](const cmd::Context&) {
    return cmd::GenerateEncryptionSecret([] { return enc::GenerateEncryptionSecret(); }, std::cout);
  };
  actions.rotate_encryption_secret = [](const cmd::Context& ctx) {
    return cmd::RotateEncryptionSecret(
        ctx, [] { return enc::GenerateEncryptionSecret(); }, server::RotateEncryptionSecret, std::cout);
  };
  return cmd::Run(argc, argv, actions, std::cout);
}
