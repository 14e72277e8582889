#pragma once
// What a streaming plugin command hands its caller: a queue of items and a
// cancel function. The queue holds 100 items; a consumer that falls behind
// holds the upstream connection back (nothing is dropped). The queue is
// closed when the stream ends for any reason.
//
//   auto r = inst->HandleCommand({.Name = "watchTicker", .Params = ...});
//   if (r.Result && r.Stream) {
//     while (auto item = r.Stream->Channel->Receive(ctx); item.ok()) use(*item);
//     r.Stream->Cancel();  // keep reading until it has returned
//   }

#include <functional>
#include <memory>
#include <string>

#include "concurrency/channel.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"

namespace pluginmgr::types {

/// One item of a stream.
struct StreamData {
  std::string StreamID;
  json::Value Data;
  static void Describe(rec::Record<StreamData>& r);
};

/// The stream handle. The response's `data` then names the two entries
/// ("channel", "cancel") as nulls; their values live here, in process.
struct StreamHandle {
  std::shared_ptr<concurrency::Channel<StreamData>> Channel;
  /// Ends the stream (and with its last stream the connection); takes
  /// effect once.
  std::function<void()> Cancel;
};

/// Room of each stream's queue.
inline constexpr std::size_t kStreamQueueSize = 100;

}  // namespace pluginmgr::types
