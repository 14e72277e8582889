#include "httpclient/address_policy.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "httpclient/client.hpp"
#include "httpclient/policy_proxy.hpp"
#include "support/loopback_http_server.hpp"

namespace httpclient {
namespace {

using testing::HasSubstr;
using testsupport::LoopbackHTTPServer;
using testsupport::Reply;
using testsupport::Request;

IPAddress Addr(const char* text) {
  auto a = ParseIPAddress(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(IPAddress{});
}

TEST(AddressPolicyTest, InternalAddressesAreRefusedAndPublicOnesPass) {
  struct Case {
    const char* addr;
    bool internal;
  } cases[] = {
      {"127.0.0.1", true},        {"127.255.0.9", true},     {"0.0.0.0", true},
      {"10.0.0.1", true},         {"172.16.0.1", true},      {"172.31.255.255", true},
      {"192.168.1.1", true},      {"169.254.169.254", true}, {"100.64.0.1", true},
      {"224.0.0.1", true},        {"255.255.255.255", true}, {"::", true},
      {"::1", true},              {"fe80::1", true},         {"febf::1", true},
      {"fc00::1", true},          {"fd12:3456::1", true},    {"ff02::1", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:10.1.2.3", true}, {"::127.0.0.1", true},
      {"64:ff9b::7f00:1", true},  {"2002:7f00:1::1", true},  {"2002:a00:1::", true},
      {"8.8.8.8", false},         {"172.32.0.1", false},     {"100.128.0.1", false},
      {"1.1.1.1", false},         {"2606:4700::1111", false}, {"::ffff:8.8.8.8", false},
      {"64:ff9b::808:808", false}, {"2002:808:808::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(IsInternalAddress(Addr(c.addr)), c.internal);
  }
}

TEST(AddressPolicyTest, TheAllowListOpensHostsAddressesAndNetworks) {
  AllowList list = AllowList::Parse({" ntfy.Internal ", "192.168.1.20", "10.0.0.0/8", "[fd00::1]", "fe80::/16", "",
                                     "not/a/network", "10.0.0.0/33"});
  struct Case {
    const char* host;
    const char* addr;
    const char* want;  // "" when allowed
  } cases[] = {
      {"ntfy.internal", "192.168.7.7", ""},
      {"NTFY.INTERNAL.", "127.0.0.1", ""},
      {"other.internal", "192.168.7.7", "address not allowed: 192.168.7.7"},
      {"h", "192.168.1.20", ""},
      {"h", "192.168.1.21", "address not allowed: 192.168.1.21"},
      {"h", "10.200.3.4", ""},
      {"h", "::ffff:10.200.3.4", ""},
      {"h", "fd00::1", ""},
      {"h", "fd00::2", "address not allowed: fd00::2"},
      {"h", "fe80::5", ""},
      {"h", "127.0.0.1", "address not allowed: 127.0.0.1"},
      {"h", "::ffff:127.0.0.1", "address not allowed: ::ffff:127.0.0.1"},
      {"h", "8.8.8.8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.addr);
    global::Error err = CheckAddress(list, c.host, Addr(c.addr));
    if (*c.want == '\0') {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Is(kErrAddressNotAllowed));
      EXPECT_EQ(err.Text(), c.want);
    }
  }
  EXPECT_TRUE(AllowList::Parse({"", "  "}).Empty());
}

TEST(NormalizeURLTest, OneFormOrARefusal) {
  struct Case {
    const char* in;
    const char* want;  // "" for a refusal
  } cases[] = {
      {"HTTP://H.Example:8080/A/b", "http://h.example:8080/A/b"},
      {"http://h", "http://h/"},
      {"http://h?x=1", "http://h/?x=1"},
      {"http://h/allowed/../secret", "http://h/secret"},
      {"http://h/allowed/./x/", "http://h/allowed/x/"},
      {"http://h/allowed/%2e%2e/secret", "http://h/secret"},
      {"http://h/allowed/%2E%2e/secret", "http://h/secret"},
      {"http://h/allowed/.%2e/secret", "http://h/secret"},
      {"http://h/allowed//x", "http://h/allowed/x"},
      {"http://h/allowed//..//secret", "http://h/secret"},
      {"http://h/a/b/..", "http://h/a/"},
      {"http://h/%61llowed/%7e/%c3%a9", "http://h/allowed/~/%C3%A9"},
      {"http://h/a/b?q=../x#frag", "http://h/a/b?q=../x"},
      {"wss://h:9443/stream", "wss://h:9443/stream"},
      {"http://u:p@H/x", "http://u:p@h/x"},
      {"http://h/allowed/..%2fsecret", ""},
      {"http://h/allowed%2F..%2Fsecret", ""},
      {"http://h/allowed/%5c../secret", ""},
      {"http://h/allowed\\..\\secret", ""},
      {"http://h/../secret", ""},
      {"http://h/a/../../secret", ""},
      {"http://h/allowed/..;/secret", ""},
      {"http://h/a%zz", ""},
      {"http://h/a%2", ""},
      {"http://h/a b", ""},
      {"http://%68/x", ""},
      {"http:///x", ""},
      {"/relative", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = NormalizeURL(c.in);
    if (*c.want == '\0') {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_TRUE(got.error().Is(kErrURLNotNormal));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(NormalizeURLTest, TheClientSendsTheNormalFormOnEveryHop) {
  LoopbackHTTPServer server([](const Request& req) {
    if (req.target == "/allowed/start") {
      return Reply{.status = 302, .reason = "Found", .headers = {{"Location", "/allowed/%2e%2e/secret2"}}};
    }
    return Reply{.body = req.target};
  });
  StdHTTPClient client;
  std::vector<std::string> seen;
  auto send = [&](std::string url) {
    return client.Send({.url = std::move(url),
                        .before_hop = [&](const HopStart& h) {
                          seen.emplace_back(h.url);
                          return global::Error();
                        },
                        .normalize_url = true});
  };
  auto res = send(server.URL() + "/allowed/%2e%2e/secret");
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->body, "/secret");
  res = send(server.URL() + "/allowed/start");
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->body, "/secret2");
  EXPECT_EQ(seen, (std::vector<std::string>{server.URL() + "/secret", server.URL() + "/allowed/start",
                                             server.URL() + "/secret2"}));
  auto refused = send(server.URL() + "/allowed/..%2fsecret");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(kErrURLNotNormal));
  EXPECT_EQ(server.Requests().size(), 3u);
}

// The forms in which a URL can name this machine, with the address the
// refusal names ("" when libcurl may try more than one).
struct LoopbackForm {
  const char* name;
  std::string url;
  const char* refused;
};

std::vector<LoopbackForm> LoopbackForms(int port) {
  const std::string p = ":" + std::to_string(port);
  return {
      {"dotted", "http://127.0.0.1" + p + "/x", "127.0.0.1"},
      {"short", "http://127.1" + p + "/x", "127.0.0.1"},
      {"unspecified", "http://0.0.0.0" + p + "/x", "0.0.0.0"},
      {"decimal", "http://2130706433" + p + "/x", "127.0.0.1"},
      {"hex", "http://0x7f000001" + p + "/x", "127.0.0.1"},
      {"ipv6", "http://[::1]" + p + "/x", "::1"},
      {"mapped", "http://[::ffff:127.0.0.1]" + p + "/x", "::ffff:127.0.0.1"},
      {"name", "http://localhost" + p + "/x", ""},
      {"subname", "http://peer.localhost" + p + "/x", ""},
  };
}

// Addresses where nothing answers; only the refusal is shown for them.
std::vector<LoopbackForm> UnreachableForms() {
  return {{"metadata", "http://169.254.169.254/latest/meta-data/", "169.254.169.254"},
          {"private", "http://10.0.0.1/", "10.0.0.1"}};
}

class OutboundPolicyTest : public testing::Test {
 protected:
  void Allow(std::vector<std::string> entries) { policy_ = InstallAddressPolicy(std::move(entries)); }

  static void ExpectRefused(const global::Result<HTTPResponse>& res, const char* address) {
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(res.error().Is(kErrAddressNotAllowed)) << res.error().Text();
    EXPECT_THAT(res.error().Text(), HasSubstr(std::string("address not allowed: ") + address));
  }

  global::Installed<AddressPolicyState> policy_ = InstallAddressPolicy();
  StdHTTPClient client_{{.timeout = std::chrono::seconds(20), .public_addresses_only = true}};
};

TEST_F(OutboundPolicyTest, EveryFormOfThisMachineIsRefusedUntilListed) {
  LoopbackHTTPServer peer([](const Request&) { return Reply{.body = "reached"}; });
  std::vector<LoopbackForm> forms = LoopbackForms(peer.Port());
  for (const LoopbackForm& f : forms) {
    SCOPED_TRACE(f.name);
    ExpectRefused(client_.Send({.url = f.url}), f.refused);
  }
  for (const LoopbackForm& f : UnreachableForms()) {
    SCOPED_TRACE(f.name);
    ExpectRefused(client_.Send({.url = f.url}), f.refused);
  }
  EXPECT_EQ(peer.Accepted(), 0);

  // Listed: what the peer listens on (IPv4 loopback) answers; [::1] gets
  // past the policy and finds no listener there.
  Allow({"127.0.0.0/8", "0.0.0.0", "::1", "localhost", "peer.localhost"});
  for (const LoopbackForm& f : forms) {
    SCOPED_TRACE(f.name);
    auto res = client_.Send({.url = f.url});
    if (std::string(f.name) == "ipv6") {
      if (!res.ok()) {
        EXPECT_FALSE(res.error().Is(kErrAddressNotAllowed)) << res.error().Text();
      }
      continue;
    }
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->body, "reached");
  }
}

TEST_F(OutboundPolicyTest, ARedirectToThisMachineIsRefusedOnItsHop) {
  LoopbackHTTPServer target([](const Request&) { return Reply{.body = "reached"}; });
  std::vector<LoopbackForm> forms = LoopbackForms(target.Port());
  std::vector<LoopbackForm> unreachable = UnreachableForms();
  forms.insert(forms.end(), unreachable.begin(), unreachable.end());
  std::string location;
  std::mutex location_mu;
  LoopbackHTTPServer start([&](const Request&) {
    std::lock_guard lock(location_mu);
    return Reply{.status = 302, .reason = "Found", .headers = {{"Location", location}}};
  });
  // The first peer is opened by its name only, so each redirect target is
  // judged on its own.
  const std::string first = "http://start.localhost:" + std::to_string(start.Port()) + "/go";
  Allow({"start.localhost"});
  for (const LoopbackForm& f : forms) {
    SCOPED_TRACE(f.name);
    {
      std::lock_guard lock(location_mu);
      location = f.url;
    }
    ExpectRefused(client_.Send({.url = first}), f.refused);
  }
  EXPECT_EQ(target.Accepted(), 0);
  EXPECT_EQ(start.Accepted(), static_cast<int>(forms.size()));

  Allow({"start.localhost", "127.0.0.0/8", "0.0.0.0", "peer.localhost", "localhost"});
  for (const LoopbackForm& f : LoopbackForms(target.Port())) {
    if (std::string(f.name) == "ipv6") continue;
    SCOPED_TRACE(f.name);
    {
      std::lock_guard lock(location_mu);
      location = f.url;
    }
    auto res = client_.Send({.url = first});
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->body, "reached");
  }
}

// The tests' override lets a loopback peer stand in for a public host, by
// literal and by name, while every other internal address stays refused at
// connect time, on the first hop and on each redirect.
TEST_F(OutboundPolicyTest, TheLoopbackOverrideOpensLoopbackAndNothingElse) {
  StdHTTPClient client({.timeout = std::chrono::seconds(20), .public_addresses_only = true, .admit_loopback = true});
  LoopbackHTTPServer target([](const Request&) { return Reply{.body = "reached"}; });
  const std::string port = ":" + std::to_string(target.Port());
  for (const std::string& url : {"http://127.0.0.1" + port + "/x", "http://localhost" + port + "/x"}) {
    SCOPED_TRACE(url);
    auto res = client.Send({.url = url});
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->body, "reached");
  }
  struct Case {
    const char* url;
    const char* refused;
  };
  const Case refused[] = {
      {"http://0.0.0.0/x", "0.0.0.0"},
      {"http://[::ffff:127.0.0.1]/x", "::ffff:127.0.0.1"},
      {"http://10.1.2.3/x", "10.1.2.3"},
      {"http://100.64.0.1/x", "100.64.0.1"},
      {"http://169.254.169.254/x", "169.254.169.254"},
      {"http://239.1.2.3/x", "239.1.2.3"},
  };
  std::string location;
  std::mutex location_mu;
  LoopbackHTTPServer start([&](const Request&) {
    std::lock_guard lock(location_mu);
    return Reply{.status = 302, .reason = "Found", .headers = {{"Location", location}}};
  });
  for (const Case& c : refused) {
    SCOPED_TRACE(c.url);
    ExpectRefused(client.Send({.url = c.url}), c.refused);
    {
      std::lock_guard lock(location_mu);
      location = c.url;
    }
    ExpectRefused(client.Send({.url = start.URL() + "/go"}), c.refused);
  }
  EXPECT_EQ(start.Accepted(), static_cast<int>(std::size(refused)));
  // The override belongs to its client: the fixture's client still refuses.
  ExpectRefused(client_.Send({.url = "http://127.0.0.1" + port + "/x"}), "127.0.0.1");
}

TEST(AddressLookupTest, LiteralsNameThemselvesAndNamesResolve) {
  auto literal = LookupAddresses("[::1]");
  ASSERT_TRUE(literal.ok());
  ASSERT_EQ(literal->size(), 1u);
  EXPECT_EQ((*literal)[0].Text(), "::1");
  for (const char* name : {"localhost", "hook.localhost", "Peer.LocalHost."}) {
    auto named = LookupAddresses(name);
    ASSERT_TRUE(named.ok()) << named.error().Text();
    ASSERT_FALSE(named->empty());
    EXPECT_TRUE(std::all_of(named->begin(), named->end(), IsLoopbackAddress)) << name;
  }
  EXPECT_FALSE(LookupAddresses("no-such-host.invalid").ok());
  EXPECT_FALSE(LookupAddresses("").ok());
  EXPECT_TRUE(IsLoopbackAddress(*ParseIPAddress("127.9.9.9")));
  EXPECT_FALSE(IsLoopbackAddress(*ParseIPAddress("::ffff:127.0.0.1")));
  EXPECT_FALSE(IsLoopbackAddress(*ParseIPAddress("::2")));
}

TEST_F(OutboundPolicyTest, ClientsWithoutThePolicyStillReachLoopback) {
  LoopbackHTTPServer peer([](const Request&) { return Reply{.body = "reached"}; });
  auto res = StdHTTPClient().Send({.url = peer.URL() + "/"});
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->body, "reached");
}

// Sends `request` to the proxy and reads until it closes (bounded).
std::string ThroughProxy(int port, const std::string& request, const std::string& then = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  std::string out;
  auto read_some = [&](bool until_close) {
    char buf[4096];
    for (;;) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 20000) <= 0) return;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      out.append(buf, static_cast<std::size_t>(n));
      if (!until_close && out.find("\r\n\r\n") != std::string::npos) return;
    }
  };
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  if (!then.empty()) {
    read_some(false);  // the tunnel's answer
    (void)::send(fd, then.data(), then.size(), MSG_NOSIGNAL);
  }
  read_some(true);
  ::close(fd);
  return out;
}

TEST_F(OutboundPolicyTest, TheBrowsersProxyConnectsOnlyWhereThePolicyAllows) {
  LoopbackHTTPServer peer([](const Request& r) { return Reply{.body = "reached " + r.target}; });
  auto proxy = PolicyProxy::Start();
  ASSERT_TRUE(proxy.ok()) << proxy.error().Text();
  const int port = (*proxy)->Port();
  const std::string p = std::to_string(peer.Port());
  // Plain requests name the target in the URL, tunnels in the CONNECT
  // line; the proxy resolves names itself ("peer.localhost" is libcurl's).
  std::vector<std::pair<std::string, std::string>> requests;  // request, refused address
  std::vector<LoopbackForm> forms = LoopbackForms(peer.Port());
  std::vector<LoopbackForm> unreachable = UnreachableForms();
  forms.insert(forms.end(), unreachable.begin(), unreachable.end());
  for (const LoopbackForm& f : forms) {
    if (std::string(f.name) == "subname") continue;
    requests.emplace_back("GET " + f.url + " HTTP/1.1\r\nHost: a\r\n\r\n", f.refused);
  }
  for (const char* target : {"127.0.0.1", "[::1]", "[::ffff:127.0.0.1]", "localhost"}) {
    requests.emplace_back("CONNECT " + std::string(target) + ":" + p + " HTTP/1.1\r\n\r\n",
                          std::string(target) == "localhost" ? "" : ParseIPAddress(target)->Text());
  }
  for (const auto& [request, refused] : requests) {
    SCOPED_TRACE(request);
    const std::string out = ThroughProxy(port, request);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 403 Forbidden\r\n")) << out;
    EXPECT_THAT(out, HasSubstr("address not allowed: " + refused));
  }
  EXPECT_EQ(peer.Accepted(), 0);

  Allow({"127.0.0.1"});
  const std::string plain =
      ThroughProxy(port, "GET http://127.0.0.1:" + p + "/x?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Connection: keep-alive\r\n\r\n");
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 200 OK")) << plain;
  EXPECT_THAT(plain, HasSubstr("reached /x?q=1"));
  const std::string tunnel = ThroughProxy(port, "CONNECT 127.0.0.1:" + p + " HTTP/1.1\r\n\r\n",
                                          "GET /y HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(tunnel.starts_with("HTTP/1.1 200 Connection Established\r\n\r\nHTTP/1.1 200 OK")) << tunnel;
  EXPECT_THAT(tunnel, HasSubstr("reached /y"));
  ASSERT_EQ(peer.Requests().size(), 2u);
  EXPECT_EQ(peer.Requests()[0].Header("Proxy-Connection"), "");

  EXPECT_TRUE(ThroughProxy(port, "GET ftp://h/ HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 400 "));
  EXPECT_TRUE(ThroughProxy(port, "GET http://u@h/ HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 400 "));
  EXPECT_TRUE(ThroughProxy(port, std::string(20000, 'a')).starts_with("HTTP/1.1 431 "));
}

}  // namespace
}  // namespace httpclient
