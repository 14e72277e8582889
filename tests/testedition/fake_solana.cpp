#include "testedition/fake_solana.hpp"

#include <chrono>
#include <thread>

namespace testedition {

namespace {

using datasrc::core::Command;
using datasrc::core::Response;

Response Fail(std::string text) { return Response{.Result = false, .Error = std::move(text)}; }
Response OK(json::Value data) { return Response{.Result = true, .Data = std::move(data)}; }

std::string Text(const json::Value& params, const char* key) {
  if (!params.is_object() || !params.contains(key) || !params[key].is_string()) return "";
  return params[key].get<std::string>();
}

std::uint64_t Number(const json::Value& params, const char* key) {
  if (!params.is_object() || !params.contains(key) || !params[key].is_number_unsigned()) return 0;
  return params[key].get<std::uint64_t>();
}

class FakeSolanaSource : public datasrc::core::DataSource {
 public:
  explicit FakeSolanaSource(std::shared_ptr<FakeSolanaScript> s) : s_(std::move(s)) {}
  std::vector<datasrc::core::ConfigField> GetConfigFields() override { return {}; }
  global::Result<std::vector<std::string>> GetFeatures() override { return std::vector<std::string>{}; }
  global::Error Shutdown() override { return {}; }

  Response HandleCommand(const context::Context& c, const Command& cmd) override {
    std::uint64_t slow = 0;
    {
      std::lock_guard lk(s_->mu);
      s_->seen.push_back(cmd);
      slow = s_->slow_epoch;
    }
    if (cmd.Name == "getInflationReward" && slow != 0 && Number(cmd.Params, "epoch") == slow) {
      ++s_->slow_waiting;
      while (!s_->release.load() && !c.IsDone()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --s_->slow_waiting;
    }
    std::lock_guard lk(s_->mu);
    if (cmd.Name == "getEpochInfo") {
      return OK(s_->omit_epoch ? json::Value::object() : json::Value{{"epoch", s_->epoch}});
    }
    if (cmd.Name == "getInflationReward") {
      const std::uint64_t e = Number(cmd.Params, "epoch");
      if (auto f = s_->reward_failures.find(e); f != s_->reward_failures.end()) return Fail(f->second);
      json::Value list = json::Value::array();
      const auto& by_account = s_->rewards[e];
      if (cmd.Params.is_object() && cmd.Params.contains("accounts") && cmd.Params["accounts"].is_array()) {
        for (const auto& a : cmd.Params["accounts"]) {
          auto it = a.is_string() ? by_account.find(a.get<std::string>()) : by_account.end();
          list.push_back(it == by_account.end() ? json::Value() : it->second);
        }
      }
      return OK(list);
    }
    if (cmd.Name == "getBlockTime") {
      auto it = s_->block_times.find(Number(cmd.Params, "slot"));
      if (it == s_->block_times.end()) return Fail("block not available for slot");
      return OK(it->second);
    }
    if (cmd.Name == "getAccountInfo") {
      const std::string a = Text(cmd.Params, "address");
      if (s_->account_failures.count(a) != 0) return Fail("account lookup failed");
      auto it = s_->accounts.find(a);
      return OK(it == s_->accounts.end() ? json::Value() : it->second);
    }
    if (cmd.Name == "getProgramAccounts") {
      const std::string w = Text(cmd.Params, "authority");
      if (auto f = s_->discovery_failures.find(w); f != s_->discovery_failures.end()) return Fail(f->second);
      auto it = s_->program_accounts.find(w);
      return OK(it == s_->program_accounts.end() ? json::Value::array() : it->second);
    }
    return Fail("unknown command " + cmd.Name);
  }

 private:
  std::shared_ptr<FakeSolanaScript> s_;
};

}  // namespace

void FakeSolanaScript::Reward(std::uint64_t epoch_no, const std::string& account, std::uint64_t lamports,
                              std::uint64_t slot, std::uint64_t post_balance) {
  std::lock_guard lk(mu);
  rewards[epoch_no][account] = {
      {"epoch", epoch_no}, {"effectiveSlot", slot}, {"amount", lamports}, {"postBalance", post_balance}};
}

json::Value FakeSolanaScript::StakeAccount(const std::string& staker, std::uint64_t lamports,
                                           const std::string& activation, const std::string& deactivation) {
  return {{"lamports", lamports},
          {"data",
           {{"program", "stake"},
            {"parsed",
             {{"type", "delegated"},
              {"info",
               {{"meta", {{"authorized", {{"staker", staker}}}}},
                {"stake",
                 {{"delegation", {{"activationEpoch", activation}, {"deactivationEpoch", deactivation}}}}}}}}}}}};
}

std::vector<std::string> FakeSolanaScript::Names() {
  std::lock_guard lk(mu);
  std::vector<std::string> out;
  for (const auto& c : seen) out.push_back(c.Name);
  return out;
}

void FakeSolanaScript::Clear() {
  std::lock_guard lk(mu);
  seen.clear();
}

datasrc::core::DataSourceFactory FakeSolanaFactory(std::shared_ptr<FakeSolanaScript> script) {
  return [script](const datasrc::core::Connection&) -> global::Result<datasrc::core::DataSourcePtr> {
    return datasrc::core::DataSourcePtr(std::make_shared<FakeSolanaSource>(script));
  };
}

std::shared_ptr<FakeSolanaScript> OfferFakeSolana(std::vector<datasrc::BuiltinRegistrar>& registrars) {
  auto script = std::make_shared<FakeSolanaScript>();
  OfferFakeSolana(registrars, script);
  return script;
}

void OfferFakeSolana(std::vector<datasrc::BuiltinRegistrar>& registrars, std::shared_ptr<FakeSolanaScript> script) {
  registrars.push_back([script](datasrc::core::Registry& registry, const auto&) {
    registry.RegisterBuiltIn("fake_solana", FakeSolanaFactory(script), [] { return std::vector<datasrc::core::ConfigField>{}; },
                             {.Service = "fake_solana", .Name = "Fake Solana", .Description = "A test chain",
                              .Category = "blockchain"});
  });
}

}  // namespace testedition
