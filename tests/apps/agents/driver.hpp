#pragma once
// Calls built-in agent tools the way the run engine does: by name from the
// registry, arguments checked against the tool's schema, the policy of the
// call settled ("deny" refuses, "ask" needs the approval the test gives),
// and the call's context handed over as the request's Signal. A workspace
// and a second mounted root live in temporary directories.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agentcore/tools.hpp"
#include "apps/agents/tools/tools.hpp"
#include "files/confined.hpp"
#include "support/temp_dir.hpp"

namespace agentstest {

using agentcore::ToolRequest;
using agentcore::ToolResult;

inline agentcore::DirHandle OpenHandle(const std::string& path) {
  auto fd = files::OpenDirectory(path);
  if (!fd.ok()) return nullptr;
  return std::make_shared<const files::UniqueFd>(std::move(fd).value());
}

class Driver {
 public:
  explicit Driver(const std::vector<agentcore::ToolPtr>& tools) {
    for (const auto& t : tools) registry_.Register(t);
  }

  /// Approves "ask" calls when true (the user's answer).
  bool approve = true;
  context::Context signal = context::Background();

  /// Executes without the schema check: for the tool's own argument checks
  /// that a schema would refuse first.
  ToolResult Direct(const std::string& name, const std::string& args, const ToolRequest& base) {
    auto [tool, found] = registry_.Get(name);
    if (!found) return {.Text = "unknown tool: " + name, .IsError = true};
    ToolRequest req = base;
    req.Args = args;
    req.Signal = signal;
    auto res = tool->Execute(signal, req);
    EXPECT_TRUE(res.ok());
    return res.ok() ? *res : ToolResult{};
  }

  ToolResult Call(const std::string& name, const std::string& args, const ToolRequest& base) {
    auto [tool, found] = registry_.Get(name);
    if (!found) return {.Text = "unknown tool: " + name, .IsError = true};
    if (auto err = agentcore::ValidateToolArgs(tool->InputSchema(), args))
      return {.Text = "invalid arguments: " + err.Text(), .IsError = true};
    const agentcore::PolicyMode policy = agentcore::EffectivePolicy(*tool, args);
    if (policy == agentcore::kPolicyDeny) return {.Text = "denied by policy", .IsError = true};
    ToolRequest req = base;
    req.Args = args;
    req.Signal = signal;
    if (policy == agentcore::kPolicyAsk) {
      if (!approve) return {.Text = "refused by the user", .IsError = true};
      req.Approved = true;
    }
    auto res = tool->Execute(signal, req);
    EXPECT_TRUE(res.ok()) << "a built-in tool never fails its call";
    return res.ok() ? *res : ToolResult{};
  }

 private:
  agentcore::Registry registry_;
};

/// A workspace and a second root, both mounted, with a session ID.
class Mounted {
 public:
  Mounted() {
    std::filesystem::create_directories(ws_path());
    std::filesystem::create_directories(root2_path());
    ws = OpenHandle(ws_path());
    root2 = OpenHandle(root2_path());
    req.SessionID = "s1";
    req.Workspace = ws;
    req.WorkspacePath = ws_path();
    req.Roots = {{ws_path(), ws}, {root2_path(), root2}};
  }
  std::string ws_path() const { return dir_ / "ws"; }
  std::string root2_path() const { return dir_ / "proj"; }
  std::string Put(const std::string& rel, const std::string& data) const { return dir_.Write("ws/" + rel, data); }
  std::string Slurp(const std::string& rel) const {
    std::ifstream in(ws_path() + "/" + rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  const std::string& base() const { return dir_.Path(); }

  agentcore::DirHandle ws, root2;
  ToolRequest req;

 private:
  testsupport::TempDir dir_;
};

/// Runs `cmd` with /bin/sh and returns its standard output.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

/// `s` quoted for /bin/sh.
inline std::string ShQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace agentstest
