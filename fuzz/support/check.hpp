#pragma once
// What every harness shares: a check that ends the run (libFuzzer then
// keeps the input as a crash), splitting an input into text parts, and a
// quiet logger.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "global/logging.hpp"

namespace fuzz {

/// Prints what went wrong, then aborts so that libFuzzer records the input.
[[noreturn]] inline void Fail(const char* file, int line, const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  if (!detail.empty()) {
    // Bytes outside printable ASCII as \xNN, so the text reads whole.
    std::string shown;
    for (unsigned char c : detail) {
      if (c >= 0x20 && c < 0x7f) {
        shown += static_cast<char>(c);
      } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        shown += buf;
      }
    }
    std::fprintf(stderr, "  %s\n", shown.c_str());
  }
  std::fflush(stderr);
  std::abort();
}

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// Splits `in` at the first '\n': the part before and the part after. With
/// no newline the first part is `fallback` and the second is all of `in`.
struct Split {
  std::string_view head;
  std::string_view rest;
};
inline Split SplitLine(std::string_view in, std::string_view fallback = {}) {
  auto nl = in.find('\n');
  if (nl == std::string_view::npos) return {fallback, in};
  return {in.substr(0, nl), in.substr(nl + 1)};
}

/// Only fatal lines get through: harnesses run millions of inputs, and a
/// fatal line still ends the process, which libFuzzer reports.
inline void QuietLogs() { logging::SetLevel(logging::Level::kFatal); }

}  // namespace fuzz

/// Aborts with both sides' text when `cond` is false.
#define FUZZ_CHECK(cond, detail)                                      \
  do {                                                                \
    if (!(cond)) ::fuzz::Fail(__FILE__, __LINE__, #cond, (detail));   \
  } while (0)
