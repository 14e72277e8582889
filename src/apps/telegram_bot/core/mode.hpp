#pragma once
// What a mode, a built-in and an app command take and give back.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "apps/telegram_bot/types/records.hpp"
#include "global/error.hpp"

namespace telegram_bot::core {

struct Mention {
  /// 0 when the entity names no user (a typed "@name").
  std::int64_t UserID = 0;
  std::string Username;
  std::string Name;
};

struct ModeResponse;
using ApplyFn = std::function<ModeResponse()>;

/// A request to confirm before acting: the prompt gets "Confirm" and
/// "Cancel" buttons; `Apply` runs on "Confirm".
struct ConfirmRequest {
  std::string Prompt;
  std::string Command;
  std::string Args;
  ApplyFn Apply;
};

struct InlineAction {
  std::string Text;
  ApplyFn Apply;
};

struct InlineActionsRequest {
  std::vector<std::vector<InlineAction>> Rows;
};

struct ModeResponse {
  std::string Reply;
  /// Send `Reply` with Telegram's legacy Markdown (plain again when
  /// Telegram cannot parse it).
  bool Markdown = false;
  std::optional<ConfirmRequest> Confirm;
  std::optional<InlineActionsRequest> InlineActions;
  global::Error Error;
};

struct ModeRequest {
  std::uint64_t TerminalUserID = 0;
  Binding Bound;
  std::int64_t SenderTelegramUserID = 0;
  std::string Command;
  std::string Args;
  std::string RawText;
  std::vector<Mention> Mentions;
  /// What the dispatcher already read to pick the mode, so that the mode
  /// need not read it again: the sender's allowed agent tools, and the
  /// binding's mode row (none when it has none). Unset: not read.
  std::optional<std::vector<std::string>> AgentTools;
  std::optional<std::optional<ModeState>> State;
};

/// A way of answering a binding's messages ("app", "agent").
class Mode {
 public:
  virtual ~Mode() = default;
  virtual bool Available(const Binding& b) const = 0;
  virtual std::string Description() const = 0;
  virtual ModeResponse Handle(const ModeRequest& r) = 0;
  virtual std::string ID() const = 0;
  virtual std::string Label() const = 0;
  virtual global::Error OnEnter(const Binding& b) = 0;
  virtual global::Error OnLeave(const Binding& b) = 0;
};

/// The modes by ID. Thread-safe.
class ModeRegistry {
 public:
  /// Stores `m` under its ID, replacing a mode of that ID.
  void Register(std::shared_ptr<Mode> m);
  std::shared_ptr<Mode> Get(const std::string& id) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Mode>> modes_;
};

/// The apply functions of pending buttons by token; they cannot be stored,
/// so a restart loses them while their rows stay. Thread-safe.
class PendingApplies {
 public:
  void Store(const std::string& token, ApplyFn fn);
  /// The function under `token`, removed; none when there is none.
  std::optional<ApplyFn> Pop(const std::string& token);
  void Drop(const std::vector<std::string>& tokens);
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, ApplyFn> fns_;
};

}  // namespace telegram_bot::core
