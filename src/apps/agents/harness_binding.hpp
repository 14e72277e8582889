#pragma once
// Which outside coding agent's session belongs to a task, so that a later
// turn resumes it, and the recap a fresh agent session gets when the
// binding cannot be used and the task has history.
//
//   auto b = agents::ReadHarnessBinding(c, store, task);
//   if (agents::BindingUsable(b, task_conn, user_seq)) resume = b.ID;
//   else if (index > 0) recap = agents::HarnessRecap({msgs.begin(), msgs.begin() + index});

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agentcore/agentcore.hpp"
#include "context/context.hpp"
#include "global/error.hpp"

namespace agents {

class Store;

/// The text kept of one message in a recap.
inline constexpr std::size_t kRecapMessageBytes = 3072;
/// The whole recap, each kept line counting 2 bytes more.
inline constexpr std::size_t kRecapBytes = 24576;

struct HarnessBinding {
  std::uint64_t Conn = 0;
  std::string ID;
  std::int64_t Seq = 0;
};

/// The task's binding; all zero when there is none or it does not parse
/// (a database failure is logged).
HarnessBinding ReadHarnessBinding(const context::Context& c, const Store& store, const std::string& task);
/// Replaces the binding with {"conn","id","seq"}; the task's update time
/// stays as it is.
global::Error WriteHarnessBinding(const context::Context& c, const Store& store, const std::string& task,
                                  const HarnessBinding& b);
/// Whether a turn on connection `conn` whose user message has `user_seq`
/// resumes the bound agent session.
bool BindingUsable(const HarnessBinding& b, std::uint64_t conn, std::int64_t user_seq);

/// The last user message with text that is not blank or with an image:
/// its index, or -1.
int LastUserMessage(const std::vector<agentcore::Message>& msgs);
std::string HarnessRecap(const std::vector<agentcore::Message>& history);
std::string RecapLine(const agentcore::Message& m);
/// "read ×2, shell": names in byte order, counts above one.
std::string ToolsUsed(const std::vector<agentcore::ToolCallInfo>& calls);
std::string FitRecap(const std::vector<std::string>& lines, std::size_t budget);
/// Trimmed, cut at `limit` bytes on a character boundary with "…".
std::string ClipText(std::string_view text, std::size_t limit);

}  // namespace agents
