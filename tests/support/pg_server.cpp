#include "support/pg_server.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/loopback.hpp"

namespace testsupport {
namespace {

constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

// Runs a command line as the user postgres when we are root (the server
// refuses to run as root), else as ourselves.
int RunAsPostgres(const std::string& cmd) {
  std::string line = ::geteuid() == 0 ? "runuser -u postgres -- " + cmd : cmd;
  return std::system((line + " >/dev/null 2>&1").c_str());
}

}  // namespace

PgServer& PgServer::Get() {
  static PgServer* server = [] {
    auto* s = new PgServer();
    std::atexit([] { Get().Stop(); });
    return s;
  }();
  return *server;
}

PgServer::PgServer() {
  available_ = Start();
  // Without the binaries the PostgreSQL cases skip; with them, a server that
  // does not start (a full disk, a broken install) fails the program rather
  // than letting every PostgreSQL case skip as if it had passed.
  if (!available_ && std::filesystem::exists(std::string(kBin) + "/pg_ctl")) {
    std::fprintf(stderr, "PostgreSQL is installed but the test server did not start: %s\n", reason_.c_str());
    std::fflush(stderr);
    Stop();
    std::_Exit(1);
  }
}

PgServer::~PgServer() { Stop(); }

bool PgServer::Start() {
  if (!std::filesystem::exists(std::string(kBin) + "/pg_ctl")) {
    reason_ = "PostgreSQL 15 binaries not found in /usr/lib/postgresql/15/bin";
    return false;
  }
  // The socket lives in this directory, so TMPDIR must leave its path short.
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) {
    reason_ = "no temporary directory: " + ec.message();
    return false;
  }
  std::string tmpl = (tmp / "terminal-pgtest-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    reason_ = "cannot create a temporary directory in " + tmp.string();
    return false;
  }
  dir_ = tmpl;
  if (::geteuid() == 0) {
    passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) {
      reason_ = "no user postgres to run the server as";
      return false;
    }
    if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      reason_ = "cannot give the temporary directory to postgres";
      return false;
    }
  }
  std::string data = dir_ + "/data";
  if (RunAsPostgres(std::string(kBin) + "/initdb -D " + data +
                    " -A trust -U postgres -E UTF8 --locale=C --no-sync") != 0) {
    reason_ = "initdb failed";
    return false;
  }
  // Test programs start their servers side by side: another one may take
  // the free port between the pick and the bind, so a failed start tries
  // again on a new port.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort();
    if (port_ == 0) {
      reason_ = "no free port on 127.0.0.1";
      return false;
    }
    std::ostringstream opts;
    opts << "-p " << port_ << " -k " << dir_ << " -c listen_addresses=127.0.0.1 -c fsync=off"
         << " -c synchronous_commit=off -c full_page_writes=off -c max_connections=200";
    if (RunAsPostgres(std::string(kBin) + "/pg_ctl -D " + data + " -l " + dir_ + "/server.log -w -t 60 -o '" +
                      opts.str() + "' start") == 0) {
      return true;
    }
  }
  reason_ = "pg_ctl start failed five times (see " + dir_ + "/server.log)";
  return false;
}

void PgServer::Stop() {
  if (dir_.empty()) return;
  if (available_) {
    RunAsPostgres(std::string(kBin) + "/pg_ctl -D " + dir_ + "/data -m immediate -w stop");
    available_ = false;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  dir_.clear();
}

std::string PgServer::DSN() const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=postgres";
}

std::string PgServer::URL() const {
  return "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres";
}

}  // namespace testsupport
