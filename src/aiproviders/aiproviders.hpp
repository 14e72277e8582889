#pragma once
// Language models for AI connections, and prompting them: one answer
// (`SendPrompt`) or a stream of chunks with the tool loop (`StartStream`).
// Both take the prompt as a command's parameter map: "systemInstruction",
// "messages" ([{role, content}]), "temperature", "maxOutputTokens".
//
//   auto model = aiproviders::NewLanguageModel("openai", "gpt-4o", config);
//   auto q = aiproviders::StartStream(c, *model, cmd, tools);
//   while (auto chunk = (*q)->Receive(c)) { ... chunk->Delta ... }

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aiproviders/registry/registry.hpp"
#include "concurrency/channel.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "llm/llm.hpp"
#include "pluginmgr/types/command.hpp"

namespace aiproviders {

/// Token counts of a prompt: input, output and their sum.
struct UsageMetadata {
  std::int32_t PromptTokens = 0;
  std::int32_t ResponseTokens = 0;
  std::int32_t TotalTokens = 0;
  /// {"promptTokens", "responseTokens", "totalTokens"}.
  nlohmann::json ToJSON() const;
};

/// One item of a stream: exactly one of a non-empty `Delta`, a non-empty
/// `Reasoning`, `Done` with `Usage`, or `Error`. The last item before the
/// queue closes is the `Done` or the `Error` one.
struct StreamChunk {
  std::string Delta;
  std::string Reasoning;
  bool Done = false;
  std::optional<UsageMetadata> Usage;
  global::Error Error;
};

using StreamQueue = std::shared_ptr<concurrency::Channel<StreamChunk>>;
/// Room of a stream's queue; the producer waits (bounded by the stream's
/// context) while this many chunks are unread.
inline constexpr std::size_t kStreamQueueSize = 32;
/// Model calls at most in a stream with tools.
inline constexpr int kToolStepLimit = 10;

/// The model of `service` for `model_id` from a connection's decrypted
/// configuration. "unsupported provider: %s" when no provider is registered.
global::Result<llm::ModelPtr> NewLanguageModel(const std::string& service, const std::string& model_id,
                                               const registry::Config& config);
/// The catalogue ID of the service's provider; "" when none is registered.
std::string CatalogIDFor(const std::string& service);

/// The call options a prompt command asks for (no tools).
llm::CallOptions BuildOpts(const pluginmgr::types::Command& cmd);
/// The usable messages of a "messages" value: objects whose role is "user",
/// "assistant" or "system" and whose role and content are non-empty text.
std::vector<llm::Message> ConvertMessages(const nlohmann::json& value);

/// One non-streamed answer: (text, the model the service names, usage).
struct PromptAnswer {
  std::string Text;
  std::string ModelID;
  UsageMetadata Usage;
};
global::Result<PromptAnswer> SendPrompt(const context::Context& c, const llm::ModelPtr& model,
                                        const pluginmgr::types::Command& cmd);

/// Starts a streamed answer on a producer worker of the package's stream
/// pool; the consumer reads the queue until it closes (cancel `c` to stop
/// early, and still drain). With tools (the argument's, then those of
/// `extra_tools`) the model may call them, up to kToolStepLimit model calls.
/// Text between think tags goes to `Reasoning`. "too many streams in
/// progress" when the pool has no room.
global::Result<StreamQueue> StartStream(const context::Context& c, const llm::ModelPtr& model,
                                        const pluginmgr::types::Command& cmd, std::vector<llm::Tool> tools,
                                        std::vector<llm::Tool> extra_tools = {});

/// Shutdown: ends the streams under way as their contexts' end would (each
/// queue still gets its last chunk if its consumer reads on, and closes) and
/// returns once every producer has returned. Streams started later run on a
/// fresh pool. Also done when the program ends.
void StopStreams();

/// Moves text between think tags ("<think>", "<thought>", "<thinking>" and
/// their closing forms) out of the answer. Holds back only the characters
/// that may start a tag. One per stream; not thread-safe.
class ThinkTagFilter {
 public:
  /// A run of text of one channel.
  struct Piece {
    bool reasoning = false;
    std::string text;
    bool operator==(const Piece&) const = default;
  };
  /// The pieces of `text` in the order they were written (answer and
  /// reasoning alternate as the tags switch); tags never appear.
  std::vector<Piece> Feed(std::string_view text);
  /// The held-back text, in the channel of the current state; empty when
  /// nothing was held.
  std::vector<Piece> Flush();

 private:
  bool in_think_ = false;
  std::string held_;
};

}  // namespace aiproviders
