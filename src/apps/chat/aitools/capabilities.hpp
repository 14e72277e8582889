#pragma once
// What the chat AI tools need from the chat app, and how they find it: the
// app offers Capabilities once its set-up wired them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/chat/hooks/store.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "userscripts/script.hpp"

namespace chat::aitools {

/// The chat app, which the scope and the tools belong to.
inline constexpr std::string_view kChatAppID = "brimel_chat";

/// What the tools do on the chat app.
class Capabilities {
 public:
  virtual ~Capabilities() = default;
  virtual bool CanManageBots(std::uint64_t user, const std::string& server) const = 0;
  /// The bot's post; the object may carry "hostSeq".
  virtual global::Result<json::Value> HookAnnounce(const std::string& server, const std::string& channel,
                                                   const std::string& text, const std::string& whisper_to,
                                                   std::int64_t reply_to) = 0;
  virtual void HookAudit(const std::string& server, std::string_view action, std::uint64_t user,
                         const json::Value& details) = 0;
  virtual global::Error HookDelete(const std::string& server, std::uint64_t id) = 0;
  virtual global::Result<std::vector<userscripts::Script>> HookList(const std::string& server) = 0;
  virtual global::Result<json::Value> HookModerate(const std::string& server, const std::string& action,
                                                   const std::string& member, const std::string& reason,
                                                   std::int64_t seconds) = 0;
  virtual global::Result<userscripts::Script> HookSave(const std::string& server, std::uint64_t id,
                                                       hooks::HookSaveArgs args) = 0;
  /// {"ok", "error"?, "result"?}
  virtual json::Value HookTest(const context::Context& c, const std::string& server, std::uint64_t id,
                               const std::string& event) = 0;
  virtual global::Result<userscripts::Script> HookToggle(const std::string& server, std::uint64_t id,
                                                         bool enabled) = 0;
  virtual bool IsHost(const std::string& server) const = 0;
};

/// An app that offers Capabilities: null until its set-up wired them.
class CapabilitiesSource {
 public:
  virtual ~CapabilitiesSource() = default;
  virtual Capabilities* AICapabilities() const = 0;
};

}  // namespace chat::aitools
