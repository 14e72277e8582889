#include "userscripts/part.hpp"

#include "concurrency/executor.hpp"
#include "services/services.hpp"
#include "userscripts/engine.hpp"
#include "userscripts/engines/isolate/isolateengine.hpp"
#include "userscripts/engines/v8/v8engine.hpp"

namespace userscripts {

server::Part ServerPart() {
  return {.name = "user scripts",
          .state = [](services::Services& services) { services.Keep(userscripts::InstallRegistry()); },
          .start = server::Hook([]() -> global::Error {
            // Both engines, before any app builds its script runtimes; V8
            // itself starts with the first script. A registry that outlived
            // an earlier run in this process keeps its engines.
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
