#pragma once
// Tagged loggers: each package writes its lines, and logs the failures its
// handlers answer, through one logger whose lines start with its tag.
//
//   // in the package's own header
//   inline const logging::Logger& Log() { return logging::PackageLogger<"web">(); }
//   Log().Warnf("refused %s", who);   // the line reads: [web] refused ...
//
// One tag per line, the logger's:
// - A package writes through its own logger, not through the process
//   logger's free functions (logging::Infof and the others): those are for
//   code that speaks for no package, and for the start-up list of outbound
//   services ("outbound: ..."), which reads as one list only untagged.
// - A text carries no tag of its own: neither "[x] " nor "x: " naming the
//   package or app again, nor a function's name (the debug format gives the
//   file and line).
// - A part of a package whose lines should be told apart gets a logger of
//   its own, tagged "package:part" ("agents:exec", "zelk5_yqv:strat").

#include <cstddef>
#include <string>
#include <string_view>

#include "global/logging.hpp"

namespace logging {

/// A logger whose lines start with `tag` in brackets and a space; the
/// loggers of apps and per-app managers are made with their app ID.
inline Logger Tagged(std::string_view tag) {
  std::string prefix;
  prefix.reserve(tag.size() + 3);
  prefix.append("[").append(tag).append("] ");
  return Logger(std::move(prefix));
}

/// The text of a package tag as a template argument.
template <std::size_t N>
struct TagText {
  char text[N]{};
  consteval TagText(const char (&s)[N]) {  // NOLINT: made from a literal
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

/// The one logger of the package whose tag is `Tag`, made on first use (so
/// it may be used while other statics are being made). Safe for concurrent
/// use; the reference lives until the process ends.
template <TagText Tag>
const Logger& PackageLogger() {
  static const Logger log = Tagged(Tag.view());
  return log;
}

}  // namespace logging
