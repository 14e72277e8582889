// Text frames of the browser socket: ws::ParseFrame and the origin check of
// the socket upgrade (ws::OriginAllowed).
//
// Invariants: a parsed frame written back with FormatFrame parses to the
// same frame (the escape of ';' in namespace, room and event undoes
// itself); the origin check accepts exactly the request's own host when no
// origin is trusted besides it.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/check.hpp"
#include "ws/frame.hpp"
#include "ws/ws.hpp"

namespace {

bool SameFrame(const ws::Frame& a, const ws::Frame& b) {
  return a.wait == b.wait && a.ns == b.ns && a.room == b.room && a.event == b.event && a.is_error == b.is_error &&
         a.is_noop == b.is_noop && a.body == b.body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  if (auto frame = ws::ParseFrame(text)) {
    const std::string wire = ws::FormatFrame(*frame);
    auto back = ws::ParseFrame(wire);
    FUZZ_CHECK(back.has_value(), wire);
    FUZZ_CHECK(SameFrame(*back, *frame), wire);
    FUZZ_CHECK(ws::FormatFrame(*back) == wire, wire);
    // A frame with a wait token is acknowledged with that token alone.
    auto ack = ws::ParseFrame(ws::AckFrame(frame->wait));
    FUZZ_CHECK(ack && ack->wait == frame->wait && ack->ns.empty() && ack->body.empty(), frame->wait);
  }

  // The first line is an Origin header, the rest the Host header.
  const auto [origin, host] = fuzz::SplitLine(text);
  const bool allowed = ws::OriginAllowed(origin, host, {});
  if (origin.empty()) FUZZ_CHECK(allowed, std::string(host));
  // With nothing trusted, an origin passes only when its authority (between
  // "://" and the next '/') is the request's host, case aside.
  if (allowed && !origin.empty()) {
    auto sep = origin.find("://");
    FUZZ_CHECK(sep != std::string_view::npos, std::string(origin));
    std::string_view authority = origin.substr(sep + 3);
    authority = authority.substr(0, authority.find('/'));
    FUZZ_CHECK(authority.size() == host.size(), std::string(origin));
    for (std::size_t i = 0; i < host.size(); ++i) {
      FUZZ_CHECK(std::tolower(static_cast<unsigned char>(authority[i])) == std::tolower(static_cast<unsigned char>(host[i])),
                 std::string(origin));
    }
    // The same origin is also accepted through the trusted list.
    std::string lower(authority);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    FUZZ_CHECK(ws::OriginAllowed(origin, "other.invalid", {lower}), std::string(origin));
  }
  return 0;
}
