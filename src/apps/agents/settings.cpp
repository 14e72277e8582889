#include "apps/agents/settings.hpp"

#include "conf/config.hpp"

namespace agents {
namespace {

conf::Setting Def(std::string_view key, const char* type, json::Value def, std::string label, std::string category,
                  std::string description) {
  conf::Setting s = conf::Define(std::string(key), type, std::move(def));
  s.Label = std::move(label);
  s.Category = std::move(category);
  s.Description = std::move(description);
  return s;
}

conf::Setting Secret(conf::Setting s) {
  s.Confidential = true;
  s.Encrypted = true;
  return s;
}

}  // namespace

std::vector<conf::Setting> SettingDefinitions() {
  std::vector<conf::Setting> out = {
      Def(kExecBackend.name, conf::kTypeString, "", "Shell Backend", "Shell",
          "Where agent shell commands run: empty (no shell tool), \"auto\", \"native\" (Landlock) or \"container\"."),
      Def(kExecDefaultMode.name, conf::kTypeString, std::string(kExecDefaultMode.fallback), "Sandbox Mode", "Shell",
          "\"read-only\", \"workspace-write\" or (with the next setting) \"danger-full-access\"."),
      Def(kExecAllowYolo.name, conf::kTypeBool, false, "Allow Unsandboxed Commands", "Shell",
          "Lets the sandbox mode \"danger-full-access\" take effect."),
      Def(kExecNetwork.name, conf::kTypeString, "", "Network In The Sandbox", "Shell",
          "\"true\" or \"false\"; anything else follows the container network setting."),
      Def(kExecContainerNetwork.name, conf::kTypeBool, false, "Container Network", "Shell",
          "Outbound network for the container backend."),
      Def(kExecContainerSocket.name, conf::kTypeString, "", "Docker Socket", "Shell",
          "Docker Engine socket; /var/run/docker.sock when empty."),
      Def(kExecContainerImage.name, conf::kTypeString, "", "Container Image", "Shell",
          "Image of the per-session containers; debian:stable-slim when empty."),
      Def(kExecContainerUser.name, conf::kTypeString, "", "Container User", "Shell",
          "uid:gid inside the containers; the server's own when empty."),
      Def(kHttpFetchAllowedUrls.name, conf::kTypeString, "", "Fetch Without Asking", "Tools",
          "Comma-separated URL patterns that the HTTP fetch tool may read without asking."),
      Def(kWebSearchEnabled.name, conf::kTypeBool, false, "Web Search", "Tools", "Offers the web search tool."),
      Secret(Def(kWebSearchBraveKey.name, conf::kTypeString, "", "Brave Search API Key", "Tools",
                 "Falls back to the BRAVE_API_KEY environment variable.")),
      Secret(Def(kWebSearchTavilyKey.name, conf::kTypeString, "", "Tavily API Key", "Tools",
                 "Falls back to the TAVILY_API_KEY environment variable.")),
      Def(kRemoteHelperAutoInstall.name, conf::kTypeBool, true, "Install The Remote Helper", "Remote Machines",
          "Installs the agent helper on remote machines when it is missing."),
  };
  conf::Setting mcp = Secret(Def(kMcpServers.name, conf::kTypeString, "", "MCP Servers", "Tools",
                                 "The user's outside MCP servers (JSON)."));
  mcp.IsUserSpecific = true;
  mcp.HideFromSettingsUI = true;
  out.insert(out.begin() + 12, std::move(mcp));
  return out;
}

}  // namespace agents
