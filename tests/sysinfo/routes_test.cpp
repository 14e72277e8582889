// The system routes on a running server: the report agrees with what the
// machine's own tools say (free, df, ip, hostname, nproc, uname), the stack
// dump lists every thread of the process, and neither route is open to a
// user whose role does not allow everything.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "conf/config.hpp"
#include "global/json.hpp"
#include "letsencrypt/keys.hpp"
#include "session/keys.hpp"
#include "support/running_server.hpp"
#include "support/served_admin.hpp"
#include "user/keys.hpp"

namespace sysinfo {
namespace {

using testsupport::RawClient;

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The whitespace-separated fields of the line of `text` that starts with `head`.
std::vector<std::string> FieldsOf(const std::string& text, const std::string& head) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(head, 0) != 0) continue;
    std::istringstream ls(line);
    std::vector<std::string> out;
    for (std::string f; ls >> f;) out.push_back(f);
    return out;
  }
  return {};
}

std::set<pid_t> Tasks() {
  std::set<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    out.insert(static_cast<pid_t>(std::stol(e.path().filename().string())));
  }
  return out;
}

void ExpectNear(std::uint64_t got, std::uint64_t want, std::uint64_t tolerance, const char* what) {
  const std::uint64_t diff = got > want ? got - want : want - got;
  EXPECT_LE(diff, tolerance) << what << ": got " << got << ", the tool says " << want;
}

class SystemRoutes : public testsupport::ServedAdminTest {
 protected:
  static json::Value Data(const testsupport::RawResponse& res) {
    EXPECT_EQ(res.status, 200) << res.body;
    auto doc = json::Parse(res.body);
    EXPECT_TRUE(doc.ok()) << res.body;
    if (!doc.ok()) return {};
    EXPECT_EQ((*doc)["result"], true) << res.body;
    return (*doc)["data"];
  }
};

TEST_F(SystemRoutes, OnlyAdministratorsReachEitherRoute) {
  for (const char* path : {"/api/system/stats", "/api/system/pprof"}) {
    SCOPED_TRACE(path);
    auto res = user_->Send("GET", path);
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(admin_->Send("GET", path).status, 200);
  }
}

TEST_F(SystemRoutes, MemoryAndDiskAgreeWithFreeAndDf) {
  const std::string free_text = Shell("free -b");
  const std::string df_text = Shell("df -B1 /");
  const json::Value stats = Data(admin_->Send("GET", "/api/system/stats"));

  // free: Mem: total used free shared buff/cache available
  const auto mem = FieldsOf(free_text, "Mem:");
  ASSERT_GE(mem.size(), 7u) << free_text;
  const std::uint64_t total = std::stoull(mem[1]);
  const auto& m = stats["memory"];
  EXPECT_EQ(m["total"].get<std::uint64_t>(), total);
  const std::uint64_t slack = std::max<std::uint64_t>(256ull << 20, total / 30);  // other processes move
  ExpectNear(m["available"].get<std::uint64_t>(), std::stoull(mem[6]), slack, "available");
  ExpectNear(m["used"].get<std::uint64_t>(), std::stoull(mem[2]), slack, "used");
  EXPECT_EQ(m["used"].get<std::uint64_t>(), total - m["available"].get<std::uint64_t>());
  EXPECT_NEAR(m["usedPercent"].get<double>(), 100.0 * m["used"].get<double>() / static_cast<double>(total), 1e-9);

  // df: Filesystem 1B-blocks Used Available Use% Mounted-on
  std::istringstream lines(df_text);
  std::string header, row;
  std::getline(lines, header);
  std::getline(lines, row);
  std::istringstream rs(row);
  std::string fs, size, used, avail;
  rs >> fs >> size >> used >> avail;
  const auto& d = stats["disk"];
  EXPECT_EQ(d["path"], "/");
  EXPECT_EQ(d["total"].get<std::uint64_t>(), std::stoull(size)) << df_text;
  ExpectNear(d["free"].get<std::uint64_t>(), std::stoull(avail), 1ull << 30, "disk free");
  ExpectNear(d["used"].get<std::uint64_t>(), std::stoull(used), 1ull << 30, "disk used");
  const double u = d["used"].get<double>(), f = d["free"].get<double>();
  EXPECT_NEAR(d["usedPercent"].get<double>(), 100.0 * u / (u + f), 1e-9);
}

TEST_F(SystemRoutes, InterfacesHostAndProcessorAgreeWithTheTools) {
  auto links = json::Parse(Shell("ip -j link"));
  ASSERT_TRUE(links.ok());
  const json::Value stats = Data(admin_->Send("GET", "/api/system/stats"));
  const auto& ifaces = stats["networkConnections"];
  ASSERT_EQ(ifaces.size(), links->size()) << ifaces.dump() << "\n" << links->dump();
  std::uint64_t last_index = 0;
  for (std::size_t i = 0; i < ifaces.size(); ++i) {
    const auto& ours = ifaces[i];
    EXPECT_GT(ours["index"].get<std::uint64_t>(), last_index) << "listed by index";
    last_index = ours["index"].get<std::uint64_t>();
    const json::Value* link = nullptr;
    for (const auto& l : *links) {
      if (l["ifname"] == ours["name"]) link = &l;
    }
    ASSERT_NE(link, nullptr) << ours.dump();
    SCOPED_TRACE(ours["name"].get<std::string>());
    EXPECT_EQ(ours["index"], (*link)["ifindex"]);
    EXPECT_EQ(ours["mtu"], (*link)["mtu"]);
    if (link->contains("address")) {
      EXPECT_EQ(ours["hardwareAddr"], (*link)["address"]);
    }
    std::set<std::string> want, got;
    for (const auto& f : (*link)["flags"]) {
      std::string s = f.get<std::string>();
      if (s == "UP" || s == "BROADCAST" || s == "LOOPBACK" || s == "MULTICAST" || s == "POINTOPOINT") {
        for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        want.insert(s == "pointopoint" ? "pointtopoint" : s);
      }
    }
    for (const auto& f : ours["flags"]) {
      if (f != "running") got.insert(f.get<std::string>());
    }
    EXPECT_EQ(got, want);
    if (ours["name"] == "lo" && (*link)["flags"].dump().find("UP") != std::string::npos) {
      EXPECT_NE(ours["addrs"].dump().find(R"({"addr":"127.0.0.1/8"})"), std::string::npos) << ours.dump();
    }
  }

  const auto& os = stats["os"];
  EXPECT_EQ(os["hostname"], Trimmed(Shell("hostname")));
  EXPECT_EQ(os["kernelVersion"], Trimmed(Shell("uname -r")));
  EXPECT_EQ(os["kernelArch"], Trimmed(Shell("uname -m")));
  EXPECT_EQ(os["os"], "linux");
  EXPECT_EQ(os["goArch"], "amd64");
  EXPECT_EQ(os["goOS"], "linux");
  EXPECT_FALSE(os["goVersion"].get<std::string>().empty());
  EXPECT_NEAR(os["uptime"].get<double>(), std::stod(Shell("cut -d' ' -f1 /proc/uptime")), 5.0);

  const auto& cpu = stats["cpu"];
  EXPECT_EQ(cpu["logicalCores"].get<std::int64_t>(), std::stoll(Shell("nproc --all")));
  const auto physical = cpu["physicalCores"].get<std::int64_t>();
  EXPECT_GE(physical, 1);
  EXPECT_LE(physical, cpu["logicalCores"].get<std::int64_t>());
  EXPECT_EQ(cpu["threadsPerCore"].get<std::int64_t>(), cpu["logicalCores"].get<std::int64_t>() / physical);
  EXPECT_EQ(cpu["modelName"], Trimmed(Shell("grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'")));
  EXPECT_GE(cpu["usage"].get<double>(), 0.0);
  EXPECT_LE(cpu["usage"].get<double>(), 100.0);
}

TEST_F(SystemRoutes, TheInstanceConfigurationAndEnvironmentAreThisServers) {
  ::setenv("KVT_TERMINAL_PROBE_DSN", "postgres://probe:pw-in-url@db/terminal", 1);
  const json::Value stats = Data(admin_->Send("GET", "/api/system/stats"));
  ::unsetenv("KVT_TERMINAL_PROBE_DSN");

  const auto& inst = stats["instance"];
  EXPECT_EQ(inst["binpath"], std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_GT(inst["uptime"].get<double>(), 0.0);
  const auto& mem = inst["memusage"];
  EXPECT_GT(mem["rss"].get<std::uint64_t>(), 1u << 20);
  EXPECT_GT(mem["allocated"].get<std::uint64_t>(), 0u);
  EXPECT_GE(mem["sys"].get<std::uint64_t>(), mem["allocated"].get<std::uint64_t>());
  EXPECT_GE(mem["goroutines"].get<std::int64_t>(), 2);
  EXPECT_EQ(mem.size(), 10u);

  EXPECT_EQ(stats["environment"]["KVT_TERMINAL_PROBE_DSN"], "postgres://probe:****@db/terminal");
  EXPECT_EQ(stats.dump().find("pw-in-url"), std::string::npos);

  // The command line the server was started with.
  EXPECT_EQ(stats["cliFlags"]["db-path"], (server_->Dir() / "terminal.db").string());
  EXPECT_EQ(stats["cliFlags"]["address"], "127.0.0.1:" + std::to_string(server_->Port()));

  const auto& config = stats["config"];
  EXPECT_EQ(config.size(), 18u);
  EXPECT_EQ(config["sessionLifetime"], 168);
  EXPECT_EQ(config["tlsEnabled"], false);
  EXPECT_TRUE(config["letsEncryptCertificateDomains"].is_array());
  EXPECT_TRUE(stats["notificationServices"].is_object());
  for (const char* key : {"cpu", "memory", "disk", "os", "networkConnections", "instance", "config", "environment",
                          "cliFlags", "notificationServices"}) {
    EXPECT_TRUE(stats.contains(key)) << key;
  }
  EXPECT_EQ(stats.size(), 10u);
}

// A setting whose row is gone reads as its declared default, the same one
// every other reader of the key gets.
TEST_F(SystemRoutes, TheConfigurationFallsBackToTheDeclaredDefaults) {
  struct Case {
    const char* field;
    std::string_view key;
    json::Value want;
  };
  const Case cases[] = {
      {"sessionLifetime", session::kSessionLifetime.name, session::kSessionLifetime.fallback},
      {"dateFormat", user::kDateFormat.name, std::string(user::kDateFormat.fallback)},
      {"timeFormat", user::kTimeFormat.name, std::string(user::kTimeFormat.fallback)},
      {"letsEncryptAutoRenew", letsencrypt::keys::kAutoRenew.name, letsencrypt::keys::kAutoRenew.fallback},
      {"letsEncryptChallengeMethod", letsencrypt::keys::kChallengeMethod.name,
       std::string(letsencrypt::keys::kChallengeMethod.fallback)},
  };
  conf::Config& core = conf::Instance(conf::kCoreAppID);
  for (const auto& c : cases) core.DeleteSetting(c.key);
  const json::Value config = Data(admin_->Send("GET", "/api/system/stats"))["config"];
  conf::SetupSettings();  // the core rows back for the other cases
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(config[c.field], c.want);
  }
}

// The counts by type agree with what each user's own list of enabled
// channels says, and follow a channel that is added.
TEST_F(SystemRoutes, NotificationServicesCountEveryUsersEnabledChannelsByType) {
  auto by_type = [] {
    std::map<std::string, std::int64_t> counts;
    for (RawClient* who : {admin_, user_}) {
      const json::Value enabled = Data(who->Send("GET", "/api/notifications/enabled"));
      for (const auto& svc : enabled) ++counts[svc["type"].get<std::string>()];
    }
    return counts;
  };
  auto reported = [] {
    std::map<std::string, std::int64_t> counts;
    const json::Value stats = Data(admin_->Send("GET", "/api/system/stats"));
    for (const auto& [type, n] : stats["notificationServices"].items()) counts[type] = n.get<std::int64_t>();
    return counts;
  };
  const auto before = by_type();
  EXPECT_EQ(before.at("desktopNotification"), 2) << "both users have their desktop channel";
  EXPECT_EQ(reported(), before);

  const json::Value hook = {{"label", "Hook"}, {"config", {{"url", "http://127.0.0.1:9/"}}}};
  Data(user_->Send("POST", "/api/notification/service/save/webhook", hook.dump()));
  auto after = before;
  ++after["webhook"];
  EXPECT_EQ(by_type(), after);
  EXPECT_EQ(reported(), after);
}

TEST_F(SystemRoutes, TheDumpListsEveryThreadOfTheProcess) {
  const auto before = Tasks();
  const json::Value data = Data(admin_->Send("GET", "/api/system/pprof"));
  const auto after = Tasks();
  const std::string dump = data["dump"].get<std::string>();
  int listed = 0;
  for (pid_t tid : before) {
    if (!after.count(tid)) continue;
    EXPECT_NE(dump.find("thread " + std::to_string(tid) + " ["), std::string::npos) << "task " << tid;
    ++listed;
  }
  EXPECT_GE(listed, 3);
  const std::string ts = data["timestamp"].get<std::string>();
  EXPECT_EQ(ts.back(), 'Z') << ts;
}

}  // namespace
}  // namespace sysinfo
