// The confined child: reads its plan, restricts itself with Landlock and
// replaces itself with the command. It never runs the command unconfined:
// any failure on the way ends in the set-up error path (exit 126).

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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
  std::vector<std::string> deny;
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
  if (const auto deny = v.find("deny"); deny != v.end()) {
    if (!deny->is_array()) {
      err = "plan: deny is not a list";
      return false;
    }
    for (const auto& d : *deny) {
      if (!d.is_string()) {
        err = "plan: a denied path is not a text";
        return false;
      }
      out.deny.push_back(d.get<std::string>());
    }
  }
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
  std::uint64_t scoped;  // ABI 6
};
constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;        // ABI 6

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

bool AddRuleFd(int ruleset, int fd, const std::string& path, std::uint64_t rights, std::string& err) {
  PathBeneathAttr attr{.allowed_access = rights, .parent_fd = fd};
  if (::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &attr, 0) != 0) {
    err = "add rule " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool AddRule(int ruleset, const std::string& path, std::uint64_t rights, std::string& err) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    err = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool ok = AddRuleFd(ruleset, fd, path, rights, err);
  ::close(fd);
  return ok;
}

bool UnderOrEqual(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  if (dir == "/") return !path.empty() && path[0] == '/';
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// The rights a rule on a file (not a directory) may carry.
std::uint64_t FileRights(std::uint64_t rights) {
  return rights & (kFsExecute | kFsWriteFile | kFsReadFile | kFsTruncate | kFsIoctlDev);
}

// Grants `rights` beneath the directory `dir` (its real path) unless one
// of the denied paths lies inside it: then each of its entries is granted
// on its own, the denied ones left out and the ones on the way to a denied
// path split the same way. Links are not followed (their targets have
// rules of their own or none). What is denied stays unreachable, whatever
// the rule on a directory above it would have allowed.
bool GrantExcept(int rs, const std::string& dir, std::uint64_t rights, const std::vector<std::string>& deny,
                 int depth, std::string& err) {
  for (const std::string& d : deny)
    if (UnderOrEqual(dir, d)) return true;  // the directory itself is denied
  bool split = false;
  for (const std::string& d : deny) split = split || UnderOrEqual(d, dir);
  if (!split) return AddRule(rs, dir, rights, err);
  // The directory's names stay listable; nothing in it may be removed,
  // replaced or made, so the denied entry stays as it is.
  if ((rights & kFsReadDir) != 0 && !AddRule(rs, dir, kFsReadDir, err)) return false;
  if (depth > 64) return true;  // nothing granted below this depth
  DIR* dp = ::opendir(dir.c_str());
  if (dp == nullptr) return true;  // an unreadable directory is simply not granted
  bool ok = true;
  while (dirent* de = ::readdir(dp)) {
    const std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      ok = GrantExcept(rs, path, rights, deny, depth + 1, err);
    } else {
      bool denied = false;
      for (const std::string& d : deny) denied = denied || UnderOrEqual(path, d);
      if (denied) continue;
      const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      ok = AddRuleFd(rs, fd, path, FileRights(rights), err);
      ::close(fd);
    }
    if (!ok) break;
  }
  ::closedir(dp);
  return ok;
}

// GrantExcept on the real path of `path`. A path that does not exist is
// not granted; for a `required` one (a root of the plan) that is a set-up
// failure.
bool Grant(int rs, const std::string& path, std::uint64_t rights, const std::vector<std::string>& deny,
           std::string& err, bool required = false) {
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) == nullptr) {
    if (!required) return true;
    err = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st{};
  if (::stat(real, &st) != 0) return true;
  if (!S_ISDIR(st.st_mode)) {
    for (const std::string& d : deny)
      if (UnderOrEqual(real, d)) return true;
    return AddRule(rs, real, FileRights(rights), err);
  }
  return GrantExcept(rs, real, rights, deny, 0, err);
}

// Where programs, their libraries and the system's configuration live:
// what a command needs to start, and nothing of the server's or of other
// users' work.
constexpr const char* kSystemDirs[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc"};
constexpr const char* kReadDevices[] = {"/dev/zero", "/dev/urandom", "/dev/random"};
constexpr const char* kWriteDevices[] = {"/dev/null", "/dev/full"};

// No socket may be made (every family but netlink, which reaches only the
// kernel), and io_uring, which could make one past this filter, is gone;
// calls of another architecture's table are refused outright. Pipes and
// socket pairs between the command's own processes still work.
bool DenySockets(std::string& err) {
  constexpr std::uint32_t kErrno = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);
  constexpr std::uint32_t kNoSys = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
  sock_filter prog[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, kNoSys),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      // The x32 table shares the architecture tag.
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kNoSys),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kNoSys),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, kErrno),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog fprog{.len = static_cast<unsigned short>(sizeof prog / sizeof prog[0]), .filter = prog};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0) != 0) {
    err = std::string("seccomp: ") + std::strerror(errno);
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
  RulesetAttr attr{.handled_access_fs = fs, .handled_access_net = 0, .scoped = 0};
  std::size_t attr_size = sizeof(std::uint64_t);
  if (*abi >= 4) {
    attr.handled_access_net = kNetBindTcp | kNetConnectTcp;  // no rule: every TCP bind and connect refused
    attr_size = 2 * sizeof(std::uint64_t);
  }
  if (*abi >= 6) {
    // No signal to the server or any process outside the sandbox.
    attr.scoped = kScopeAbstractUnix | kScopeSignal;
    attr_size = sizeof attr;
  }
  const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0);
  if (ruleset < 0) SetupFailed(plan_path, std::string("create ruleset: ") + std::strerror(errno));
  const int rs = static_cast<int>(ruleset);
  std::string err;
  // Reading and running programs: the system's directories and the roots;
  // nothing of the server's own files, even inside them.
  std::uint64_t read = kFsExecute | kFsReadFile | kFsReadDir;
  for (const char* dir : kSystemDirs)
    if (!Grant(rs, dir, read, plan->deny, err)) SetupFailed(plan_path, err);
  for (const char* dev : kReadDevices)
    if (!Grant(rs, dev, kFsReadFile, plan->deny, err)) SetupFailed(plan_path, err);
  // Output to /dev/null works in both modes.
  std::uint64_t devnull = kFsWriteFile | kFsReadFile;
  if (*abi >= 3) devnull |= kFsTruncate;
  for (const char* dev : kWriteDevices)
    if (!Grant(rs, dev, devnull, plan->deny, err)) SetupFailed(plan_path, err);
  const std::uint64_t on_roots = plan->mode == "workspace-write" ? fs : read;
  for (const std::string& root : plan->roots)
    if (!Grant(rs, root, on_roots, plan->deny, err, true)) SetupFailed(plan_path, err);
  if (!DenySockets(err)) SetupFailed(plan_path, err);
  if (::syscall(SYS_landlock_restrict_self, rs, 0) != 0)
    SetupFailed(plan_path, std::string("restrict self: ") + std::strerror(errno));
  ::close(rs);
  ::unsetenv(kPlanEnv);
  ::execvp(argv[2], argv + 2);
  SetupFailed(plan_path, std::string("exec ") + argv[2] + ": " + std::strerror(errno));
}

}  // namespace agents::exec
