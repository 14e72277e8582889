#pragma once
// The text frames of the browser socket.
//
// After the upgrade the client sends "M" and the server answers "A" and the
// connection ID ("H" and an error text on refusal). Every other frame has
// seven fields joined by ';': wait token, namespace, room, event, error flag,
// no-op flag, body. Flags are "1" or "0". A ';' inside the namespace, room or
// event is written as "@%!semicolon@%!"; the body is the rest of the frame
// and may hold ';'.

#include <optional>
#include <string>
#include <string_view>

namespace ws {

struct Frame {
  std::string wait;
  std::string ns;
  std::string room;
  std::string event;
  bool is_error = false;
  bool is_noop = false;
  std::string body;
};

/// The frame in wire form.
std::string FormatFrame(const Frame& f);
/// Parses a seven-field frame; nullopt when it has fewer fields.
std::optional<Frame> ParseFrame(std::string_view text);

/// The answer to a successful request that carried a wait token: the token
/// followed by six empty fields.
std::string AckFrame(std::string_view wait);
/// A push from the server to one connection or to a room: no wait token.
std::string PushFrame(std::string_view ns, std::string_view room, std::string_view event, std::string_view body);

}  // namespace ws
