#include "ws/frame.hpp"

#include <array>

namespace ws {
namespace {

constexpr std::string_view kSemicolon = "@%!semicolon@%!";

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    if (ch == ';') {
      out += kSemicolon;
    } else {
      out += ch;
    }
  }
  return out;
}

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s.substr(i).starts_with(kSemicolon)) {
      out += ';';
      i += kSemicolon.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

}  // namespace

std::string FormatFrame(const Frame& f) {
  std::string out;
  out.reserve(f.body.size() + f.event.size() + f.ns.size() + f.room.size() + f.wait.size() + 16);
  out += f.wait;
  out += ';';
  out += Escape(f.ns);
  out += ';';
  out += Escape(f.room);
  out += ';';
  out += Escape(f.event);
  out += ';';
  out += f.is_error ? '1' : '0';
  out += ';';
  out += f.is_noop ? '1' : '0';
  out += ';';
  out += f.body;
  return out;
}

std::optional<Frame> ParseFrame(std::string_view text) {
  std::array<std::string_view, 6> head;
  std::size_t pos = 0;
  for (auto& field : head) {
    auto semi = text.find(';', pos);
    if (semi == std::string_view::npos) return std::nullopt;
    field = text.substr(pos, semi - pos);
    pos = semi + 1;
  }
  Frame f;
  f.wait = std::string(head[0]);
  f.ns = Unescape(head[1]);
  f.room = Unescape(head[2]);
  f.event = Unescape(head[3]);
  f.is_error = head[4] == "1";
  f.is_noop = head[5] == "1";
  f.body = std::string(text.substr(pos));
  return f;
}

std::string AckFrame(std::string_view wait) { return std::string(wait) + ";;;;;;"; }

std::string PushFrame(std::string_view ns, std::string_view room, std::string_view event, std::string_view body) {
  Frame f{.ns = std::string(ns), .room = std::string(room), .event = std::string(event), .body = std::string(body)};
  return FormatFrame(f);
}

}  // namespace ws
