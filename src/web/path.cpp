#include "web/path.hpp"

#include <vector>

#include "codec/percent.hpp"

namespace web {
namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// True when `raw` is already in its one form: no escapes, no empty or dot
// segments, no control characters. Most requests take this path.
bool AlreadyNormal(std::string_view raw) {
  char prev = '\0';
  for (const char c : raw) {
    if (c == '%' || IsControl(static_cast<unsigned char>(c))) return false;
    if (prev == '/' && (c == '/' || c == '.')) return false;
    prev = c;
  }
  return true;
}

}  // namespace

global::Result<std::string> NormalizePath(std::string_view raw) {
  if (raw.empty() || raw.front() != '/') return global::Error::New("path must start with '/'");
  if (AlreadyNormal(raw)) return std::string(raw);
  // Decoded segments, with "." and ".." already applied.
  std::vector<std::string> segments;
  bool trailing_slash = false;
  std::string seg;
  auto close_segment = [&](bool more) {
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      trailing_slash = true;
    } else if (seg == ".") {
      trailing_slash = true;
    } else if (seg.empty()) {
      if (!more) trailing_slash = true;  // "/a/" keeps its slash; "/a//b" drops the empty one
    } else {
      segments.push_back(std::move(seg));
      trailing_slash = false;
    }
    seg.clear();
  };
  for (std::size_t i = 1; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '/') {
      close_segment(true);
      continue;
    }
    char out = c;
    if (c == '%') {
      const int byte = codec::PercentEscapeAt(raw, i);
      if (byte < 0) return global::Error::New("malformed percent-escape in path");
      out = static_cast<char>(byte);
      i += 2;
      if (out == '/') return global::Error::New("encoded '/' in path");
    }
    if (IsControl(static_cast<unsigned char>(out))) return global::Error::New("control character in path");
    seg.push_back(out);
  }
  close_segment(false);
  std::string path;
  std::size_t size = 1;
  for (const auto& s : segments) size += s.size() + 1;
  path.reserve(size);
  for (const auto& s : segments) {
    path.push_back('/');
    path += s;
  }
  if (path.empty()) return std::string("/");
  if (trailing_slash) path.push_back('/');
  return path;
}

}  // namespace web
