// Reading invite links and codes, telling a link to this instance from one
// to another host, and the sentence a host's refusal shows.

#include <gtest/gtest.h>

#include <string>

#include "apps/chat/servers/join.hpp"

namespace {

TEST(ChatInviteLink, LinksAndBareCodesGiveTheCodeAndTheHostsBase) {
  struct Case {
    const char* text;
    const char* code;  // null: refused
    const char* base;
  };
  const std::string long_code(65, 'a');
  const std::string long_bare = long_code, ok64 = std::string(64, 'b');
  const Case cases[] = {
      {"https://chat.example.com:8443/public/chat/join#AbC123xyz789", "AbC123xyz789", "https://chat.example.com:8443"},
      {"  http://127.0.0.2:4100/anything/else?code=Q1w2E3r4T5y6&x=1  ", "Q1w2E3r4T5y6", "http://127.0.0.2:4100"},
      {"HTTPS://Host.Example/join?x=1&code=abc#frag-code", "frag-code", "https://Host.Example"},
      {"#Zz_9-aa", "Zz_9-aa", ""},
      {"plaincode", "plaincode", ""},
      {ok64.c_str(), ok64.c_str(), ""},
      {long_bare.c_str(), nullptr, ""},
      {"code.with.dot", nullptr, ""},
      {"a/b", nullptr, ""},
      {"chat.example.com/public/chat/join#abc", nullptr, ""},  // no scheme: an invalid bare code
      {"https://chat.example.com/public/chat/join", nullptr, ""},
      {"https://user:pw@chat.example.com/join#abc", nullptr, ""},
      {"ftp://chat.example.com/join#abc", nullptr, ""},
      {"javascript://x/#abc", nullptr, ""},
      {"https://chat.example.com/join#../../admin", nullptr, ""},
      {"https://chat.example.com/join?code=a%2Fb", nullptr, ""},
      {"https:///join#abc", nullptr, ""},
      {"", nullptr, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    auto r = chat::ParseInviteURL(k.text);
    if (!k.code) {
      EXPECT_FALSE(r.ok());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->code, k.code);
    EXPECT_EQ(r->base, k.base);
  }
}

TEST(ChatInviteLink, OnlyALinkToTheHostAndPortOfTheRequestIsLocal) {
  EXPECT_TRUE(chat::InviteHostIsLocal("127.0.0.1:4000", ""));
  EXPECT_TRUE(chat::InviteHostIsLocal("Chat.Example.com:4000", "https://chat.example.COM:4000"));
  EXPECT_FALSE(chat::InviteHostIsLocal("127.0.0.1:4000", "http://127.0.0.1:4001"));
  EXPECT_FALSE(chat::InviteHostIsLocal("127.0.0.1:4000", "http://127.0.0.1"));
  EXPECT_FALSE(chat::InviteHostIsLocal("127.0.0.1:4000", "http://127.0.0.2:4000"));
}

TEST(ChatInviteLink, ARefusalShowsTheHostsSentenceBoundedOrAFixedOne) {
  EXPECT_EQ(chat::HostRejectionMessage("Go away.", R"("ignored")"), "Go away.");
  EXPECT_EQ(chat::HostRejectionMessage("", R"("You are banned from this server.")"),
            "You are banned from this server.");
  for (const char* data : {"null", "{\"a\":1}", "\"\"", "not json", "42"}) {
    SCOPED_TRACE(data);
    EXPECT_EQ(chat::HostRejectionMessage("", data), "invite redemption rejected by host");
  }
  std::string long_sentence;
  for (int i = 0; i < 300; ++i) long_sentence += "\xc3\xa9";
  const std::string shown = chat::HostRejectionMessage(long_sentence, "null");
  EXPECT_EQ(shown.size(), 400u) << "200 two-byte characters, none cut in half";
}

}  // namespace
