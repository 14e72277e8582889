#include "apps/taxes/fifo/manager.hpp"

namespace fifo {

void EngineSnapshot::Describe(rec::Record<EngineSnapshot>& r) {
  r.Name("fifo.engineSnapshot");
  r.Field("Account", &EngineSnapshot::Account).Json("account");
  r.Field("Asset", &EngineSnapshot::Asset).Json("asset");
  r.Field("Lots", &EngineSnapshot::Lots).Json("lots");
}

std::string FIFOManager::BookKey(std::string_view account, std::string_view asset) {
  std::string key;
  key.reserve(account.size() + 1 + asset.size());
  key.append(account);
  key.push_back('\0');
  key.append(asset);
  return key;
}

Engine& FIFOManager::Book(const std::string& account, const std::string& asset) {
  auto [it, inserted] = engines_.try_emplace(BookKey(account, asset), account, asset);
  return it->second;
}

global::Result<std::string> FIFOManager::Serialize() const {
  std::vector<EngineSnapshot> books;
  for (const auto& [key, engine] : engines_) {
    if (engine.Size() == 0) continue;
    books.push_back({engine.Account(), engine.Asset(), engine.Lots()});
  }
  return rec::ToJSON(books);
}

global::Error FIFOManager::Restore(std::string_view state) {
  std::vector<EngineSnapshot> books;
  if (auto err = rec::FromJSON(state, books)) return err;
  std::unordered_map<std::string, Engine> fresh;
  for (const auto& b : books) {
    Engine e(b.Account, b.Asset);
    e.RestoreLots(b.Lots);
    fresh.insert_or_assign(BookKey(b.Account, b.Asset), std::move(e));
  }
  engines_ = std::move(fresh);
  return {};
}

}  // namespace fifo
