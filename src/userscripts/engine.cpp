#include "userscripts/engine.hpp"

#include <map>
#include <shared_mutex>

#include "global/logging.hpp"

namespace userscripts {

const global::Error kErrDeadlineInterrupt = global::Error::New(std::string(kDeadlineReason));

namespace internal {
struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<Engine>, std::less<>> engines;
};
}  // namespace internal

namespace {
internal::Registry& Engines() { return global::SlotOf<internal::Registry>().Get(); }
}  // namespace

void DisposeHooks::RunHooks() {
  auto hooks = std::move(hooks_);
  hooks_.clear();
  for (auto& f : hooks) {
    if (f) f();
  }
}

global::Installed<internal::Registry> InstallRegistry() { return global::Install<internal::Registry>(); }

void RegisterEngine(std::shared_ptr<Engine> engine) {
  auto& r = Engines();
  const std::string language = engine->Language();
  std::unique_lock lock(r.mu);
  if (r.engines.contains(language)) {
    lock.unlock();
    // A fixed text that names the package itself, so the process logger's.
    logging::Fatalf("userscripts: engine already registered for language %q", language);
    return;
  }
  r.engines.emplace(language, std::move(engine));
}

std::shared_ptr<Engine> GetEngine(std::string_view language) {
  auto& r = Engines();
  std::shared_lock lock(r.mu);
  auto it = r.engines.find(language);
  return it == r.engines.end() ? nullptr : it->second;
}

std::vector<std::string> SupportedLanguages() {
  auto& r = Engines();
  std::shared_lock lock(r.mu);
  std::vector<std::string> out;
  out.reserve(r.engines.size());
  for (const auto& [name, _] : r.engines) out.push_back(name);
  return out;
}

std::string PreferredJSLanguage() {
  return std::string(GetEngine(kV8Language) ? kV8Language : kIsolateLanguage);
}

}  // namespace userscripts
