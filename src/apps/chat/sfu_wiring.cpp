// Conference mode: when the settings switch it on, the conference server
// runs on its one UDP port from set-up on, and hosted calls signal with it
// through the call frames (target "sfu" one way, "from": "sfu" the other).
#include <filesystem>

#include "apps/chat/broadcast_wiring.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/settings.hpp"
#include "concurrency/worker_pool.hpp"
#include "edition/edition.hpp"
#include "rtcmedia/host.hpp"

namespace chat {
namespace {

using internal::Log;

// Signals waiting for delivery; past this many a new one is dropped (the
// member's next offer brings the state back).
constexpr std::size_t kSignalQueue = 1024;

class SfuConference final : public CallConference {
 public:
  SfuConference(std::unique_ptr<rtcmedia::ConferenceHost> host, const Calls& calls,
                std::shared_ptr<BroadcastWiring> broadcasts)
      : host_(std::move(host)), calls_(calls), broadcasts_(std::move(broadcasts)) {
    if (broadcasts_) broadcasts_->SetServer(&host_->server());
  }
  ~SfuConference() override {
    if (broadcasts_) {
      broadcasts_->Sessions().StopAll();
      broadcasts_->SetServer(nullptr);
    }
  }

  void SetRoomPolicy(const std::string& call_id, bool stream, const std::string& starter) override {
    host_->server().SetRoomPolicy(call_id, stream, stream ? starter : "");
  }
  std::string HandleSignal(const ActiveCall& call, const std::string& sender, const json::Value& data) override {
    const std::string server = call.server_id, id = call.id;
    return host_->server().HandleSignal(id, sender, data, [this, server, id, sender](const nlohmann::json& msg) {
      Send(server, sender, {{"type", "call_signal"}, {"callId", id}, {"from", "sfu"}, {"data", msg}});
    });
  }
  void SetScreenStream(const std::string& call_id, const std::string& pubkey, const std::string& stream) override {
    host_->server().SetScreenStream(call_id, pubkey, stream);
  }
  void RemovePeer(const std::string& call_id, const std::string& pubkey) override {
    host_->server().RemovePeer(call_id, pubkey);
  }
  void EndSession(const std::string& call_id) override { host_->server().EndSession(call_id); }
  void PresentingChanged(const std::string& call_id) override {
    if (broadcasts_) broadcasts_->Sessions().BumpRule(call_id);
  }
  void CallEnding(const std::string& call_id) override {
    if (broadcasts_) broadcasts_->Sessions().StopCall(call_id);
  }

 private:
  // Delivery reads the server's local members from the store, and a
  // request to renegotiate comes from the media port's thread, which must
  // not wait on that: signals go out on a worker of their own, one at a
  // time, so each member gets them in the order they were made.
  void Send(const std::string& server, const std::string& member, json::Value frame) {
    const Calls& calls = calls_;
    if (!signals_.Submit([&calls, server, member, frame = std::move(frame)] {
          calls.SendToMember(server, member, frame);
        })) {
      Log().Warnf("Calls SFU: signal to %s dropped — delivery queue full", member);
    }
  }

  // First, so it outlives the host, whose threads hand it signals, and
  // drains what they queued once the host is gone.
  concurrency::WorkerPool signals_{1, kSignalQueue};
  std::unique_ptr<rtcmedia::ConferenceHost> host_;
  const Calls& calls_;
  std::shared_ptr<BroadcastWiring> broadcasts_;
};

// The address of an endpoint without its port and brackets.
std::string AddressText(const stunturn::Endpoint& e) {
  std::string t = e.Text();
  t = t.substr(0, t.rfind(':'));
  if (t.size() >= 2 && t.front() == '[') t = t.substr(1, t.size() - 2);
  return t;
}

}  // namespace

void ChatApp::StartCallSfuServer() {
  const conf::Config* cfg = cfg_.load();
  if (!cfg || sfu_) return;
  if (!cfg->Get(0, kSfuEnabled)) {
    Log().Infof("Calls: no conference server (on with %s)", kSfuEnabled.name);
    return;
  }
  rtcmedia::StartOptions o{.port = start_.test_call_ports ? 0 : CallPortSetting(*cfg, kSfuPort)};
  o.bind_address = CallListenHost(cfg->Get(0, kCallListenAddress), server_address_);
  o.public_host = CallPublicHost(conf::Instance(conf::kCoreAppID), edition::Current().Branding.DDNSDomain);
  if (!o.public_host.empty()) {
    if (auto ip = ResolvePublicIP(o.public_host)) o.public_ip = AddressText(*ip);
  }
  auto host = rtcmedia::StartConferenceServer(o, clk::Default());
  if (!host) return;  // logged; calls stay peer to peer
  Log().Infof("Calls: conference server listening on udp %s:%d (port %s, address %s, off with %s)", o.bind_address,
              host->port(), kSfuPort.name, kCallListenAddress.name, kSfuEnabled.name);
  sfu_ = std::make_shared<SfuConference>(std::move(host), calls_->Core(), broadcast_);
  calls_->Core().SetConference(sfu_.get());
}

void ChatApp::StopCallSfuServer() {
  calls_->Core().SetConference(nullptr);
  sfu_.reset();
}

}  // namespace chat
