// A server's content rules: the matching form of texts, wildcard words,
// link patterns, the mention cap and blocked upload extensions, with the
// server's settings and permissions on SQLite and PostgreSQL.

#include "apps/chat/content_rules.hpp"

#include <gtest/gtest.h>

#include "apps/chat/chat.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/server_settings.hpp"
#include "db/db_fixture.hpp"

namespace {

using namespace chat;

constexpr const char* kServer = "srv_rules";
constexpr const char* kChannel = "ch_rules";

TEST(ChatContentMatch, NormalisingFoldsWhatHidesAWord) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Spam", "spam"},
      {"sp\xE2\x80\x8B" "am", "spam"},                 // zero-width space
      {"sp\xC2\xAD" "am", "spam"},                      // soft hyphen
      {"s\xE2\x81\xA0pam", "spam"},                     // word joiner
      {"sp\xC3\xA4m", "spam"},                          // precomposed a with diaeresis
      {"spa\xCC\x81m", "spam"},                         // combining acute
      {"sp\xD0\xB0m", "spam"},                          // Cyrillic small a
      {"SP\xD0\x90M", "spam"},                          // Cyrillic capital A folds as its small form
      {"\xCE\xA1\xCE\xB1ss", "pass"},                   // Greek capital rho and small alpha
      {"\xEF\xBC\x91\xEF\xBC\x99", "19"},               // fullwidth digits
      {"\xEF\xBD\x93pam", "spam"},                      // fullwidth s (compatibility form)
      {"\xEF\xAC\x81le", "file"},                       // fi ligature
      {"", ""},
  };
  for (const Case& k : cases) EXPECT_EQ(NormalizeForMatch(k.in), k.out) << k.in;
}

TEST(ChatContentMatch, WildcardsMatchInOrderAndAnchorAFinalSegment) {
  struct Case {
    const char* pattern;
    const char* text;
    bool hit;
  } cases[] = {
      {"bad*word", "this badword", true},
      {"bad*word", "bad long word", true},
      {"bad*word", "badword here", false},
      {"bad*", "a bad day", true},
      {"bad*", "ba d", false},
      {"*", "", true},
      {"*", "anything", true},
      {"**", "x", true},
      {"*tail", "the tail", true},
      {"*tail", "tail end", false},
      {"ab*b", "ab", false},  // the ending may not reuse the first segment
      {"ab*b", "abb", true},
      {"a*b*c", "xaybzc", true},
      {"a*b*c", "xcybza", false},
      {"spam", "nospamhere", true},
      {"a.b", "axb", false},  // only "*" is special
      {"a.b", "a.b", true},
      {"(x+)+$", "(x+)+$ trailing", true},
      {"[", "[", true},
      {"line*end", "line\nbreak end", true},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(WildcardContains(k.pattern, k.text), k.hit) << k.pattern << " in " << k.text;
  }
}

TEST(ChatContentMatch, CompiledWordsAndLinksRefuseWhatTheListsName) {
  CompiledContentPolicy p({"bad*word", "  SPAM ", "", "   "}, {" Evil.Example/Path  ", ""});
  struct Case {
    const char* text;
    bool blocked;
  } cases[] = {
      {"hello there", false},
      {"sp\xE2\x80\x8B" "am", true},
      {"sp\xC3\xA1m", true},
      {"SP\xD0\x90M", true},
      {"bad long word", true},
      {"badword here", false},
      {"see https://EVIL.example/path/x", true},
      {"see HTTP://evil.example/PATH", true},
      {"see evil.example/path", false},  // no scheme, no link
      {"see https://evil.example/other", false},
      {"mail:https://good.example and https://evil.example/path?q=1", true},
      {"<https://evil.example/path>", true},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(p.Deny(k.text), k.blocked ? kBlockedContent : "") << k.text;
  }
  CompiledContentPolicy everything({"*"}, {});
  EXPECT_EQ(everything.Deny(""), kBlockedContent);
  CompiledContentPolicy none({}, {});
  EXPECT_EQ(none.Deny("bad long word https://evil.example/path"), "");
}

TEST(ChatContentMatch, ALongListCompilesAndStaysLinear) {
  std::vector<std::string> words;
  for (int i = 0; i < 2000; ++i) words.push_back("w" + std::to_string(i) + "*x*y*z");
  CompiledContentPolicy p(words, {});
  // A text that would make a backtracking matcher of "*" run for ages.
  std::string text(200000, 'w');
  EXPECT_EQ(p.Deny(text), "");
  EXPECT_EQ(p.Deny("w1999 x y z"), kBlockedContent);
}

TEST(ChatContentMatch, MentionClaimsCountEachOnceAndEveryoneOnlyWhenAllowed) {
  const std::vector<std::string> three{"ed_a", "ed_b", "ed_c", "ed_a", ""};
  struct Case {
    const char* text;
    bool may;
    std::size_t claims;
  } cases[] = {
      {"hi", true, 3},
      {"hi @here", true, 4},
      {"@EVERYONE look", true, 4},
      {"hi @here", false, 3},
      {"mail me@here.com", true, 3},
      {"(@here)", true, 4},
      {"@heres", true, 3},
  };
  for (const Case& k : cases) EXPECT_EQ(UniqueMentionClaims(three, k.text, k.may), k.claims) << k.text;
  EXPECT_EQ(UniqueMentionClaims({"@everyone"}, "@everyone", true), 1u);
}

class ChatContentRules : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const rec::RecordInfo* m : CoreModels()) db::EnsureTableInfo(*m, &h_);
    Role(EveryoneRoleID(kServer), 0, perm::kEveryoneDefault, true);
    Role("role_mod", 2, perm::kManageMessages, false);
    Role("role_loud", 3, perm::kMentionEveryone, false);
    ChatChannel c{.ID = kChannel, .ServerID = kServer, .Name = "c"};
    ASSERT_FALSE(h_.Insert(c));
    Member("ed_member", {});
    Member("ed_mod", {"role_mod"});
    Member("ed_loud", {"role_loud"});
  }
  void Role(std::string id, int position, std::int64_t bits, bool everyone) {
    ChatRole r{.ID = std::move(id), .ServerID = kServer, .Name = "r", .Position = position, .Permissions = bits};
    r.IsEveryone = everyone;
    ASSERT_FALSE(h_.Insert(r));
  }
  void Member(std::string pubkey, std::vector<std::string> roles) {
    ChatMember m{.ServerID = kServer, .Pubkey = std::move(pubkey)};
    ASSERT_FALSE(h_.Insert(m));
    for (auto& r : roles) {
      ChatMemberRole link{.MemberID = m.ID, .RoleID = r, .ServerID = kServer};
      ASSERT_FALSE(h_.Insert(link));
    }
  }
  void Save(const std::string& key, const json::Value& value, const std::string& type) {
    auto saved = SaveServerSettingCore(h_, kServer, key, value, type);
    ASSERT_TRUE(saved.ok()) << saved.error().Text();
    ASSERT_TRUE(saved->refusal.empty()) << saved->refusal;
    ASSERT_FALSE(saved->unknown) << key;
  }
  std::string Deny(const std::string& sender, std::string_view kind, const json::Value& body) {
    return ContentDenyForSender(cache_, h_, kServer, kChannel, sender, kind, body.dump());
  }
  ContentRuleCache cache_;
};

TEST_P(ChatContentRules, WordsLinksAndMentionsRefuseMembersButNotModerators) {
  Save("blockedWords", json::Value{"bad*word", "spam"}, "strings");
  Save("blockedUrlPatterns", json::Value{"Evil.Example "}, "strings");
  Save("maxMentionsPerMessage", 3, "int");
  const json::Value three = json::Value{"ed_a", "ed_b", "ed_c"};
  struct Case {
    const char* sender;
    const char* kind;
    json::Value body;
    std::string want;
  } cases[] = {
      {"ed_member", "message", {{"text", "fine words"}}, ""},
      {"ed_member", "message", {{"text", "sp\xE2\x80\x8B" "am"}}, "blocked_content"},
      {"ed_member", "message", {{"text", "sp\xC3\xA0m"}}, "blocked_content"},
      {"ed_member", "message", {{"text", "this is bad long word"}}, "blocked_content"},
      {"ed_member", "message", {{"text", "go to https://www.EVIL.example/x"}}, "blocked_content"},
      {"ed_member", "message", {{"text", "evil.example without a scheme"}}, ""},
      {"ed_mod", "message", {{"text", "spam https://evil.example"}}, ""},
      {"ed_member", "message", {{"text", "hi @here"}, {"mentions", three}}, ""},
      {"ed_loud", "message", {{"text", "hi"}, {"mentions", three}}, ""},
      {"ed_loud", "message", {{"text", "hi @here"}, {"mentions", three}}, "mention_spam"},
      {"ed_mod", "message", {{"text", "hi @here"}, {"mentions", {"a", "b", "c", "d", "e"}}}, ""},
      {"ed_member", "message", {{"text", "hi"}, {"mentions", {"a", "b", "c", "d"}}}, "mention_spam"},
      {"ed_member", "edit", {{"targetSeq", 3}, {"text", "now spam"}}, "blocked_content"},
      {"ed_member", "reaction", {{"targetSeq", 3}, {"emoji", "spam"}}, ""},
      {"ed_nobody", "message", {{"text", "spam"}}, "blocked_content"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Deny(k.sender, k.kind, k.body), k.want) << k.sender << " " << k.kind << " " << k.body.dump();
  }
}

TEST_P(ChatContentRules, ASavedChangeAppliesToTheNextMessage) {
  EXPECT_EQ(Deny("ed_member", "message", {{"text", "spam"}}), "");
  Save("blockedWords", json::Value{"spam"}, "strings");
  // The policy was built before the save without being told of it.
  EXPECT_EQ(Deny("ed_member", "message", {{"text", "spam"}}), "blocked_content");
  auto first = cache_.For(h_, kServer);
  EXPECT_EQ(cache_.For(h_, kServer), first) << "built once for unchanged lists";
  Save("blockedWords", json::Value{"eggs"}, "strings");
  EXPECT_EQ(Deny("ed_member", "message", {{"text", "spam"}}), "");
  EXPECT_EQ(Deny("ed_member", "message", {{"text", "eggs"}}), "blocked_content");
  cache_.Drop(kServer);
  EXPECT_NE(cache_.For(h_, kServer), first);
}

TEST_P(ChatContentRules, UploadsOfBlockedExtensionsAreRefusedForEveryone) {
  struct Case {
    const char* name;
    std::string want;
  } cases[] = {
      {"archive.tar.EXE", "Files with the .exe extension cannot be uploaded to this server."},
      {".exe", "Files with the .exe extension cannot be uploaded to this server."},
      {"setup.Msi", "Files with the .msi extension cannot be uploaded to this server."},
      {"dir.exe/readme", ""},
      {"notes.txt", ""},
      {"noext", ""},
      {"trailing.", ""},
      {"", ""},
  };
  for (const Case& k : cases) EXPECT_EQ(BlockedExtensionDeny(h_, kServer, k.name), k.want) << k.name;
  Save("blockedUploadExtensions", json::Value{" .sh", " PY "}, "strings");
  EXPECT_EQ(BlockedExtensionDeny(h_, kServer, "run.sh"), "") << "an entry with its dot never matches";
  EXPECT_EQ(BlockedExtensionDeny(h_, kServer, "run.py"), "Files with the .py extension cannot be uploaded to this server.");
  EXPECT_EQ(BlockedExtensionDeny(h_, kServer, "app.exe"), "");
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatContentRules, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
