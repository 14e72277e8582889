#include "apps/agents/settings.hpp"

#include <pwd.h>
#include <unistd.h>

#include "datasrc/builtin/acp/acp.hpp"
#include "files/files.hpp"

namespace agents {

static_assert(kAcpAgents.name == datasrc::builtin::acp::kAgentsSetting.name);
static_assert(kAcpAllowNonAdmins.name == datasrc::builtin::acp::kAllowNonAdmins.name);

namespace {

enum Flag : unsigned {
  kRestart = 1,
  kAdvanced = 2,
  kHidden = 4,
  kSecret = 8,
  kUser = 16,
};

struct Def {
  std::string_view key;
  const char* type;
  json::Value value;
  int version;
  unsigned flags;
  const char* label;
  const char* category;
  const char* subcategory;
  int order;
  const char* description;
};

conf::Setting Build(const Def& d) {
  conf::Setting s = conf::Define(std::string(d.key), d.type, d.value);
  s.Label = d.label;
  s.Category = d.category;
  s.Subcategory = d.subcategory;
  s.Order = d.order;
  s.Description = d.description;
  s.Version = d.version;
  s.IsUserSpecific = (d.flags & kUser) != 0;
  s.Advanced = (d.flags & kAdvanced) != 0;
  s.HideFromSettingsUI = (d.flags & kHidden) != 0;
  s.Confidential = s.Encrypted = (d.flags & kSecret) != 0;
  s.RequiresRestart = (d.flags & kRestart) != 0;
  s.AppID = std::string(kAppID);
  return s;
}

json::Value Choices(std::initializer_list<std::pair<const char*, const char*>> list) {
  json::Value out = json::Value::array();
  for (const auto& [value, label] : list) out.push_back(json::Value{{"value", value}, {"label", label}});
  return out;
}

json::Value Width(int w) { return json::Value{{"width", w}}; }

constexpr const char* kPerm = "Permissions";
constexpr const char* kTerm = "Terminal access";
constexpr const char* kWeb = "Web access";
constexpr const char* kFs = "Filesystem access";

}  // namespace

std::string ServerAccountHome() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && pw.pw_dir != nullptr &&
      pw.pw_dir[0] != '\0')
    return pw.pw_dir;
  return {};
}

std::string DefaultBrowseBaseDir() {
  std::string home = ServerAccountHome();
  return home.empty() ? files::AppDataBaseDir() : home;
}

std::vector<conf::Setting> SettingDefinitions() {
  const json::Value none = json::Value::array();
  const std::vector<Def> defs = {
      {kExecBackend.name, conf::kTypeString, "", 3, kRestart, "Exec backend", kPerm, kTerm, 1,
       "Where the agents' shell commands run: empty for no shell tool, \"auto\" (Landlock with a container "
       "fallback), \"native\" (Landlock, Linux only) or \"container\" (docker or podman)."},
      {kHttpFetchAllowedUrls.name, conf::kTypeString, "", 1, 0, "Web fetch allowlist", kPerm, kWeb, 1,
       "Comma-separated URL patterns (scheme://host/path, a trailing /* matches any path) the fetch tool may read "
       "without asking."},
      {kWebSearchEnabled.name, conf::kTypeBool, false, 1, kRestart, "Web search", kPerm, kWeb, 2,
       "Offers the web search tool (Brave and Tavily with their keys, else a keyless search)."},
      {kWebSearchBraveKey.name, conf::kTypeString, "", 1, kRestart | kSecret, "Brave Search API key", kPerm, kWeb, 3,
       "Falls back to the BRAVE_API_KEY environment variable when empty."},
      {kWebSearchTavilyKey.name, conf::kTypeString, "", 1, kRestart | kSecret, "Tavily API key", kPerm, kWeb, 4,
       "Falls back to the TAVILY_API_KEY environment variable when empty."},
      {kFsBrowseMode.name, conf::kTypeString, "full", 3, 0, "Filesystem browse scope", kPerm, kFs, 1,
       "How much of the server's file system the project editor may browse: everything, the base directory, or "
       "each user's own folder in it."},
      {kFsBrowseBaseDir.name, conf::kTypeString, DefaultBrowseBaseDir(), 2, 0, "Filesystem browse base dir", kPerm,
       kFs, 2, "Parent directory of the \"base\" and \"user\" scopes."},
      {kExecNetwork.name, conf::kTypeString, "", 1, kRestart, "Shell network egress", kPerm, kTerm, 2,
       "Outbound network of sandboxed commands: empty inherits the older container setting, \"true\" allows, "
       "\"false\" denies."},
      {kExecContainerSocket.name, conf::kTypeString, "/var/run/docker.sock", 1, kHidden, "Container socket", kPerm,
       kTerm, 0, "The container engine's Unix socket."},
      {kExecContainerImage.name, conf::kTypeString, "debian:stable-slim", 1, kRestart | kAdvanced, "Container image",
       kPerm, kTerm, 5, "Image of the container backend."},
      {kExecContainerUser.name, conf::kTypeString, "", 1, kRestart | kAdvanced, "Container user", kPerm, kTerm, 6,
       "uid or uid:gid of container commands; empty is the server's own."},
      {kExecDefaultMode.name, conf::kTypeString, "workspace-write", 1, 0, "Default sandbox mode", kPerm, kTerm, 3,
       "Default sandbox of shell commands; \"danger-full-access\" needs the full-access grant."},
      {kExecAllowYolo.name, conf::kTypeBool, false, 2, 0, "Allow per-run full access ('Yolo')", kPerm, kTerm, 4,
       "Lets users run unsandboxed and without approvals, enforced on the server."},
      {kMemoryCards.name, conf::kTypeBool, true, 0, kUser, "Memory cards", "Memory", "", 0,
       "Memory pull tools and memory-card pushes in your runs."},
      {kMemoryV1Imported.name, conf::kTypeString, "", 0, kHidden, "Memory v1 imported", "Memory", "", 0,
       "Marker of the one-time import of the first memory corpus."},
      {kAichatMigrated.name, conf::kTypeInt, 0, 0, kHidden, "AI chat migrated", "Chat", "", 0,
       "Marker of the one-time migration of old AI chats."},
      {kMcpServers.name, conf::kTypeString, "", 0, kUser | kHidden | kSecret, "MCP servers", "General", "", 0,
       "Your outside MCP servers as a JSON array."},
      {kComposerSandbox.name, conf::kTypeString, "", 0, kUser | kHidden, "Composer sandbox mode", "Composer", "", 0,
       "Sandbox preset of the composer; empty is the default mode."},
      {kComposerApprovals.name, conf::kTypeString, "", 0, kUser | kHidden, "Composer approvals", "Composer", "", 0,
       "Approval preset of the composer; \"never\" needs the full-access grant."},
      {kGeneralDefaultConnection.name, conf::kTypeString, "", 0, kUser, "Default connection", "General", "", 0,
       "Your default AI connection."},
      {kComposerConnection.name, conf::kTypeString, "", 0, kUser | kHidden, "Composer connection", "Composer", "", 0,
       "The AI connection the composer used last."},
      {kComposerModel.name, conf::kTypeString, "", 0, kUser | kHidden, "Composer model", "Composer", "", 0,
       "The connection and model the composer used last, joined by a colon."},
      {kComposerThinking.name, conf::kTypeString, "off", 0, kUser | kHidden, "Composer thinking level", "Composer", "",
       0, "Reasoning level used last: off, low, medium or high."},
      {kRailSplitterWidth.name, conf::kTypeKeyVal, Width(300), 0, kUser | kHidden, "Rail splitter width", "General", "",
       0, "Width in pixels of the task rail."},
      {kRunviewMessageSplitter.name, conf::kTypeKeyVal, Width(0), 0, kUser | kHidden, "Message rail splitter width",
       "General", "", 0, "Width in pixels of the run view's message rail; 0 is the centred default."},
      {kRailCollapsed.name, conf::kTypeStrings, none, 0, kUser | kHidden, "Rail collapsed projects", "General", "", 0,
       "Projects the rail keeps collapsed."},
      {kMobileUI.name, conf::kTypeKeyVal, json::Value::object(), 0, kUser | kHidden, "Mobile UI preferences",
       "General", "", 0, "State of the mobile app."},
      {kRailWsCollapsed.name, conf::kTypeStrings, none, 0, kUser | kHidden, "Rail collapsed workspaces", "General",
       "", 0, "Workspaces the rail keeps collapsed."},
      {kToolsPolicies.name, conf::kTypeStrings, none, 0, kUser | kHidden, "Tool policies", "General", "", 0,
       "Per-tool policy pins: tool=auto, ask or deny."},
      {kToolsGroupPolicies.name, conf::kTypeStrings, none, 0, kUser | kHidden, "Tool group policies", "General", "",
       0, "Per-source default policies: source=auto, ask or deny."},
      {kRailTaskCollapsed.name, conf::kTypeStrings, none, 0, kUser | kHidden, "Rail collapsed tasks", "General", "", 0,
       "Tasks with sub-tasks the rail keeps collapsed."},
      {kRailVisibleProjects.name, conf::kTypeStrings, none, 0, kUser | kHidden, "Rail visible projects", "General",
       "", 0, "Projects the rail shows; empty shows all."},
      {kRailProjectsOrder.name, conf::kTypeStrings, none, 0, kUser | kHidden, "Rail project order", "General", "", 0,
       "Display order of the rail's projects."},
      {kToolsDisabled.name, conf::kTypeStrings, none, 0, kUser | kHidden, "Disabled agent tools", "General", "", 0,
       "Tools you switched off; they never join a run."},
      {kSearchMode.name, conf::kTypeString, "title", 0, kUser | kHidden, "Search mode", "General", "", 0,
       "Task search mode used last: title, content, user or assistant."},
      {kNotifyServiceID.name, conf::kTypeString, "", 0, kUser, "Notification service", "Notifications", "", 0,
       "Your notification service for agent alerts; empty for none."},
      {kNotifyOnNeedsAnswer.name, conf::kTypeBool, true, 0, kUser, "Notify on needs-answer", "Notifications", "", 0,
       "Notify when a run waits for your approval."},
      {kNotifyOnCompletion.name, conf::kTypeBool, true, 0, kUser, "Notify on completion", "Notifications", "", 0,
       "Notify when a run finishes."},
      {kShareEnabled.name, conf::kTypeBool, true, 0, kRestart, "Download links", "Sharing", "", 0,
       "Offers the download-link tool and serves its public, time-limited links."},
      {kSharePublicBaseUrl.name, conf::kTypeString, "", 0, 0, "Public base URL", "Sharing", "", 0,
       "This instance's address as reached from the internet; links are built against it."},
      {kShareDefaultTtl.name, conf::kTypeString, "24h", 0, 0, "Default link lifetime", "Sharing", "", 0,
       "Lifetime of a link when none is asked for, such as 24h."},
      {kShareMaxTtl.name, conf::kTypeString, "168h", 0, 0, "Maximum link lifetime", "Sharing", "", 0,
       "Upper bound of a link's lifetime."},
      {kShareMaxFileMiB.name, conf::kTypeInt, 2048, 0, 0, "Max file size (MiB)", "Sharing", "", 0,
       "Largest file that may become a link."},
      {kShareQuotaMiB.name, conf::kTypeInt, 10240, 0, 0, "Share quota per user (MiB)", "Sharing", "", 0,
       "Total size of a user's active links."},
      {kRemoteHelperAutoInstall.name, conf::kTypeBool, true, 0, 0, "Remote helper auto-install", "Remote", "", 0,
       "Installs or updates the helper program on a remote machine when a workspace connects over SSH."},
  };
  std::vector<conf::Setting> out;
  out.reserve(defs.size() + 2);
  for (const Def& d : defs) out.push_back(Build(d));
  out[0].Options["choices"] = Choices({{"", "Disabled — no shell tool"},
                                       {"auto", "Auto — Landlock, container fallback"},
                                       {"native", "Native — Landlock (Linux only)"},
                                       {"container", "Container — docker/podman"}});
  out[5].Options["choices"] =
      Choices({{"full", "Full filesystem"}, {"base", "Base directory only"}, {"user", "Per-user directory"}});
  out[6].Dependencies.push_back(
      {.Key = std::string(kAppID) + "." + std::string(kFsBrowseMode.name), .Values = {"base", "user"}});
  out[7].Options["choices"] =
      Choices({{"", "Inherit container default"}, {"true", "Allow outbound network"}, {"false", "Deny outbound network"}});
  out[11].Options["choices"] = Choices({{"read-only", "Read-only"},
                                        {"workspace-write", "Workspace write"},
                                        {"danger-full-access", "Danger — full access"}});
  // The coding-agent keys are the data-source package's definitions, after
  // "mcp.servers".
  const auto acp = datasrc::builtin::acp::SettingDefinitions();
  out.insert(out.begin() + 17, acp.begin(), acp.end());
  return out;
}

}  // namespace agents
