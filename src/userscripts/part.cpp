#include "userscripts/part.hpp"

#include "concurrency/executor.hpp"
#include "global/format.hpp"
#include "scripting/runtime.hpp"
#include "userscripts/engine.hpp"
#include "userscripts/engines/isolate/isolateengine.hpp"
#include "userscripts/engines/v8/v8engine.hpp"

namespace userscripts {

server::Part ServerPart() {
  return {.name = "user scripts",
          .start = server::Hook([]() -> global::Error {
            // V8's one platform, then both engines, before any app builds
            // its script runtimes. A registry that outlived an earlier run
            // in this process keeps its engines.
            if (auto err = scripting::InitPlatform(); err) return global::Errorf("failed to start V8: %w", err);
            if (!userscripts::GetEngine(userscripts::kV8Language)) {
              userscripts::RegisterEngine(v8engine::New({}, {.slots = v8engine::kServerIsolates}));
            }
            if (!userscripts::GetEngine(userscripts::kIsolateLanguage)) {
              userscripts::RegisterEngine(isolateengine::New());
            }
            return {};
          })};
}

}  // namespace userscripts
