// The emoji store on SQLite and PostgreSQL: names, packs, caps and their
// hold under concurrent uploads, sniffing and normalisation of what is
// stored, deletion by scope, reordering in one transaction and list order.

#include "apps/chat/emojis/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "apps/chat/chat.hpp"
#include "db/db_fixture.hpp"
#include "crypto/digest.hpp"
#include "db/store.hpp"
#include "global/ext_error.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace chat;
namespace fs = std::filesystem;

const std::vector<std::string> kAllowed = {"image/png", "image/gif", "image/webp", "image/jpeg"};

std::string Convert(const testsupport::TempDir& dir, const std::string& name, std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/convert"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(dir / name);
  EXPECT_EQ(testsupport::RunProcess(argv).status, 0) << name;
  return testsupport::ReadFile(dir / name);
}

class ChatEmojis : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const rec::RecordInfo* m : CoreModels()) db::EnsureTableInfo(*m, &h_);
    files_dir_ = std::make_unique<testsupport::TempDir>();
    png_ = Convert(images_, "p.png", {"-size", "300x200", "xc:red"});
  }
  EmojiStore Store() { return EmojiStore(h_, files_dir_->Path(), locks_); }
  EmojiScope Server(const std::string& id = "srv_a") { return {.type = "server", .server = id, .owner = "ed_up"}; }
  EmojiScope User(const std::string& owner = "ed_me") { return {.type = "user", .owner = owner}; }
  EmojiStore::Upload Up(const std::string& name, std::string data = {}, std::int64_t cap = 0) {
    return {.name = name, .pack = "", .data = data.empty() ? png_ : std::move(data), .allowed = kAllowed, .cap = cap};
  }
  std::size_t FilesStored() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(files_dir_->Path())) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  // Uploads racing each other may find every decode place taken; the
  // client's answer to that is to send again.
  std::variant<ChatEmoji, EmojiRefusal> AddPastBusy(const EmojiScope& scope, const EmojiStore::Upload& up) {
    for (;;) {
      auto got = Store().Add(scope, up);
      const EmojiRefusal* r = Refused(got);
      if (r == nullptr || r->sentence != "The server is busy processing images; try again in a moment.") return got;
      std::this_thread::yield();
    }
  }
  static const EmojiRefusal* Refused(const std::variant<ChatEmoji, EmojiRefusal>& v) {
    return std::get_if<EmojiRefusal>(&v);
  }

  testsupport::TempDir images_;
  std::unique_ptr<testsupport::TempDir> files_dir_;
  KeyedMutexes locks_;
  std::string png_;
};

TEST_P(ChatEmojis, NamesAndPackLabelsAreChecked) {
  EmojiStore s = Store();
  struct Case {
    std::string name;
    std::string pack;
    std::string refusal;  // empty: stored
  };
  const std::string name_msg = "Emoji name must be 2-32 characters: letters, digits, underscores.";
  const std::vector<Case> cases = {
      {"a", "", name_msg},
      {std::string(33, 'a'), "", name_msg},
      {"with-hyphen", "", name_msg},
      {"caf\xC3\xA9", "", name_msg},
      {"  trimmed_ok  ", "", ""},
      {"ab", std::string(64, 'p'), ""},
      {"abc", std::string(65, 'p'), "Pack label too long (max 64 characters)."},
      {"padded_pack", "  " + std::string(64, 'p') + "  ", ""},
      {"Party", "", ""},
      {"party", "", ""},  // names differ only in case: both live
      {"party", "", "An emoji with this name already exists."},
      {std::string(32, 'z'), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmojiStore::Upload up = Up(c.name);
    up.pack = c.pack;
    auto got = s.Add(Server(), up);
    if (c.refusal.empty()) {
      ASSERT_EQ(Refused(got), nullptr) << Refused(got)->sentence;
    } else {
      ASSERT_NE(Refused(got), nullptr);
      EXPECT_EQ(Refused(got)->code, global::kCodeInvalidInput);
      EXPECT_EQ(Refused(got)->sentence, c.refusal);
    }
  }
  auto rows = s.List(Server());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 6u);
  EXPECT_EQ((*rows)[0].Name, "trimmed_ok");
  EXPECT_EQ((*rows)[2].Pack, std::string(64, 'p'));
  // The same name is free in another scope.
  EXPECT_EQ(Refused(s.Add(Server("srv_b"), Up("party"))), nullptr);
  EXPECT_EQ(Refused(s.Add(User(), Up("party"))), nullptr);
}

TEST_P(ChatEmojis, StoredImagesAreSniffedAndNormalised) {
  EmojiStore s = Store();
  const std::string gif = Convert(images_, "a.gif", {"-size", "200x100", "-delay", "5", "xc:red", "xc:blue", "-loop", "0"});
  const std::string bmp = Convert(images_, "x.bmp", {"-size", "10x10", "xc:red"});

  auto png = s.Add(User(), Up("still", png_));
  ASSERT_EQ(Refused(png), nullptr) << Refused(png)->sentence;
  const ChatEmoji& p = std::get<ChatEmoji>(png);
  EXPECT_EQ(p.MimeType, "image/webp");
  EXPECT_TRUE(p.File.ends_with(".webp")) << p.File;
  EXPECT_FALSE(p.Animated);
  const std::string stored = testsupport::ReadFile(files_dir_->Path() + "/" + p.File);
  EXPECT_EQ(p.Sha256, crypto::Sha256Hex(stored));
  EXPECT_EQ(p.Sha256.size(), 64u);
  EXPECT_EQ(testsupport::RunProcess({"/usr/bin/identify", "-format", "%m %wx%h", files_dir_->Path() + "/" + p.File}).out,
            "WEBP 128x85");
  EXPECT_EQ(p.ID.size(), 36u);
  EXPECT_EQ(p.SortOrder, 1);

  auto anim = s.Add(User(), Up("moving", gif));
  ASSERT_EQ(Refused(anim), nullptr) << Refused(anim)->sentence;
  EXPECT_EQ(std::get<ChatEmoji>(anim).MimeType, "image/gif");
  EXPECT_TRUE(std::get<ChatEmoji>(anim).Animated);
  EXPECT_EQ(std::get<ChatEmoji>(anim).SortOrder, 2);

  struct Case {
    std::string name;
    std::string data;
    int code;
    std::string sentence;
  };
  std::string huge("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x10\x00\x00\x00\x10\x01\x08\x06\x00\x00\x00", 29);
  const std::vector<Case> refused = {
      {"bitmap", bmp, global::kCodeInvalidInput, "File type not allowed."},
      {"oversized", huge, global::kCodeInvalidInput, "Image dimensions too large (max 4096x4096)."},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto got = s.Add(User(), Up(c.name, c.data));
    ASSERT_NE(Refused(got), nullptr);
    EXPECT_EQ(Refused(got)->code, c.code);
    EXPECT_EQ(Refused(got)->sentence, c.sentence);
  }
  EmojiStore::Upload empty = Up("empty");
  empty.data.clear();
  auto got = s.Add(User(), empty);
  ASSERT_NE(Refused(got), nullptr);
  EXPECT_EQ(Refused(got)->code, global::kCodeFileUnreadable);
  EXPECT_EQ(Refused(got)->sentence, "Failed to read from uploaded file");
  // Refused uploads leave no file behind.
  EXPECT_EQ(FilesStored(), 2u);
  EXPECT_EQ(*s.Count(User()), 2);
}

TEST_P(ChatEmojis, TheCapHoldsUnderConcurrentUploads) {
  EmojiStore s = Store();
  constexpr int kCap = 3;
  constexpr int kWriters = 8;
  std::atomic<int> accepted{0};
  std::atomic<int> capped{0};
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        auto got = AddPastBusy(Server(), Up("em_" + std::to_string(i), {}, kCap));
        if (Refused(got) == nullptr) {
          ++accepted;
        } else if (Refused(got)->sentence == "Emoji limit reached (3).") {
          ++capped;
        }
      });
    }
  }
  EXPECT_EQ(accepted.load(), kCap);
  EXPECT_EQ(capped.load(), kWriters - kCap);
  EXPECT_EQ(*s.Count(Server()), kCap);
  EXPECT_EQ(FilesStored(), std::size_t{kCap});
  // One name raced by many writers is stored once.
  std::atomic<int> same{0};
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&] {
        if (Refused(AddPastBusy(User(), Up("one_name"))) == nullptr) ++same;
      });
    }
  }
  EXPECT_EQ(same.load(), 1);
  EXPECT_EQ(*s.Count(User()), 1);
  // A cap of 0 is no cap.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Refused(s.Add(Server("srv_free"), Up("f_" + std::to_string(i), {}, 0))), nullptr);
}

TEST_P(ChatEmojis, RemovalFollowsTheScopeTestAndTakesTheFile) {
  EmojiStore s = Store();
  const ChatEmoji mine = std::get<ChatEmoji>(s.Add(Server("srv_a"), Up("mine")));
  const ChatEmoji other = std::get<ChatEmoji>(s.Add(Server("srv_b"), Up("other")));
  auto of_a = [](const ChatEmoji& e) { return e.ScopeType == "server" && e.ServerID == "srv_a"; };
  struct Case {
    std::string name;
    std::string id;
    int code;  // 0: deleted
  };
  const std::vector<Case> cases = {
      {"empty id", "", global::kCodeInvalidInput},
      {"missing", "00000000-0000-4000-8000-000000000000", global::kCodeNotFound},
      {"another server's", other.ID, global::kCodeInvalidInput},
      {"own", mine.ID, 0},
      {"own again", mine.ID, global::kCodeNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = s.Remove(c.id, of_a);
    if (c.code == 0) {
      ASSERT_EQ(Refused(got), nullptr);
      EXPECT_EQ(std::get<ChatEmoji>(got).ID, mine.ID);
    } else {
      ASSERT_NE(Refused(got), nullptr);
      EXPECT_EQ(Refused(got)->code, c.code);
      EXPECT_EQ(Refused(got)->sentence, "");
    }
  }
  EXPECT_FALSE(fs::exists(files_dir_->Path() + "/" + mine.File));
  EXPECT_TRUE(fs::exists(files_dir_->Path() + "/" + other.File));
  EXPECT_EQ(*s.Count(Server("srv_b")), 1);
}

TEST_P(ChatEmojis, ReorderIsAllOrNothing) {
  EmojiStore s = Store();
  std::vector<ChatEmoji> rows;
  for (const char* n : {"one", "two", "three"}) rows.push_back(std::get<ChatEmoji>(s.Add(User(), Up(n))));
  const ChatEmoji foreign = std::get<ChatEmoji>(s.Add(User("ed_else"), Up("theirs")));
  auto names = [&] {
    std::vector<std::string> out;
    for (const ChatEmoji& e : *s.List(User())) out.push_back(e.Name + ":" + e.Pack);
    return out;
  };
  const std::vector<std::string> before = {"one:", "two:", "three:"};
  ASSERT_EQ(names(), before);
  struct Case {
    std::string name;
    std::vector<EmojiReorderItem> items;
  };
  const std::vector<Case> refused = {
      {"repeated id", {{rows[2].ID, "x"}, {rows[2].ID, "y"}}},
      {"empty id", {{rows[0].ID, "x"}, {"", "y"}}},
      {"another scope's emoji", {{rows[1].ID, "x"}, {foreign.ID, "y"}}},
      {"unknown id", {{rows[1].ID, "x"}, {"nope", "y"}}},
      {"label too long", {{rows[1].ID, std::string(65, 'l')}}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(s.Reorder(User(), c.items));
    EXPECT_EQ(names(), before);
  }
  ASSERT_FALSE(s.Reorder(User(), {{rows[2].ID, "faces"}, {rows[0].ID, ""}, {rows[1].ID, " spaced "}}));
  EXPECT_EQ(names(), (std::vector<std::string>{"three:faces", "one:", "two: spaced "}));
  // Unlisted rows keep their place; a new upload appends after the largest.
  ASSERT_FALSE(s.Reorder(User(), {{rows[0].ID, "p"}}));
  auto next = s.NextSort(User());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, 3);
}

TEST_P(ChatEmojis, ViewsNameTheImageRouteOfTheirScope) {
  ChatEmoji e{.ID = "e1", .ScopeType = "server", .ServerID = "s1", .OwnerPubkey = "ed_k", .File = "secret.webp"};
  EXPECT_EQ(EmojiViewFor(e).URL, "/api/chat/servers/s1/emojis/e1/file");
  e.ScopeType = "member";
  EXPECT_EQ(EmojiViewFor(e).URL, "/api/chat/servers/s1/members/ed_k/emoji/e1/file");
  e.ScopeType = "user";
  EXPECT_EQ(EmojiViewFor(e).URL, "/api/chat/emojis/e1/file");
  const std::string json = rec::ToJSON(EmojiViewFor(e));
  EXPECT_EQ(json.find("secret"), std::string::npos) << json;
  EXPECT_NE(json.find("\"url\":\"/api/chat/emojis/e1/file\""), std::string::npos) << json;
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatEmojis, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
