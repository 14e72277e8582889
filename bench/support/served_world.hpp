#pragma once
// What a benchmark of a running test edition holds on one database: its
// files, the PostgreSQL database when it runs on one, the server and one
// signed-in client. A benchmark's world derives from it and adds its own.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "support/pg_database.hpp"
#include "support/running_server.hpp"

namespace benchsupport {

struct ServedWorld {
  std::filesystem::path dir;
  std::optional<testsupport::OwnPgDatabase> pg;
  std::optional<testsupport::RunningServer> server;
  std::optional<testsupport::RawClient> client;
  std::string error;

  ServedWorld() = default;
  ServedWorld(const ServedWorld&) = delete;
  ServedWorld& operator=(const ServedWorld&) = delete;

  // The client and server go before the database and the files.
  ~ServedWorld() {
    client.reset();
    server.reset();
    pg.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace benchsupport
