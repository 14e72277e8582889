#pragma once
// The ChatServed suite: the chat app in the running test edition, on SQLite
// and PostgreSQL, with routes that probe the upload guards beside the app's
// own; what its files share: the pictures they upload, and the relay socket
// of a member instance with the frames it reads.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "clk/clock.hpp"
#include "db/dialect.hpp"
#include "externalapi/types.hpp"
#include "global/error.hpp"
#include "served_fixture.hpp"
#include "support/running_server.hpp"
#include "web/ws_client.hpp"

namespace chattest {

using nlohmann::json;
using testsupport::RawClient;
namespace fs = std::filesystem;

/// The served app with "ann" signed in (see ChatServerTest), and routes on
/// the API group that answer the length of the body they were let through,
/// behind the guards and caps of the upload routes:
/// /api/upload-probe/{emoji,one-shot,chunk,import}.
class ChatServed : public ChatServerTest {
 protected:
  ChatServed();
};

/// The served program with the process's clock stopped: the chat app's
/// timers, made at set-up, run only when the test moves the clock.
class ChatServedOnAFakeClock : public ChatServed {
 protected:
  clk::Fake clock_{clk::Real().Now()};
  clk::ScopedDefault use_clock_{clock_};
};

/// The name of a suite's instance on `info`'s database: "sqlite" or
/// "postgres".
std::string EngineName(const ::testing::TestParamInfo<db::Dialect>& info);

/// A 1x1 PNG.
std::string Png();

/// A form with one file field of `data`, padded with trailing bytes inside
/// the file so the whole body is `total` bytes when that is larger.
std::string Form(const std::string& filename, std::string data, std::size_t total = 0);

/// A relay socket signed with a member key, as a member instance dials it.
global::Result<std::unique_ptr<web::WsClient>> RelaySocket(int port, const externalapi::APIKey& key);

/// The next frame of the given type (others are skipped; an empty type takes
/// any), or null when none comes within the wait.
json NextFrame(web::WsClient& ws, const std::string& type, std::chrono::milliseconds wait = std::chrono::seconds(5));

/// A member instance online on the relay: its keys, its member key and its
/// registered socket.
struct OnlineMember {
  Joiner j;
  std::vector<externalapi::APIKey> keys;
  std::unique_ptr<web::WsClient> ws;
};

/// Redeems each code for a fresh joiner and registers one socket for all the
/// servers; without `with_x25519` the registration names no X25519 key (the
/// redemption still leaves one in the member row). A socket that failed to
/// connect is a test failure and leaves `ws` null.
OnlineMember GoOnline(int port, const std::vector<std::string>& codes, const std::vector<std::string>& servers,
                      bool with_x25519 = true);

}  // namespace chattest
