#include "sysinfo/sysinfo.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "conf/config.hpp"
#include "crypto/hex.hpp"
#include "ddns/keys.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/mask.hpp"
#include "global/readjson.hpp"
#include "global/time.hpp"
#include "letsencrypt/keys.hpp"
#include "notifications/registry.hpp"
#include "online_services/client.hpp"
#include "program/keys.hpp"
#include "session/keys.hpp"
#include "session/session.hpp"
#include "stacks/stacks.hpp"
#include "sysinfo/internal/log.hpp"
#include "themes/keys.hpp"
#include "user/keys.hpp"
#include "web/routes.hpp"

extern char** environ;

namespace sysinfo {

namespace {

constexpr std::string_view kEnvPrefix = "KVT_TERMINAL_";
constexpr std::string_view kSecretVariable = "KVT_TERMINAL_ENCRYPTION_SECRET";

// Processor time of the whole machine, from the first line of /proc/stat.
struct CPUTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

std::optional<CPUTimes> ReadCPUTimes(const std::string& proc) {
  std::ifstream in(proc + "/stat");
  std::string label;
  if (!(in >> label) || label != "cpu") return std::nullopt;
  // user nice system idle iowait irq softirq steal (guest time is already
  // counted in user and nice)
  std::uint64_t v[8] = {};
  for (auto& x : v) {
    if (!(in >> x)) return std::nullopt;
  }
  CPUTimes t;
  for (auto x : v) t.total += x;
  t.busy = t.total - v[3] - v[4];
  return t;
}

// Taken when the program is loaded: the report's process uptime and the
// first report's processor usage count from here.
const auto kProcessStart = std::chrono::steady_clock::now();
const CPUTimes kLoadCPU = ReadCPUTimes("/proc").value_or(CPUTimes{});

global::Error Failf(const char* format, const global::Error& cause) { return global::Errorf(format, cause); }

std::string Trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\n");
  return s.substr(b, e - b + 1);
}

// --- network interfaces ---------------------------------------------------

std::string HardwareAddr(const sockaddr_ll* ll) {
  if (ll == nullptr || ll->sll_halen == 0) return "";
  std::string out;
  for (int i = 0; i < ll->sll_halen; ++i) {
    if (i > 0) out += ':';
    crypto::AppendHexByte(out, ll->sll_addr[i]);
  }
  return out;
}

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const unsigned char* bytes = nullptr;
  std::size_t n = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits += __builtin_popcount(bytes[i]);
  return bits;
}

std::optional<std::string> AddrText(const sockaddr* addr, const sockaddr* mask) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof buf);
  } else if (addr->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buf, sizeof buf);
  } else {
    return std::nullopt;
  }
  return std::string(buf) + "/" + std::to_string(PrefixLength(mask));
}

json::Value FlagTexts(unsigned flags) {
  json::Value out = json::Value::array();
  if (flags & IFF_UP) out.push_back("up");
  if (flags & IFF_BROADCAST) out.push_back("broadcast");
  if (flags & IFF_LOOPBACK) out.push_back("loopback");
  if (flags & IFF_POINTOPOINT) out.push_back("pointtopoint");
  if (flags & IFF_MULTICAST) out.push_back("multicast");
  if (flags & IFF_RUNNING) out.push_back("running");
  return out;
}

std::int64_t InterfaceMTU(const std::string& name) {
  std::ifstream in("/sys/class/net/" + name + "/mtu");
  std::int64_t mtu = 0;
  in >> mtu;
  return mtu;
}

global::Result<json::Value> NetworkInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return global::Errorf("getifaddrs: %s", std::strerror(errno));
  struct Entry {
    unsigned index = 0;
    json::Value value;
  };
  std::vector<Entry> entries;
  auto find = [&](const std::string& name) -> json::Value& {
    for (auto& e : entries) {
      if (e.value["name"] == name) return e.value;
    }
    Entry e;
    e.index = ::if_nametoindex(name.c_str());
    e.value = {{"index", e.index}, {"mtu", InterfaceMTU(name)}, {"name", name}, {"hardwareAddr", ""},
               {"flags", json::Value::array()}, {"addrs", json::Value::array()}};
    entries.push_back(std::move(e));
    return entries.back().value;
  };
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    json::Value& iface = find(a->ifa_name);
    iface["flags"] = FlagTexts(a->ifa_flags);
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_PACKET) {
      iface["hardwareAddr"] = HardwareAddr(reinterpret_cast<const sockaddr_ll*>(a->ifa_addr));
    } else if (auto text = AddrText(a->ifa_addr, a->ifa_netmask)) {
      iface["addrs"].push_back({{"addr", *text}});
    }
  }
  ::freeifaddrs(list);
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.index < b.index; });
  json::Value out = json::Value::array();
  for (auto& e : entries) out.push_back(std::move(e.value));
  return out;
}

// --- processor ------------------------------------------------------------

struct CPUInfo {
  int entries = 0;
  std::string model_name;
  double mhz = 0;
  std::set<std::pair<std::string, std::string>> cores;  // (physical id, core id)
};

global::Result<CPUInfo> ReadCPUInfo(const std::string& proc) {
  std::ifstream in(proc + "/cpuinfo");
  if (!in) return global::Error::New("cannot open " + proc + "/cpuinfo");
  CPUInfo info;
  std::string line, physical_id;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, colon));
    const std::string value = Trim(line.substr(colon + 1));
    if (key == "processor") {
      ++info.entries;
      physical_id.clear();
    } else if (info.entries == 1 && key == "model name") {
      info.model_name = value;
    } else if (info.entries == 1 && key == "cpu MHz") {
      info.mhz = std::strtod(value.c_str(), nullptr);
    } else if (key == "physical id") {
      physical_id = value;
    } else if (key == "core id") {
      info.cores.emplace(physical_id, value);
    }
  }
  return info;
}

global::Result<std::int64_t> PhysicalCores(const CPUInfo& info) {
  if (!info.cores.empty()) return static_cast<std::int64_t>(info.cores.size());
  // Without topology lines (some virtual machines) each processor counts.
  if (info.entries > 0) return static_cast<std::int64_t>(info.entries);
  return global::Error::New("no processor entries in /proc/cpuinfo");
}

global::Result<std::int64_t> LogicalCores() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) return global::Errorf("sysconf(_SC_NPROCESSORS_ONLN): %s", std::strerror(errno));
  return static_cast<std::int64_t>(n);
}

// --- memory, disk, host ----------------------------------------------------

std::map<std::string, std::uint64_t> ReadMeminfo(const std::string& proc) {
  std::map<std::string, std::uint64_t> out;
  std::ifstream in(proc + "/meminfo");
  std::string key;
  std::uint64_t value = 0;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    if (!(ls >> key >> value)) continue;
    if (!key.empty() && key.back() == ':') key.pop_back();
    ls >> unit;
    out[key] = unit == "kB" ? value * 1024 : value;
  }
  return out;
}

double Percent(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

global::Result<json::Value> Memory(const std::string& proc) {
  auto m = ReadMeminfo(proc);
  if (!m.count("MemTotal") || !m.count("MemAvailable")) return global::Error::New("no MemTotal/MemAvailable in /proc/meminfo");
  const std::uint64_t total = m["MemTotal"], available = m["MemAvailable"];
  // What is not available to new programs without swapping.
  const std::uint64_t used = total > available ? total - available : 0;
  return json::Value{{"total", total}, {"available", available}, {"used", used}, {"usedPercent", Percent(used, total)}};
}

global::Result<json::Value> Disk() {
  struct statvfs st {};
  if (::statvfs("/", &st) != 0) return global::Errorf("statvfs /: %s", std::strerror(errno));
  const std::uint64_t unit = st.f_frsize;
  const std::uint64_t total = st.f_blocks * unit, free = st.f_bavail * unit;
  const std::uint64_t used = (st.f_blocks - st.f_bfree) * unit;
  return json::Value{{"path", "/"}, {"total", total}, {"free", free}, {"used", used},
                     {"usedPercent", Percent(used, used + free)}};
}

std::map<std::string, std::string> ReadOSRelease() {
  std::map<std::string, std::string> out;
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
    out[line.substr(0, eq)] = value;
  }
  return out;
}

std::string CompilerVersion() {
#if defined(__clang__)
  return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("gcc ") + __VERSION__;
#else
  return "unknown";
#endif
}

global::Result<json::Value> Host(const std::string& proc) {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return global::Errorf("gethostname: %s", std::strerror(errno));
  struct utsname uts {};
  if (::uname(&uts) != 0) return global::Errorf("uname: %s", std::strerror(errno));
  std::ifstream up(proc + "/uptime");
  double uptime = 0;
  if (!(up >> uptime)) return global::Error::New("cannot read /proc/uptime");
  auto release = ReadOSRelease();
  const std::string platform = release["ID"];
  std::string family = release["ID_LIKE"];
  family = family.empty() ? platform : family.substr(0, family.find(' '));
  std::string version = release["VERSION_ID"];
  if (platform == "debian") {
    // Debian's point release is only in debian_version.
    std::ifstream dv("/etc/debian_version");
    std::string v;
    if (std::getline(dv, v) && !Trim(v).empty()) version = Trim(v);
  }
  return json::Value{{"hostname", name},
                     {"os", "linux"},
                     {"platform", platform},
                     {"platformFamily", family},
                     {"platformVersion", version},
                     {"kernelVersion", uts.release},
                     {"kernelArch", uts.machine},
                     {"uptime", static_cast<std::uint64_t>(uptime)},
                     {"goVersion", CompilerVersion()},
                     {"goArch", "amd64"},
                     {"goOS", "linux"}};
}

// --- the process ------------------------------------------------------------

std::string BinPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec || p.empty() ? "N/A" : p.string();
}

std::uint64_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::int64_t TaskCount() {
  std::error_code ec;
  std::int64_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n > 0 ? n : 1;
}

json::Value MemUsage() {
  // The allocator's figures stand in for the garbage collector's: live
  // bytes are those handed out from the heap and from mapped chunks.
  const struct mallinfo2 mi = ::mallinfo2();
  const std::uint64_t live = mi.uordblks + mi.hblkhd;
  const std::uint64_t reserved = mi.arena + mi.hblkhd;
  return {{"rss", ResidentBytes()},
          {"allocated", live},
          {"totalAlloc", 0},
          {"sys", reserved},
          {"heapAlloc", live},
          {"heapSys", reserved},
          {"heapInuse", live},
          {"heapReleased", 0},
          {"numGC", 0},
          {"goroutines", TaskCount()}};
}

json::Value Config(std::uint64_t user_id) {
  const conf::Config& cfg = conf::Instance(conf::kCoreAppID);
  namespace le = letsencrypt::keys;
  return {{"tlsEnabled", cfg.Get(0, server::kTLSEnabled)},
          {"sessionLifetime", cfg.Get(0, session::kSessionLifetime)},
          {"developerMode", cfg.Get(0, server::kDeveloperMode)},
          {"activeTheme", cfg.Get(user_id, themes::kActiveTheme)},
          {"dateFormat", cfg.Get(user_id, user::kDateFormat)},
          {"timeFormat", cfg.Get(user_id, user::kTimeFormat)},
          {"onlineServicesBaseUrl", online_services::EffectiveBaseURL()},
          {"waitingForVerification", cfg.Get(user_id, online_services::kWaitingKey)},
          {"ddnsActive", cfg.Get(0, ddns::kIsActive)},
          {"ddnsHostname", cfg.Get(0, ddns::kHostname)},
          {"ddnsLastError", cfg.Get(0, ddns::kLastUpdateError)},
          {"letsEncryptEnabled", cfg.Get(0, le::kEnabled)},
          {"letsEncryptDomains", cfg.Get(0, le::kDomains)},
          {"letsEncryptAutoRenew", cfg.Get(0, le::kAutoRenew)},
          {"letsEncryptUseStaging", cfg.Get(0, le::kUseStaging)},
          {"letsEncryptChallengeMethod", cfg.Get(0, le::kChallengeMethod)},
          {"letsEncryptCertificateExpiry", cfg.Get(0, le::kCertificateExpiry)},
          {"letsEncryptCertificateDomains", cfg.Get(0, le::kCertificateDomains)}};
}

// A probe's failure: the user's sentence, the reason logged.
global::Error ProbeFailed(std::string_view sentence, global::Error cause) {
  return global::NewExtError(global::kCodeInternal, std::move(cause), sentence);
}

}  // namespace

namespace internal {
struct State {
  std::atomic<std::uint64_t> last_busy{kLoadCPU.busy};
  std::atomic<std::uint64_t> last_total{kLoadCPU.total};
  std::optional<cmd::Context> command_line;
  std::string proc_dir = "/proc";  // the machine-wide figures' files
};
}  // namespace internal

namespace {
internal::State& St() { return global::SlotOf<internal::State>().Get(); }

// Busy share of all processors since the previous reading; no waiting.
global::Result<double> CPUUsage() {
  auto& st = St();
  auto now = ReadCPUTimes(st.proc_dir);
  if (!now) return global::Error::New("cannot read " + st.proc_dir + "/stat");
  const std::uint64_t busy = st.last_busy.exchange(now->busy);
  const std::uint64_t total = st.last_total.exchange(now->total);
  if (now->total <= total || now->busy < busy) return 0.0;
  return Percent(now->busy - busy, now->total - total);
}

void StatsRoute(web::Ctx& c) {
  auto report = Report(session::GetUserID(c));
  if (!report.ok()) {
    global::ReplyError(c, Log(), report.error());
    return;
  }
  global::ReplyOK(c, *report);
}

void PprofRoute(web::Ctx& c) {
  json::Value body = {{"dump", stacks::DumpAllStacks()}, {"timestamp", global::Time::Now().UTC()}};
  global::ReplyOK(c, body);
}

constexpr web::Route<> kRoutes[] = {
    {"GET", "/system/stats", &StatsRoute},
    {"GET", "/system/pprof", &PprofRoute},
};

}  // namespace

global::Installed<internal::State> InstallState() { return global::Install<internal::State>(); }

void SetCommandLine(const cmd::Context& ctx) { St().command_line = ctx; }

void internal::SetProcDir(std::string dir) { St().proc_dir = std::move(dir); }

global::Error RegisterRoutes(web::RouteGroup& api) { return web::Mount(api, kRoutes); }

global::Result<json::Value> Report(std::uint64_t user_id) {
  const std::string proc = St().proc_dir;
  auto net = NetworkInterfaces();
  if (!net.ok()) return ProbeFailed("Failed to get network interfaces", Failf("failed to get network interfaces: %w", net.error()));
  auto cpu = ReadCPUInfo(proc);
  if (!cpu.ok()) return ProbeFailed("Failed to get CPU info", Failf("failed to get CPU info: %w", cpu.error()));
  auto usage = CPUUsage();
  if (!usage.ok()) return ProbeFailed("Failed to get CPU usage", Failf("failed to get CPU usage: %w", usage.error()));
  auto memory = Memory(proc);
  if (!memory.ok()) return ProbeFailed("Failed to get memory info", Failf("failed to get memory info: %w", memory.error()));
  auto disk = Disk();
  if (!disk.ok()) return ProbeFailed("Failed to get disk usage", Failf("failed to get disk usage: %w", disk.error()));
  auto host = Host(proc);
  if (!host.ok()) return ProbeFailed("Failed to get host info", Failf("failed to get host info: %w", host.error()));
  auto physical = PhysicalCores(*cpu);
  if (!physical.ok()) {
    return ProbeFailed("Failed to get physical core count", Failf("failed to get physical core count: %w", physical.error()));
  }
  auto logical = LogicalCores();
  if (!logical.ok()) {
    return ProbeFailed("Failed to get logical core count", Failf("failed to get logical core count: %w", logical.error()));
  }

  json::Value cpu_json = json::Value::object();
  if (cpu->entries > 0) {
    cpu_json = {{"modelName", cpu->model_name},
                {"mhz", cpu->mhz},
                {"physicalCores", *physical},
                {"logicalCores", *logical},
                {"threadsPerCore", *physical == 0 ? 0 : *logical / *physical}};
  }
  cpu_json["usage"] = *usage;

  const auto& st = St();
  const cmd::Context* ctx = st.command_line ? &*st.command_line : nullptr;
  const double process_uptime =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - kProcessStart).count();
  json::Value out = {
      {"cpu", std::move(cpu_json)},
      {"memory", std::move(*memory)},
      {"disk", std::move(*disk)},
      {"os", std::move(*host)},
      {"networkConnections", std::move(*net)},
      {"instance",
       {{"binpath", BinPath()},
        {"basedir", conf::Instance(conf::kCoreAppID).Get(0, server::kAppDataBaseDir)},
        {"uptime", process_uptime},
        {"memusage", MemUsage()}}},
      {"config", Config(user_id)},
      {"environment", EditionEnvironmentVariables(environ)},
      {"cliFlags", ctx ? CLIFlags(*ctx) : json::Value::object()},
      {"notificationServices", NotificationServices()},
  };
  return out;
}

std::map<std::string, std::string> EditionEnvironmentVariables(char** env) {
  std::map<std::string, std::string> out;
  for (char** p = env; p != nullptr && *p != nullptr; ++p) {
    const std::string_view entry(*p);
    if (!entry.starts_with(kEnvPrefix)) continue;
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq), value = entry.substr(eq + 1);
    if (name == kSecretVariable) {
      if (!value.empty()) out[std::string(name)] = "[SET]";
      continue;
    }
    out[std::string(name)] = global::MaskDSN(value);
  }
  return out;
}

json::Value CLIFlags(const cmd::Context& ctx) {
  const auto& s = ctx.serve;
  json::Value out = {{"debug", ctx.global.debug}, {"session-db-no-logging", s.session_db_no_logging}};
  const std::pair<const char*, const std::string*> texts[] = {
      {"address", &s.address},         {"tls-address", &s.tls_address},       {"data-dir", &s.data_dir},
      {"tls-cert", &s.tls_cert},       {"tls-key", &s.tls_key},               {"db-type", &s.db_type},
      {"db-path", &s.db_path},         {"db-dsn", &s.db_dsn},                 {"session-db-type", &s.session_db_type},
      {"session-db-path", &s.session_db_path}};
  for (const auto& [name, value] : texts) out[name] = global::MaskDSN(*value);
  out["encryption-secret"] = s.encryption_secret.empty() ? "" : "[SET]";
  return out;
}

std::map<std::string, std::int64_t> NotificationServices() {
  std::map<std::string, std::int64_t> counts;
  for (const auto& svc : notifications::DefaultRegistry().ListEnabled()) ++counts[svc["type"].get<std::string>()];
  return counts;
}

}  // namespace sysinfo
