#pragma once
// How every host function of the taxes app talks to its plugin: the
// argument is the offset of a JSON request in the plugin's block memory,
// the result the offset of a JSON answer. A host function never ends the
// plugin's call: an unreadable request answers "failed to read input", one
// that does not decode "invalid JSON: <decoder message>", with the other
// keys of the answer at their empty values.
//
//   HostFunction f = Serve<FifoDisposeRequest, FifoDisposeResponse>(
//       "fifo_dispose", [m](const CallScope&, FifoDisposeRequest& req) { ...; return answer; });

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "global/rec.hpp"
#include "plugin_common/tax/records.hpp"
#include "wasm/plugin/plugin.hpp"

namespace taxes {

using HostFunction = wasm::plugin::UserFunction;
using HostScope = wasm::plugin::CallScope;

/// The messages of the call convention.
inline constexpr std::string_view kFailedToReadInput = "failed to read input";
inline constexpr std::string_view kInvalidJSONPrefix = "invalid JSON: ";

/// Writes the answer's JSON into a new block of the plugin's memory and
/// returns its offset; 0 when the block cannot be written (the plugin then
/// gets no answer).
std::int64_t WriteBytes(wasm::plugin::Blocks& blocks, std::string_view json);
template <class Answer>
std::int64_t WriteResult(wasm::plugin::Blocks& blocks, const Answer& answer) {
  return WriteBytes(blocks, rec::ToJSON(answer));
}

/// An answer that failed with `message`; every other key empty.
template <class Answer>
Answer Failed(std::string message) {
  Answer a{};
  a.Result = false;
  a.Error = std::move(message);
  return a;
}

/// A host function `name` that reads a `Request`, hands it to `work` and
/// writes its answer.
template <class Request, class Answer>
HostFunction Serve(std::string name, std::function<Answer(const HostScope&, Request&)> work) {
  HostFunction f;
  f.name = std::move(name);
  f.raw = [work = std::move(work)](const HostScope& scope, wasm::plugin::Blocks& blocks,
                                   std::int64_t arg) -> std::int64_t {
    auto input = blocks.Read(static_cast<std::uint64_t>(arg));
    if (!input.ok()) return WriteResult(blocks, Failed<Answer>(std::string(kFailedToReadInput)));
    Request req{};
    if (auto err = plugin_common::tax::ReadRequest(*input, req)) {
      return WriteResult(blocks, Failed<Answer>(std::string(kInvalidJSONPrefix) + err.Text()));
    }
    return WriteResult(blocks, work(scope, req));
  };
  return f;
}

/// A host function `name` that reads no request.
template <class Answer>
HostFunction ServeWithoutRequest(std::string name, std::function<Answer(const HostScope&)> work) {
  HostFunction f;
  f.name = std::move(name);
  f.raw = [work = std::move(work)](const HostScope& scope, wasm::plugin::Blocks& blocks,
                                   std::int64_t) -> std::int64_t { return WriteResult(blocks, work(scope)); };
  return f;
}

}  // namespace taxes
