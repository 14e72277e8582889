#pragma once
// What a user sends while a turn of the session runs: steering messages for
// the running turn and queued prompts for the next one, each queued prompt
// with an id so the interface can list, edit, remove or pull it forward.
//
//   auto id = inbox.PushQueued("then add tests");   // 1, 2, ... never reused
//   inbox.ReplaceQueued(id, "then add two tests");
//   for (auto& s : inbox.DrainSteer()) ...          // before a turn ends

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace agentcore {

struct QueuedMessage {
  std::uint64_t ID = 0;
  std::string Text;
  bool operator==(const QueuedMessage&) const = default;
};

/// Most steering messages, and most queued prompts, one inbox holds: a
/// user who keeps sending while a turn runs cannot grow it without end.
inline constexpr std::size_t kMaxInboxEntries = 256;

/// Thread-safe; every operation holds the inbox's one mutex throughout.
class Inbox {
 public:
  /// Appends a steering message; false (nothing kept) when kMaxInboxEntries
  /// are waiting already.
  bool PushSteer(std::string text);
  /// Queues a prompt; the ids start at 1 and are never reused in one inbox.
  /// 0 (nothing queued, no id used) when kMaxInboxEntries are waiting.
  std::uint64_t PushQueued(std::string text);
  /// A copy of the queued prompts, in arrival order.
  std::vector<QueuedMessage> Queued() const;
  /// Replaces the text in place; false when no prompt has that id.
  bool ReplaceQueued(std::uint64_t id, std::string text);
  /// Removes and returns the prompt; ({}, false) when there is none.
  std::pair<QueuedMessage, bool> TakeQueued(std::uint64_t id);
  /// False when no prompt has that id; the others keep their order.
  bool RemoveQueued(std::uint64_t id);
  /// The steering messages in order; the list is empty afterwards.
  std::vector<std::string> DrainSteer();
  /// The queued texts in order; the queue is empty afterwards.
  std::vector<std::string> DrainQueued();
  /// Steering messages plus queued prompts.
  std::size_t Len() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> steer_;
  std::vector<QueuedMessage> hold_;
  std::uint64_t next_id_ = 0;
};

}  // namespace agentcore
