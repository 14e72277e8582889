// The timestamp and signature of signed requests (the developer API's
// X-Timestamp and X-Signature, the external API): global::IsTimestampValid
// against a fixed now and several windows, and SignHMAC over the input's
// lines.
//
// Invariants: a timestamp is taken only when it is a base-10 count of
// seconds (one optional sign) whose distance from now is within the
// window, however far the text's value lies from now; a signature is 64
// lower-case hex digits and the same for the same parts.

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "global/sign.hpp"
#include "global/time.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::AsText(data, size);
  const auto [ts, rest] = fuzz::SplitLine(in, in);
  constexpr std::int64_t kNow = 1'800'000'000;
  const global::Time now = global::Time::FromUnix(kNow);
  for (auto window : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(std::chrono::minutes(5)),
                      std::chrono::nanoseconds::max()}) {
    if (!global::IsTimestampValid(ts, window, now)) continue;
    std::string_view digits = ts;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    FUZZ_CHECK(ec == std::errc() && end == digits.data() + digits.size(), std::string(ts));
    if (window != std::chrono::nanoseconds::max()) {
      const std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(window).count();
      FUZZ_CHECK(v >= kNow - secs && v <= kNow + secs, std::string(ts));
    }
  }
  const auto [method, rest2] = fuzz::SplitLine(rest);
  const auto [path, body] = fuzz::SplitLine(rest2);
  const std::string sig = global::SignHMAC(body, ts, method, path, body);
  FUZZ_CHECK(sig.size() == 64 && sig.find_first_not_of("0123456789abcdef") == std::string::npos, sig);
  FUZZ_CHECK(global::SignHMAC(body, ts, method, path, body) == sig, sig);
  return 0;
}
