// The remote transport's shared errors, found through wraps, and the dial
// address of a machine.

#include "apps/agents/remote/remote.hpp"

#include <gtest/gtest.h>

#include "global/format.hpp"

namespace agents::remote {
namespace {

TEST(RemoteErrors, SharedErrorsKeepTheirTextsAndAreFoundThroughWraps) {
  EXPECT_EQ(ErrOffline.Text(), "remote: machine offline");
  EXPECT_EQ(ErrConnLost.Text(), "remote: connection lost");
  const global::Error hk = HostKeyUnknown("SHA256:abc");
  EXPECT_EQ(hk.Text(), "remote: host key not trusted (fingerprint SHA256:abc)");
  const global::Error wrapped = global::Errorf("ssh: handshake failed: %w", global::Errorf("outer: %w", hk));
  ASSERT_NE(AsHostKeyUnknown(wrapped), nullptr);
  EXPECT_EQ(AsHostKeyUnknown(wrapped)->Fingerprint, "SHA256:abc");
  EXPECT_EQ(AsHostKeyUnknown(global::Errorf("x: %w", ErrOffline)), nullptr);
  EXPECT_EQ(AsHostKeyUnknown(global::Error{}), nullptr);
}

TEST(RemoteErrors, NotExistNamesThePathAndWrapsTheSentinel) {
  for (const std::string path : {"/tmp/missing", "it's here", ""}) {
    SCOPED_TRACE(path);
    const global::Error e = NotExist(path);
    EXPECT_EQ(e.Text(), "file does not exist: " + path);
    EXPECT_TRUE(e.Is(ErrNotExist));
    EXPECT_TRUE(global::Errorf("stat: %w", e).Is(ErrNotExist));
    EXPECT_FALSE(e.Is(ErrOffline));
  }
}

TEST(RemoteAddress, PortZeroMeansTwentyTwoAndIPv6GetsBrackets) {
  struct Case {
    std::string host;
    int port;
    std::string want;
  };
  const Case cases[] = {
      {"example.org", 0, "example.org:22"},
      {"example.org", 2200, "example.org:2200"},
      {"10.0.0.7", 22, "10.0.0.7:22"},
      {"fe80::1", 2222, "[fe80::1]:2222"},
      {"::1", 0, "[::1]:22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(DialAddress(c.host, c.port), c.want);
  }
}

}  // namespace
}  // namespace agents::remote
