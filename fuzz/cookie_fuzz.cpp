// Cookies: the request's Cookie header as handlers read it (Ctx::Cookies,
// through an App and web::TestClient) and the session cookie codec
// (session::SecureCookie).
//
// The input is "<Cookie header>\n<value>". Invariants: a cookie value read
// from the header is part of it and holds no ';'; the session codec gives
// back what it sealed, refuses any change to a sealed text, and reads a
// validly signed "<time>|<body>" without crashing whatever its parts hold.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "clk/clock.hpp"
#include "codec/base64.hpp"
#include "crypto/digest.hpp"
#include "session/secure_cookie.hpp"
#include "support/check.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"

namespace {

constexpr std::string_view kHashKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kBlockKey = "abcdefghijklmnopqrstuvwxyz012345";
constexpr const char* kNames[] = {"sid", "a", "token", "", "x y"};

struct Fixture {
  clk::Fake clock{clk::FromUnix(1'700'000'000)};
  session::SecureCookie codec{std::string(kHashKey), std::string(kBlockKey), clock};
  web::App app{{.io_threads = 1, .worker_threads = 1}};
  web::TestClient client{app};
  std::string header;  // the Cookie header of the request being served

  Fixture() {
    app.Get("/c", [this](web::Ctx& c) {
      std::string out;
      for (const char* name : kNames) {
        std::string_view v = c.Cookies(name);
        FUZZ_CHECK(v.find(';') == std::string_view::npos, header);
        FUZZ_CHECK(v.empty() || header.find(v) != std::string::npos, header);
        out += std::string(v) + "\n";
      }
      c.SendString(std::move(out));
    });
  }
};

Fixture& F() {
  static Fixture* f = new Fixture;
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  F();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = F();
  const auto [header, value] = fuzz::SplitLine(fuzz::AsText(data, size));

  // Header values with CR, LF or NUL never reach a handler.
  if (header.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) {
    f.header = std::string(header);
    f.client.ClearCookies();
    auto res = f.client.Get("/c", {{"Cookie", f.header}});
    FUZZ_CHECK(res.status == 200, f.header);
  }

  // Seal and open.
  if (auto sealed = f.codec.Encode("sid", value); sealed.ok()) {
    auto opened = f.codec.Decode("sid", *sealed);
    FUZZ_CHECK(opened.ok() && *opened == value, *sealed);
    FUZZ_CHECK(!f.codec.Decode("other", *sealed).ok(), *sealed);
    std::string changed = *sealed;
    char& c = changed[changed.size() / 2];
    c = c == 'A' ? 'g' : 'A';
    FUZZ_CHECK(!f.codec.Decode("sid", changed).ok(), changed);
  } else {
    FUZZ_CHECK(value.size() > session::SecureCookie::kMaxLength / 2, "seal failed for a short value");
  }

  // A text signed with the key but built from hostile parts.
  const std::string signed_part(value);
  const std::string mac = crypto::HmacSha256(kHashKey, "sid|" + signed_part);
  const std::string text = codec::Base64Encode(signed_part + "|" + mac, codec::kRawURLEncoding);
  (void)f.codec.Decode("sid", text);
  // The unsigned text as a cookie value.
  (void)f.codec.Decode("sid", value);
  return 0;
}
