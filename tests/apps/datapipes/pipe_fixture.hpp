#pragma once
// What the node tests that run a real pipe share: blueprint nodes and
// connections in one line each, and the two test types they wire around
// the node under test: "src", a persistent source that emits only what is
// injected into it, and "rec", which hands every call to a recording sink.
//
//   pipetest::RegisterSource(cat_);
//   pipetest::RegisterRecorder(cat_, sink_);
//   bp.Nodes = {pipetest::N("in", "src"), pipetest::N("n", "ai", config), pipetest::N("out", "rec")};

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apps/datapipes/framework/nodereg/nodereg.hpp"
#include "apps/datapipes/test_nodes.hpp"
#include "apps/datapipes/types/blueprint.hpp"
#include "global/json.hpp"

namespace pipetest {

inline datapipes::types::PBNode N(std::string id, std::string type, json::Value config = nullptr) {
  datapipes::types::PBNode n;
  n.Id = std::move(id);
  n.Data.NodeType = std::move(type);
  n.Data.Config = std::move(config);
  return n;
}

inline datapipes::types::PBConnection C(std::string from, std::string out, std::string to, std::string in) {
  return datapipes::types::PBConnection{from + out + "-" + to + in, from, 0, out, to, 0, in};
}

/// A test type `type` whose nodes run what `processor` gives when each is
/// built (null: a node that only passes on what is injected), persistent
/// when asked.
inline void RegisterTestType(datapipes::nodereg::Catalogue& cat, std::string type, std::string name,
                             std::function<std::shared_ptr<NodeProcessor>()> processor, bool persistent) {
  cat.Register(datapipes::nodereg::NodeDef{
      std::move(type), std::move(name), "", "Test", "", std::nullopt, std::nullopt, persistent, nullptr,
      [processor = std::move(processor), persistent](std::uint64_t id, const datapipes::types::PBNode& n,
                                                     const std::vector<datapipes::types::PBConnection>& c)
          -> global::Result<std::unique_ptr<Node>> {
        auto node = datapipes::nodereg::BuildNode(id, n, c);
        node->SetProcessor(processor ? processor() : nullptr).SetPersistent(persistent);
        return node;
      }});
}

/// "src": persistent, emits what InjectSignal hands it.
inline void RegisterSource(datapipes::nodereg::Catalogue& cat) { RegisterTestType(cat, "src", "Source", nullptr, true); }

/// "rec": every call lands in the sink that `sink` holds when the node is
/// built (a test may swap it between runs); `sink` outlives the catalogue.
inline void RegisterRecorder(datapipes::nodereg::Catalogue& cat, const std::shared_ptr<RecordingSink>& sink) {
  RegisterTestType(cat, "rec", "Recorder", [&sink]() -> std::shared_ptr<NodeProcessor> { return sink; }, false);
}

}  // namespace pipetest
