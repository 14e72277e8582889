// The confined child: reads its plan, restricts itself with Landlock and
// replaces itself with the command. It never runs the command unconfined:
// any failure on the way ends in the set-up error path (exit 126).

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/agents/exec/helper.hpp"

namespace agents::exec {
namespace {

constexpr const char* kHelperArg = "__agents-landlock-helper__";
constexpr const char* kPlanEnv = "KVT_AGENTS_LANDLOCK_PLAN";

struct HelperPlan {
  std::string mode;
  std::vector<std::string> roots;
  bool network = false;
};

// The plan as the parent wrote it; any other shape is a set-up failure.
bool ParsePlan(const std::string& text, HelperPlan& out, std::string& err) {
  const nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) {
    err = "plan: not a JSON object";
    return false;
  }
  const auto mode = v.find("mode");
  const auto roots = v.find("roots");
  const auto network = v.find("network");
  if (mode == v.end() || !mode->is_string()) {
    err = "plan: no mode";
    return false;
  }
  out.mode = mode->get<std::string>();
  if (out.mode != "read-only" && out.mode != "workspace-write") {
    err = "plan: unknown mode " + out.mode;
    return false;
  }
  if (roots == v.end() || !roots->is_array()) {
    err = "plan: no roots";
    return false;
  }
  for (const auto& r : *roots) {
    if (!r.is_string()) {
      err = "plan: a root is not a text";
      return false;
    }
    out.roots.push_back(r.get<std::string>());
  }
  out.network = network != v.end() && network->is_boolean() && network->get<bool>();
  return true;
}

int Probe() {
  const long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return v < 0 ? 0 : static_cast<int>(v);
}

// The kernel headers this program is built with may predate the later
// Landlock versions; their values are fixed by the kernel's ABI.
constexpr std::uint64_t kFsExecute = 1ULL << 0;
constexpr std::uint64_t kFsWriteFile = 1ULL << 1;
constexpr std::uint64_t kFsReadFile = 1ULL << 2;
constexpr std::uint64_t kFsReadDir = 1ULL << 3;
constexpr std::uint64_t kFsRefer = 1ULL << 13;      // ABI 2
constexpr std::uint64_t kFsTruncate = 1ULL << 14;   // ABI 3
constexpr std::uint64_t kFsIoctlDev = 1ULL << 15;   // ABI 5
constexpr std::uint64_t kFsAbi1 = (1ULL << 13) - 1;  // execute .. make_sym
constexpr std::uint64_t kNetBindTcp = 1ULL << 0;     // ABI 4
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;  // ABI 4
constexpr int kRulePathBeneath = 1;

// The ruleset attribute as the kernel reads it from ABI 4 on; older kernels
// are given only its first field's size.
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
};

struct PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
} __attribute__((packed));

std::uint64_t FsRights(int abi) {
  std::uint64_t r = kFsAbi1;
  if (abi >= 2) r |= kFsRefer;
  if (abi >= 3) r |= kFsTruncate;
  if (abi >= 5) r |= kFsIoctlDev;
  return r;
}

std::string ReadAll(const char* path) {
  std::string out;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < (1 << 20)) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

[[noreturn]] void SetupFailed(const char* plan_path, const std::string& reason) {
  if (plan_path != nullptr && *plan_path != '\0') {
    const std::string err_path = std::string(plan_path) + ".setuperr";
    const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, reason.data(), reason.size());
      ::close(fd);
    }
  }
  const std::string line = "landlock helper: " + reason + "\n";
  (void)!::write(1, line.data(), line.size());
  std::_Exit(126);
}

bool AddRule(int ruleset, const std::string& path, std::uint64_t rights, std::string& err) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    err = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  PathBeneathAttr attr{.allowed_access = rights, .parent_fd = fd};
  const long rc = ::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &attr, 0);
  const int e = errno;
  ::close(fd);
  if (rc != 0) {
    err = "add rule " + path + ": " + std::strerror(e);
    return false;
  }
  return true;
}

}  // namespace

std::optional<int> RunHelperMode(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], kHelperArg) != 0) return std::nullopt;
  const char* plan_path = std::getenv(kPlanEnv);
  if (plan_path == nullptr || *plan_path == '\0') SetupFailed(nullptr, std::string(kPlanEnv) + " is not set");
  if (argc < 3) SetupFailed(plan_path, "no command given");
  HelperPlan parsed;
  std::string perr;
  if (!ParsePlan(ReadAll(plan_path), parsed, perr)) SetupFailed(plan_path, perr);
  const HelperPlan* plan = &parsed;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) SetupFailed(plan_path, std::string("no_new_privs: ") + std::strerror(errno));
  const int abi_value = Probe();
  const int* abi = &abi_value;
  if (*abi < 1) SetupFailed(plan_path, "kernel has no Landlock support");

  const std::uint64_t fs = FsRights(*abi);
  RulesetAttr attr{.handled_access_fs = fs, .handled_access_net = 0};
  std::size_t attr_size = sizeof(std::uint64_t);
  if (*abi >= 4 && !plan->network) {
    attr.handled_access_net = kNetBindTcp | kNetConnectTcp;  // no rule: every TCP bind and connect refused
    attr_size = sizeof attr;
  }
  const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0);
  if (ruleset < 0) SetupFailed(plan_path, std::string("create ruleset: ") + std::strerror(errno));
  const int rs = static_cast<int>(ruleset);
  std::string err;
  // Reading and running programs is allowed everywhere.
  std::uint64_t read = kFsExecute | kFsReadFile | kFsReadDir;
  if (*abi >= 5) read |= kFsIoctlDev;
  if (!AddRule(rs, "/", read, err)) SetupFailed(plan_path, err);
  // Output to /dev/null works in both modes.
  std::uint64_t devnull = kFsWriteFile | kFsReadFile;
  if (*abi >= 3) devnull |= kFsTruncate;
  if (!AddRule(rs, "/dev/null", devnull, err)) SetupFailed(plan_path, err);
  if (plan->mode == "workspace-write") {
    for (const std::string& root : plan->roots)
      if (!AddRule(rs, root, fs, err)) SetupFailed(plan_path, err);
  }
  if (::syscall(SYS_landlock_restrict_self, rs, 0) != 0)
    SetupFailed(plan_path, std::string("restrict self: ") + std::strerror(errno));
  ::close(rs);
  ::unsetenv(kPlanEnv);
  ::execvp(argv[2], argv + 2);
  SetupFailed(plan_path, std::string("exec ") + argv[2] + ": " + std::strerror(errno));
}

}  // namespace agents::exec
