#pragma once
// The conference server as a running unit: the shared media port, the
// forwarder, and one connection per participant that turns the
// participant's offers into answers, its published RTP into layers and the
// forwarder's outgoing streams into SRTP on the port.
//
//   auto host = rtcmedia::ConferenceHost::Start({.port = 3479, .candidate_ips = ips}, clk::Default());
//   host->server().HandleSignal(call, member, data, send_to_member);

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clk/clock.hpp"
#include "global/error.hpp"
#include "rtcmedia/conference.hpp"
#include "rtcmedia/port.hpp"

namespace rtcmedia {

struct HostOptions {
  int port = 0;  // 0: the system picks
  /// The addresses announced as host candidates: the public address when
  /// known, else the machine's own.
  std::vector<std::string> candidate_ips;
  std::string bind_address = "0.0.0.0";
};

class ConferenceHost {
 public:
  static global::Result<std::unique_ptr<ConferenceHost>> Start(HostOptions opts, const clk::Clock& clock);
  ~ConferenceHost();
  ConferenceHost(const ConferenceHost&) = delete;
  ConferenceHost& operator=(const ConferenceHost&) = delete;

  ConferenceServer& server() { return *server_; }
  int port() const { return port_->port(); }
  const HostOptions& options() const { return opts_; }
  MediaPort& media_port() { return *port_; }

 private:
  ConferenceHost(HostOptions opts, std::unique_ptr<MediaPort> port);
  HostOptions opts_;
  std::unique_ptr<MediaPort> port_;
  std::unique_ptr<ConferenceServer> server_;
};

/// This machine's IPv4 addresses other than loopback, for host candidates.
std::vector<std::string> LocalAddresses();

/// What the chat app's start-up knows when conference mode is switched on.
struct StartOptions {
  int port = 3479;          // 0: the system picks
  std::string public_host;  // the instance's public host name, empty when none is configured
  std::optional<std::string> public_ip;  // that name resolved, in text form
  std::string bind_address = "0.0.0.0";
};

/// Starts the conference server on `opts.port`, announcing the public
/// address as the host candidate, or the machine's own addresses (with a
/// warning) when there is none. Null when the port cannot be opened; each
/// outcome is logged.
std::unique_ptr<ConferenceHost> StartConferenceServer(const StartOptions& opts, const clk::Clock& clock);

}  // namespace rtcmedia
