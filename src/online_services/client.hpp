#pragma once
// The client of the maker's online services: account link, token refresh,
// dynamic DNS, ACME DNS challenges and the reachability probe, over one
// small REST protocol whose replies are the envelope {"result","data","code"}.
//
//   online_services::Client client(user_id);
//   auto host = client.RegisterDdns("my-terminal");
//   if (!host.ok()) global::ReplyError(c, Log(), host.error());
//
// A client acts for one user of the instance and is made per use. It keeps
// no state: the base URL, the user's account uuid and token are read from
// the settings store at each request, so a change (a new token, an unlink)
// holds for the next request of any client. The token is sealed at rest by
// the settings store with the user's encryptor; it is opened only inside
// the request hook, for one request, and never logged (dumps mask it).
//
// Every failure is an ExtError with a fixed code and user sentence; its
// cause (the transport error or the remote envelope) goes only to the log,
// where each operation has already written it with the package's logger.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "clk/clock.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/slot.hpp"
#include "httpclient/client.hpp"
#include "online_services/internal/log.hpp"
#include "online_services/keys.hpp"

namespace online_services {

/// What the reachability probe found (the service's reply, plus whether the
/// service ran it at all).
struct ReachabilityResult {
  bool Available = false;
  bool Reachable = false;
  bool DNSOk = false;
  bool TLSOk = false;
  std::int64_t HTTPStatus = 0;
  std::int64_t LatencyMs = 0;
  std::string Hint;
  std::string Reason;

  static void Describe(rec::Record<ReachabilityResult>& r) {
    r.Name("online_services.ReachabilityResult");
    r.Field("Available", &ReachabilityResult::Available).Json("available");
    r.Field("Reachable", &ReachabilityResult::Reachable).Json("reachable");
    r.Field("DNSOk", &ReachabilityResult::DNSOk).Json("dnsOk");
    r.Field("TLSOk", &ReachabilityResult::TLSOk).Json("tlsOk");
    r.Field("HTTPStatus", &ReachabilityResult::HTTPStatus).Json("httpStatus");
    r.Field("LatencyMs", &ReachabilityResult::LatencyMs).Json("latencyMs");
    r.Field("Hint", &ReachabilityResult::Hint).Json("hint");
    r.Field("Reason", &ReachabilityResult::Reason).Json("reason");
  }
};

/// The reasons this client itself gives when the probe did not run.
inline constexpr std::string_view kReasonUnreachable = "service-unreachable";
inline constexpr std::string_view kReasonRateLimited = "rate-limited";
inline constexpr std::string_view kReasonRejected = "rejected";

/// The answer of one address report.
struct DdnsUpdateResult {
  std::string Hostname;
  std::string CurrentIP;
  std::string PreviousIP;
  std::string CurrentIPv4;
  std::string CurrentIPv6;
  bool Changed = false;

  static void Describe(rec::Record<DdnsUpdateResult>& r) {
    r.Name("online_services.DdnsUpdateResult");
    r.Field("Hostname", &DdnsUpdateResult::Hostname).Json("hostname").Map("hostname");
    r.Field("CurrentIP", &DdnsUpdateResult::CurrentIP).Json("current_ip").Map("current_ip");
    r.Field("PreviousIP", &DdnsUpdateResult::PreviousIP).Json("previous_ip").Map("previous_ip");
    r.Field("CurrentIPv4", &DdnsUpdateResult::CurrentIPv4).Json("current_ipv4").Map("current_ipv4");
    r.Field("CurrentIPv6", &DdnsUpdateResult::CurrentIPv6).Json("current_ipv6").Map("current_ipv6");
    r.Field("Changed", &DdnsUpdateResult::Changed).Json("changed").Map("changed");
  }
};

/// A new account: its uuid and the bearer token the service issued.
struct SignupResult {
  std::string UUID;
  std::string Token;
};

/// The token after a refresh and whether the service issued a new one.
struct RefreshResult {
  std::string Token;
  bool Changed = false;
};

/// The outcome of a probe: the result is always usable (on failure it
/// carries only the reason); `err` is set when the service did not run it.
struct ReachabilityOutcome {
  ReachabilityResult result;
  global::Error err;
};

struct ClientOptions {
  /// Base URL for this client; empty: resolved afresh for every request
  /// (see EffectiveBaseURL).
  std::string base_url;
  /// Cancels the client's requests and the verification poll.
  context::Context context = context::Background();
  /// Certificates trusted in place of the system's (loopback peers in tests).
  std::string ca_file;
};

/// Intervals of the verification poll.
struct PollOptions {
  clk::Duration interval = std::chrono::seconds(3);
  clk::Duration deadline = std::chrono::hours(3);
  /// Null: clk::Default().
  const clk::Clock* clock = nullptr;
};

class Client {
 public:
  explicit Client(std::uint64_t user_id, ClientOptions options = {});

  std::uint64_t UserID() const { return user_id_; }

  /// Creates the account for `email` (no credentials sent).
  global::Result<SignupResult> Signup(std::string_view email) const;
  global::Error ResendVerification(std::string_view email) const;
  /// Asks every `interval` (the first time one interval after the start)
  /// whether `uuid` has been verified; ignores failed asks; gives up with
  /// code 1024 at the deadline, or with the context's error when it is
  /// cancelled. Blocks its thread: run it on a background thread only.
  global::Error PollForVerificationUpdate(std::string_view uuid, const PollOptions& options = {}) const;
  /// Refreshes `current_token`; an unchanged answer returns it as it came.
  global::Result<RefreshResult> Refresh(std::string_view current_token) const;
  /// An account the service no longer knows (code 1018) counts as unlinked.
  global::Error Unlink() const;
  global::Error ChangeEmail(std::string_view email) const;
  /// Sends feedback; whatever happens is ignored.
  void Feedback(std::string_view name, std::string_view message) const;
  ReachabilityOutcome CheckReachability(std::string_view host, int port) const;
  /// Places or removes the DNS-01 challenge text `token` under the DDNS
  /// label `hostname`; both go to the service unchanged. Deleting what the
  /// service does not know (code 1018) succeeds.
  global::Error CreateACMEChallenge(std::string_view hostname, std::string_view token) const;
  global::Error DeleteACMEChallenge(std::string_view hostname, std::string_view token) const;
  /// The hostname the service registered (it may differ from the one asked).
  global::Result<std::string> RegisterDdns(std::string_view hostname) const;
  /// The service's answer; a refusal of any kind reads as "not available".
  global::Result<bool> CheckHostnameAvailability(std::string_view hostname) const;
  global::Error UnregisterDdns(std::string_view hostname) const;
  /// Reports the addresses: one request over IPv4, then one over IPv6, each
  /// on a fresh connection pinned to its family. The IPv4 answer wins; the
  /// IPv6 one serves when IPv4 failed; when both failed, the IPv4 error.
  global::Result<DdnsUpdateResult> UpdateDdnsIP(std::string_view hostname) const;

  /// The request hook: attaches the user's credentials to requests whose
  /// path contains "/av/", "/a/" or "/pubrest/accounting/token/refresh".
  global::Error AttachAuth(httpclient::HTTPRequest& request) const;

 private:
  struct Reply;
  std::string BaseURL() const;
  httpclient::HTTPClient MakeHTTP(httpclient::StdHTTPClientOptions options) const;
  // Sends and decodes into the envelope; the error is the transport's or
  // "expected status 200 OK, got ..." or the body's decoding error.
  Reply Call(const httpclient::HTTPClient& http, std::string_view method, std::string_view path,
             const std::string* body) const;
  Reply Post(std::string_view path, const std::string& body) const;
  Reply Get(std::string_view path) const;
  global::Result<DdnsUpdateResult> UpdateOnce(std::string_view hostname, httpclient::AddressFamily family) const;

  std::uint64_t user_id_;
  ClientOptions options_;
  httpclient::HTTPClient http_;
};

/// The request hook of `user_id`'s clients (see Client::AttachAuth).
global::Error AttachAuthFor(std::uint64_t user_id, httpclient::HTTPRequest& request);

/// The base URL in force, every trailing "/" removed: the developer
/// override when developer mode and its switch are on and it is not empty,
/// else the command line's --online-services-override-base-url, else the
/// setting onlineServices.baseurl.
std::string EffectiveBaseURL();

/// The value of --online-services-override-base-url (start-up sets it).
void SetCommandLineBaseURL(std::string url);

/// onlineServices.installationId; a random UUID is made and stored when
/// none is set (a failed store is logged; the new value is returned).
std::string EnsureInstallationID();

namespace internal {
struct State;
}
/// Fresh process-wide state (no command-line override), installed until the
/// owner ends.
global::Installed<internal::State> InstallState();

}  // namespace online_services
