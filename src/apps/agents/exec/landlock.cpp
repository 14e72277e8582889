#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "apps/agents/exec/exec.hpp"
#include "files/server_paths.hpp"
#include "global/format.hpp"
#include "global/json.hpp"

extern char** environ;

namespace agents::exec {

const global::Error ErrBackendUnavailable = global::Error::New("exec backend unavailable");
const global::Error ErrSandboxSetup = global::Error::New("landlock sandbox setup failed");

global::Result<int> ProbeABI() {
#ifdef SYS_landlock_create_ruleset
  const long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (v >= 0) return static_cast<int>(v);
  // Not built into the kernel, or switched off at boot: no Landlock.
  if (errno == ENOSYS || errno == EOPNOTSUPP) return 0;
  return global::Errorf("landlock probe: %s", std::strerror(errno));
#else
  return 0;
#endif
}

LandlockManager::LandlockManager(LandlockOptions opts) : opts_(std::move(opts)) {
  if (!opts_.probe) opts_.probe = ProbeABI;
}

void LandlockManager::ProbeOnce() {
  std::call_once(probe_once_, [this] {
    auto v = opts_.probe();
    if (v.ok()) {
      abi_ = *v;
    } else {
      abi_err_ = v.error();
    }
  });
}

int LandlockManager::ABI() {
  ProbeOnce();
  return abi_;
}

global::Error LandlockManager::Available(const context::Context&) {
  ProbeOnce();
  if (abi_err_) return global::Errorf("%w: native Landlock sandbox unavailable: %v", ErrBackendUnavailable, abi_err_);
  if (abi_ > 0) return {};
  return global::Errorf(
      "%w: kernel has no Landlock support (ABI 0) — configure the container exec backend (exec.backend=container)",
      ErrBackendUnavailable);
}

global::Result<Plan> BuildPlan(const Request& req) {
  if (req.Mode != kReadOnly && req.Mode != kWorkspaceWrite)
    return global::Errorf("%w: mode %q is not served by the native backend", ErrBackendUnavailable, req.Mode);
  if (req.Binds.empty()) return global::Errorf("%w: no workspace roots to expose", ErrBackendUnavailable);
  // The child has no network: its commands could reach the server's own
  // listeners and every loopback and private service, past the address
  // policy that every other outbound connection passes.
  Plan p{.mode = req.Mode, .network = false};
  for (const std::string& b : req.Binds) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(b, ec);
    if (ec || b.empty()) {
      return global::Errorf("%w: bind %q: %v", ErrBackendUnavailable, b,
                            ec ? ec.message() : std::string("empty path"));
    }
    std::string root = abs.lexically_normal().string();
    // lexically_normal keeps a trailing separator; the plan wants clean paths.
    if (root.size() > 1 && root.back() == '/') root.pop_back();
    // A root that is one of the server's own files is not exposed.
    if (files::IsServerPath(root)) continue;
    p.roots.push_back(std::move(root));
  }
  if (p.roots.empty()) return global::Errorf("%w: no workspace roots to expose", ErrBackendUnavailable);
  // An entry that holds a root (the data directory around the default
  // workspaces) was judged with the root already; the child carves out
  // the entries below what it grants.
  std::vector<std::string> forms = p.roots;
  for (const std::string& r : p.roots) {
    char real[PATH_MAX];
    if (::realpath(r.c_str(), real) != nullptr) forms.emplace_back(real);
  }
  for (std::string& e : files::ServerPaths()) {
    bool holds_root = false;
    for (const std::string& r : forms)
      holds_root = holds_root || r == e || (r.size() > e.size() && r.compare(0, e.size(), e) == 0 && r[e.size()] == '/');
    if (!holds_root) p.deny.push_back(std::move(e));
  }
  // The processes around the command (the server's command line among
  // them) stay unread even under a root that holds them ("/").
  for (const char* kernel : {"/proc", "/sys"}) p.deny.emplace_back(kernel);
  return p;
}

std::string EncodePlan(const Plan& p) {
  json::Value roots = json::Value::array();
  for (const auto& r : p.roots) roots.push_back(r);
  std::string out = "{\"mode\":";
  json::AppendString(out, p.mode);
  out += ",\"roots\":";
  out += roots.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += ",\"network\":";
  out += p.network ? "true" : "false";
  json::Value deny = json::Value::array();
  for (const auto& d : p.deny) deny.push_back(d);
  out += ",\"deny\":";
  out += deny.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += "}";
  std::string escaped;
  for (char c : out) {
    if (c == '<') escaped += "\\u003c";
    else if (c == '>') escaped += "\\u003e";
    else if (c == '&') escaped += "\\u0026";
    else escaped += c;
  }
  return escaped + "\n";
}

global::Result<Plan> DecodePlan(std::string_view text) {
  auto v = json::Parse(text);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return global::Error::New("plan is not an object");
  Plan p;
  p.mode = json::ValueOr<std::string>(*v, "mode", "");
  p.network = json::ValueOr<bool>(*v, "network", false);
  const json::Value roots = json::ValueOr<json::Value>(*v, "roots", json::Value());
  if (!roots.is_array()) return global::Error::New("plan has no roots");
  for (const auto& r : roots) {
    if (!r.is_string()) return global::Error::New("plan root is not a text");
    p.roots.push_back(r.get<std::string>());
  }
  const json::Value deny = json::ValueOr<json::Value>(*v, "deny", json::Value::array());
  if (!deny.is_array()) return global::Error::New("plan deny is not a list");
  for (const auto& d : deny) {
    if (!d.is_string()) return global::Error::New("plan deny entry is not a text");
    p.deny.push_back(d.get<std::string>());
  }
  if (p.mode != kReadOnly && p.mode != kWorkspaceWrite) return global::Errorf("plan mode %q unknown", p.mode);
  return p;
}

std::string LevelFor(int abi, bool network) { return abi >= 3 && (network || abi >= 4) ? "full" : "partial"; }

std::vector<std::string> ProcessEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> SandboxedEnv(const std::vector<std::string>& env) {
  static constexpr std::string_view kKeep[] = {"PATH",       "HOME",         "USER",       "LOGNAME",    "SHELL",
                                               "TMPDIR",     "SSL_CERT_FILE", "SSL_CERT_DIR", "HTTP_PROXY", "HTTPS_PROXY",
                                               "NO_PROXY",   "http_proxy",   "https_proxy", "no_proxy"};
  std::vector<std::string> out;
  for (const std::string& e : env) {
    const std::size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view name(e.data(), eq);
    for (std::string_view k : kKeep) {
      if (name == k) {
        out.push_back(e);
        break;
      }
    }
  }
  out.insert(out.end(), {"TERM=dumb", "NO_COLOR=1", "LC_ALL=C"});
  return out;
}

std::vector<std::string> UnconfinedEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const std::string& e : env) {
    const std::size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string upper = e.substr(0, eq);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.starts_with("KVT_")) continue;
    if (upper.find("KEY") != std::string::npos || upper.find("SECRET") != std::string::npos ||
        upper.find("TOKEN") != std::string::npos || upper.find("PASSWORD") != std::string::npos)
      continue;
    out.push_back(e);
  }
  return out;
}

std::string FirstLine(std::string_view s) {
  const std::size_t nl = s.find('\n');
  std::string_view l = nl == std::string_view::npos ? s : s.substr(0, nl);
  while (!l.empty() && std::isspace(static_cast<unsigned char>(l.front()))) l.remove_prefix(1);
  while (!l.empty() && std::isspace(static_cast<unsigned char>(l.back()))) l.remove_suffix(1);
  return std::string(l);
}

namespace {

// Removes the plan file and its companion when Run returns.
struct PlanFiles {
  std::string plan, setup_err;
  ~PlanFiles() {
    if (!plan.empty()) ::unlink(plan.c_str());
    if (!setup_err.empty()) ::unlink(setup_err.c_str());
  }
};

// The helper program: the small one beside the running executable when it
// is installed (it starts in a fraction of the server's time: no server
// libraries to load and bind), else the running executable itself.
global::Result<std::string> HelperExe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return global::Error::New("cannot find executable path");
  const std::filesystem::path beside = p.parent_path() / kHelperProgram;
  if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  return p.string();
}

}  // namespace

global::Result<Result> LandlockManager::Run(const context::Context& c, const Request& req, std::string* partial) {
  if (req.Mode == kDangerFullAccess) {
    RunSpec spec{.argv = req.Argv, .cwd = req.Cwd, .env = UnconfinedEnv(ProcessEnv()), .timeout_sec = req.TimeoutSec};
    auto r = RunProcess(c, spec, partial);
    if (r.ok()) r->Enforcement = "none";
    return r;
  }
  if (auto err = Available(c)) return err;
  auto plan = BuildPlan(req);
  if (!plan.ok()) return plan.error();
  // The child's socket filter refuses network on every ABI, so only the
  // file rules decide the level.
  const std::string level = LevelFor(abi_, true);

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/agents-landlock-XXXXXX.json";
  // mkstemps creates the file exclusively with mode 0600.
  const int fd = ::mkstemps(pattern.data(), 5);
  if (fd < 0) return global::Errorf("%w: plan temp file: %v", ErrBackendUnavailable, std::strerror(errno));
  PlanFiles files{.plan = pattern, .setup_err = pattern + ".setuperr"};
  const std::string body = EncodePlan(*plan);
  const ssize_t n = ::write(fd, body.data(), body.size());
  if (n != static_cast<ssize_t>(body.size())) {
    const int e = n < 0 ? errno : EIO;
    ::close(fd);
    return global::Errorf("%w: encode plan: %v", ErrBackendUnavailable, std::strerror(e));
  }
  if (::close(fd) != 0) return global::Errorf("%w: write plan: %v", ErrBackendUnavailable, std::strerror(errno));

  std::string exe = opts_.self_exe;
  if (exe.empty()) {
    auto self = HelperExe();
    if (!self.ok()) return global::Errorf("%w: re-exec helper: %v", ErrBackendUnavailable, self.error());
    exe = *self;
  }
  RunSpec spec{.cwd = req.Cwd,
               .env = SandboxedEnv(ProcessEnv()),
               .extra_env = {std::string(kPlanEnv) + "=" + files.plan},
               .confined = true,
               .timeout_sec = req.TimeoutSec,
               .setup_err_path = files.setup_err};
  spec.argv.push_back(exe);
  spec.argv.push_back(kHelperArg);
  spec.argv.insert(spec.argv.end(), req.Argv.begin(), req.Argv.end());
  auto r = RunProcess(c, spec, partial);
  if (!r.ok()) {
    if (r.error().Is(ErrSandboxSetup)) {
      if (partial != nullptr) partial->clear();
      return global::Errorf("%w: %v", ErrBackendUnavailable, r.error());
    }
    return r.error();
  }
  r->Enforcement = level;
  return r;
}

}  // namespace agents::exec
