#include "testedition/calls.hpp"

#include <unistd.h>

#include <atomic>
#include <charconv>

#include "apps/chat/chat.hpp"
#include "apps/chat/settings.hpp"
#include "conf/config.hpp"
#include "global/logging.hpp"
#include "letsencrypt/keys.hpp"

namespace testedition {

namespace {

constexpr int kRelayBase = 20000;
constexpr int kRelayWidth = 20;
constexpr std::uint64_t kRelaySlots = 600;  // up to 32000, below the ephemeral ports

void Store(global::Error err, std::string_view key) {
  if (err) logging::Errorf("Test server calls: setting %s not written: %v", key, err);
}

}  // namespace

RelayRange RelayRangeFor(std::uint64_t seed) {
  const int min = kRelayBase + static_cast<int>(seed % kRelaySlots) * kRelayWidth;
  return {.min = min, .max = min + kRelayWidth - 1};
}

RelayRange NextRelayRange() {
  static std::atomic<std::uint64_t> next{0};
  return RelayRangeFor(static_cast<std::uint64_t>(::getpid()) + next.fetch_add(1));
}

std::string RelayRangeText(RelayRange r) { return std::to_string(r.min) + "-" + std::to_string(r.max); }

std::optional<RelayRange> ParseRelayRange(std::string_view text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  RelayRange r;
  const auto [p1, e1] = std::from_chars(text.data(), text.data() + dash, r.min);
  const auto [p2, e2] = std::from_chars(text.data() + dash + 1, text.data() + text.size(), r.max);
  if (e1 != std::errc() || e2 != std::errc() || p1 != text.data() + dash || p2 != text.data() + text.size()) {
    return std::nullopt;
  }
  if (r.min < 1024 || r.max < r.min || r.max > 65535) return std::nullopt;
  return r;
}

server::AppPreparer CallsOfTestServer(RelayRange relay, bool own_ports) {
  return [relay, own_ports](apps::App& app) {
    auto* chat_app = dynamic_cast<chat::ChatApp*>(&app);
    if (!chat_app) return;
    chat::ChatApp::StartOptions o{.relay_loopback_peers = true};
    if (own_ports) o.test_call_ports = chat::ChatApp::StartOptions::CallPorts{.relay_min = relay.min, .relay_max = relay.max};
    chat_app->SetStartOptions(o);
    conf::Config& core = conf::Instance(conf::kCoreAppID);
    if (core.Get(0, letsencrypt::keys::kDomains).empty()) {
      Store(core.Set(0, letsencrypt::keys::kDomains, std::string("127.0.0.1")), letsencrypt::keys::kDomains.name);
    }
  };
}

}  // namespace testedition
