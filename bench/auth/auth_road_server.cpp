// The authenticated /api road for load tests, built as start-up builds it:
// session start on the root, CSRF on the root and /api, the token check and
// the access middleware on /api, over a SQLite main database and the SQLite
// session store in a temporary directory.
//
//   auth_road_server 127.0.0.1:18090
//
// Before listening it signs one user in through the routes the tests use
// (session values and a signed token) and prints the session cookie as the
// line "COOKIE <name>=<value>". GET /crumb and GET /api/user/crumb answer
// the masked CSRF token; the second one runs the whole /api road. Stops on
// SIGINT or SIGTERM and removes its directory.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <pthread.h>
#include <unistd.h>

#include "accessctl/access.hpp"
#include "auth/csrf.hpp"
#include "auth/jwt.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "enc/encryptor.hpp"
#include "global/logging.hpp"
#include "session/session.hpp"
#include "session/settings.hpp"
#include "sqlitesession/sqlitesession.hpp"
#include "types/types.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const char* address = argc > 1 ? argv[1] : "127.0.0.1:18090";

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const fs::path dir = fs::temp_directory_path() / ("auth-road-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "auth_road_server: %s\n", what.c_str());
    fs::remove_all(dir);
    return 1;
  };

  if (auto err = db::LoadMainDB(db::GetDialect("sqlite", (dir / "main.db").string()))) return fail(err.Text());
  conf::SetEncryptorSource(
      {.ForUser = [](std::uint64_t uid) { return *enc::DeriveEncryptor("bench", uid, enc::kUserKeyLabel); },
       .ForSystem = [] { return *enc::DeriveEncryptor("bench", 0, enc::kSystemKeyLabel); }});
  accessctl::Init();
  conf::Init();
  conf::SetupSettings();
  auto role = accessctl::GetDefaultRole();
  if (!role.ok()) return fail(role.error().Text());
  types::User user;
  user.Email = "bench@example.org";
  user.Username = "bench";
  user.RoleID = role->ID;
  user.Active = true;
  if (auto err = db::MainDB().Insert(user)) return fail(err.Text());

  web::App app;
  auto conn = sqlitesession::OpenFile((dir / "session.db").string());
  if (!conn.ok()) return fail(conn.error().Text());
  auto store = sqlitesession::New(*conn);
  if (!store.ok()) return fail(store.error().Text());
  if (auto err = session::CheckStoredCookieKeys(session::CoreSettingsAccess())) return fail(err.Text());
  session::EnableSessionsFromSettings(app, *store, {.quiet = true});

  web::RouteGroup api = app.Group("/api");
  web::Handler csrf = auth::SetupCSRF(address, ":443", false);
  app.Use(csrf);
  api.Use(csrf);
  if (auto err = auth::EnableJWT(api)) return fail(err.Text());
  api.Use(accessctl::AclMiddleware());

  app.Get("/crumb", auth::CrumbHandler());
  api.Get("/user/crumb", auth::CrumbHandler());
  // The sign-in the tests use: the session values and a signed token.
  app.Get("/bench/signin", [&user](web::Ctx& c) {
    session::Destroy(c);
    auto s = session::Start(c);
    auto token = auth::SignUserToken(user.Email);
    if (!token.ok()) {
      c.Status(500);
      return;
    }
    s->SetImmutable(session::kUserID, user.ID);
    s->SetImmutable(session::kRoleID, user.RoleID);
    s->SetImmutable(session::kDeviceID, "bench-device");
    s->SetImmutable(session::kToken, *token);
    c.SendString("ok");
  });

  const std::string cookie_name = conf::GetString(0, "auth.cookieName");
  std::string cookie;
  {
    web::TestClient client(app);
    if (client.Get("/bench/signin").status != 200) return fail("sign-in failed");
    cookie = client.Cookie(cookie_name);
    if (client.Get("/api/user/crumb").status != 200) return fail("the signed-in session does not pass /api");
  }

  auto port = app.Listen(address);
  if (!port.ok()) return fail(port.error().Text());
  std::printf("COOKIE %s=%s\n", cookie_name.c_str(), cookie.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  (void)app.Shutdown(std::chrono::seconds(5));
  (*store)->Close();
  fs::remove_all(dir);
  return 0;
}
