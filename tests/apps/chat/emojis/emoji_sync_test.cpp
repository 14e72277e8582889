// Emoji manifests and what a host does with the emoji_sync and avatar_sync
// frames of a member's instance, on SQLite and PostgreSQL: the manifest's
// exact text and hash, the bounds and checks of a received copy, refused
// tampered manifests, the per-member cap, id collisions, deletion and the
// profile's convergence; the joined instance's copy of a server manifest;
// and the room's side of the relay: the frames it hands to the hosts of
// joined servers with the marks of those it missed, its answers to a
// host's requests, and what the host's room tells the member's connection.

#include "apps/chat/emojis/sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "apps/chat/chat.hpp"
#include "apps/chat/emojis/room.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/records.hpp"
#include "codec/base64.hpp"
#include "conf/conf_fixture.hpp"
#include "conf/config.hpp"
#include "crypto/digest.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "files/files.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"
#include "types/types.hpp"

namespace {

using namespace chat;
namespace fs = std::filesystem;

const std::vector<std::string> kAllowed = {"image/png", "image/gif", "image/webp", "image/jpeg"};
constexpr const char* kMember = "ed_member_key";
constexpr const char* kServer = "srv-1";
constexpr const char* kId1 = "0b6f2c1e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kId2 = "1c7a3d2f-4b5e-4f60-9bac-1d2e3f4a5b6c";
constexpr const char* kId3 = "2d8b4e30-5c6f-4071-8cbd-2e3f4a5b6c7d";

std::string Convert(const testsupport::TempDir& dir, const std::string& name, std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/convert"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(dir / name);
  EXPECT_EQ(testsupport::RunProcess(argv).status, 0) << name;
  return testsupport::ReadFile(dir / name);
}

std::size_t FilesIn(const std::string& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

TEST(ChatEmojiManifest, TextHasTheFixedKeyOrderOmissionsOrderAndEscapes) {
  std::vector<ChatEmoji> rows = {
      {.ID = "b", .Name = "bb", .SortOrder = 1},
      {.ID = "a", .Name = "aa", .MimeType = "image/gif", .Sha256 = "x", .Animated = true, .Pack = "p<&>\"",
       .SortOrder = 1},
      {.ID = "c", .Name = "cc", .File = "never-shown.webp", .SortOrder = 0},
  };
  EXPECT_EQ(EmojiManifestText(rows),
            R"([{"id":"c","name":"cc"},)"
            R"({"id":"a","name":"aa","pack":"p\u003c\u0026\u003e\"","sha256":"x","animated":true,"mime":"image/gif","sort":1},)"
            R"({"id":"b","name":"bb","sort":1}])");
  EXPECT_EQ(EmojiManifestText({}), "[]");
  // The hash of [] as sha256sum gives it.
  EXPECT_EQ(EmojiPackHash("[]"), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
}

TEST(ChatEmojiManifest, RowsKeepOnlyEntriesThisInstanceCanName) {
  const std::string text = std::string("[") + R"({"id":")" + kId1 + R"(","name":"good","sort":3,"animated":true},)" +
                           R"({"id":"../../etc","name":"path"},)" + R"({"id":")" + kId2 + R"(","name":"bad-name"},)" +
                           R"({"id":")" + kId1 + R"(","name":"again"}])";
  const auto rows = EmojiManifestRows(text, kEmojiScopeServer, kServer);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, kId1);
  EXPECT_EQ(rows[0].Name, "good");
  EXPECT_EQ(rows[0].SortOrder, 3);
  EXPECT_TRUE(rows[0].Animated);
  EXPECT_EQ(rows[0].ServerID, kServer);
  EXPECT_TRUE(rows[0].File.empty());
  for (const std::string bad : {"", "{}", "not json", R"([{"name":"x"}])", R"([1])"}) {
    EXPECT_TRUE(EmojiManifestRows(bad, kEmojiScopeServer, kServer).empty()) << bad;
    EXPECT_FALSE(AcceptableEmojiManifest(bad)) << bad;
  }
  std::string many = "[";
  for (std::size_t i = 0; i <= kEmojiManifestMaxEntries; ++i) many += std::string(i ? "," : "") + R"({"id":"x"})";
  many += "]";
  EXPECT_FALSE(AcceptableEmojiManifest(many));
}

TEST(ChatEmojiHostFetchRate, EachHostHasItsOwnBucketAndTheOldestHostGoesFirst) {
  // No refill: each host has its burst and then nothing.
  HostFetchRate rate(0, 2);
  EXPECT_TRUE(rate.Allow("https://a"));
  EXPECT_TRUE(rate.Allow("https://a"));
  EXPECT_FALSE(rate.Allow("https://a"));
  EXPECT_TRUE(rate.Allow("https://b")) << "another host is not held back";
  for (std::size_t i = 0; i < HostFetchRate::kMaxHosts; ++i) rate.Allow("https://h" + std::to_string(i));
  // The table stayed bounded: "a" was dropped and starts afresh.
  EXPECT_TRUE(rate.Allow("https://a"));
}

class ChatEmojiSync : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const rec::RecordInfo* m : CoreModels()) db::EnsureTableInfo(*m, &h_);
    png_ = Convert(images_, "p.png", {"-size", "300x200", "xc:red"});
    bmp_ = Convert(images_, "p.bmp", {"-size", "8x8", "xc:blue"});
  }
  EmojiStore Store() { return EmojiStore(h_, files_.Path(), locks_); }
  SyncLimits Limits(std::int64_t cap = 100) const {
    return {.max_bytes = 262144, .per_member_cap = cap, .allowed = kAllowed};
  }
  // An upsert frame of the member with the manifest naming `ids`.
  json::Value Upsert(const std::string& id, const std::string& name, const std::string& data,
                     std::vector<std::string> ids = {}) {
    std::vector<ChatEmoji> rows;
    for (const std::string& i : ids.empty() ? std::vector<std::string>{id} : ids) rows.push_back({.ID = i, .Name = name});
    const std::string manifest = EmojiManifestText(rows);
    return {{"type", "emoji_sync"}, {"manifest", manifest}, {"packHash", EmojiPackHash(manifest)},
            {"emojiId", id},        {"deleted", false},     {"name", name},
            {"pack", "mine"},       {"animated", true},     {"mime", "image/gif"},
            {"sha256", "feed"},     {"data", codec::Base64Encode(data, codec::kStdEncoding)}};
  }
  SyncOutcome Apply(const json::Value& f, std::int64_t cap = 100) {
    return ApplyEmojiSync(Store(), h_, kServer, kMember, f, Limits(cap));
  }
  std::optional<ChatMemberProfile> Profile() {
    auto p = h_.First<ChatMemberProfile>("server_id = ? AND pubkey = ?", {std::string(kServer), std::string(kMember)});
    if (!p.ok()) return std::nullopt;
    return *p;
  }
  std::int64_t Copies() {
    return *h_.Count<ChatEmoji>("scope_type = 'member' AND server_id = ? AND owner_pubkey = ?",
                                {std::string(kServer), std::string(kMember)});
  }

  testsupport::TempDir images_, files_;
  KeyedMutexes locks_;
  std::string png_, bmp_;
};

TEST_P(ChatEmojiSync, AnUpsertIsNormalisedStoredAndConvergesTheProfile) {
  const json::Value f = Upsert(kId1, "party", png_);
  const SyncOutcome out = Apply(f);
  EXPECT_TRUE(out.note.empty()) << out.note;
  EXPECT_TRUE(out.profile_changed);
  auto row = h_.First<ChatEmoji>("id = ?", {std::string(kId1)});
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->ScopeType, "member");
  EXPECT_EQ(row->MimeType, "image/webp");
  EXPECT_FALSE(row->Animated) << "the host decides from the stored image, not the frame";
  EXPECT_EQ(row->Pack, "mine");
  EXPECT_TRUE(row->File.ends_with(".webp")) << row->File;
  EXPECT_EQ(row->Sha256, crypto::Sha256Hex(testsupport::ReadFile(files_ / row->File)));
  auto p = Profile();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->EmojiManifest, f["manifest"].get<std::string>());
  EXPECT_EQ(p->EmojiPackHash, f["packHash"].get<std::string>());

  // The same frame again replaces the file and leaves the profile alone.
  const std::string first = row->File;
  EXPECT_FALSE(Apply(f).profile_changed);
  row = h_.First<ChatEmoji>("id = ?", {std::string(kId1)});
  EXPECT_NE(row->File, first);
  EXPECT_EQ(FilesIn(files_.Path()), 1u);
}

TEST_P(ChatEmojiSync, RefusedFramesChangeNothing) {
  ASSERT_TRUE(Apply(Upsert(kId1, "kept", png_)).note.empty());
  const auto before = Profile();
  ASSERT_TRUE(before);
  const std::string member = kMember;
  json::Value tampered_hash = Upsert(kId2, "other", png_, {kId1, kId2});
  tampered_hash["packHash"] = EmojiPackHash("[]");
  json::Value tampered_manifest = Upsert(kId2, "other", png_, {kId1, kId2});
  tampered_manifest["manifest"] = R"({"not":"a list"})";
  tampered_manifest["packHash"] = EmojiPackHash(R"({"not":"a list"})");
  json::Value too_long = Upsert(kId2, "other", png_, {kId1, kId2});
  too_long["data"] = std::string(262144 * 4 / 3 + 65, 'A');
  json::Value bad_id = Upsert("../x", "other", png_);
  struct Case {
    const char* what;
    json::Value frame;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"hyphen", Upsert(kId2, "bad-name", png_, {kId1, kId2}), "Emoji sync from " + member + " rejected: invalid name or pack"},
      {"pack", [&] {
         json::Value f = Upsert(kId2, "other", png_, {kId1, kId2});
         f["pack"] = std::string(65, 'p');
         return f;
       }(), "Emoji sync from " + member + " rejected: invalid name or pack"},
      {"no data", [&] {
         json::Value f = Upsert(kId2, "other", png_, {kId1, kId2});
         f.erase("data");
         return f;
       }(), "Emoji sync from " + member + " rejected: invalid name or pack"},
      {"length", too_long, "Emoji sync from " + member + " rejected: payload too large"},
      {"decoded size", Upsert(kId2, "other", std::string(262145, 'x'), {kId1, kId2}),
       "Emoji sync from " + member + " rejected: invalid payload"},
      {"not base64", [&] {
         json::Value f = Upsert(kId2, "other", png_, {kId1, kId2});
         f["data"] = "%%%%";
         return f;
       }(), "Emoji sync from " + member + " rejected: invalid payload"},
      {"bmp", Upsert(kId2, "other", bmp_, {kId1, kId2}), "Emoji sync from " + member + " rejected: mime image/bmp not allowed"},
      {"hash", tampered_hash, "Emoji sync from " + member + " rejected: pack hash does not match the manifest"},
      {"manifest", tampered_manifest, "Emoji sync from " + member + " rejected: invalid manifest"},
      {"id", bad_id, "Emoji sync from " + member + " rejected: invalid emoji id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SyncOutcome out = Apply(c.frame);
    EXPECT_EQ(out.note, c.note);
    EXPECT_FALSE(out.profile_changed);
    EXPECT_EQ(Copies(), 1);
    EXPECT_EQ(FilesIn(files_.Path()), 1u);
    auto now = Profile();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->EmojiManifest, before->EmojiManifest);
    EXPECT_EQ(now->EmojiPackHash, before->EmojiPackHash);
  }
}

TEST_P(ChatEmojiSync, TheCapCountsCopiesAndAnExistingIdMayBeReplaced) {
  ASSERT_TRUE(Apply(Upsert(kId1, "one", png_), 2).note.empty());
  ASSERT_TRUE(Apply(Upsert(kId2, "two", png_, {kId1, kId2}), 2).note.empty());
  EXPECT_EQ(Apply(Upsert(kId3, "three", png_, {kId1, kId2, kId3}), 2).note,
            std::string("Emoji sync from ") + kMember + " rejected: per-member cap reached");
  EXPECT_EQ(Copies(), 2);
  EXPECT_TRUE(Apply(Upsert(kId2, "renamed", png_, {kId1, kId2}), 2).note.empty());
  EXPECT_EQ(h_.First<ChatEmoji>("id = ?", {std::string(kId2)})->Name, "renamed");
}

TEST_P(ChatEmojiSync, AnIdOfAnotherScopeIsNeverTaken) {
  ChatEmoji managed{.ID = kId1, .ScopeType = "server", .ServerID = kServer, .OwnerPubkey = "ed_owner",
                    .Name = "server_one", .File = "server.webp"};
  ASSERT_FALSE(h_.Insert(managed));
  ChatEmoji other_member{.ID = kId2, .ScopeType = "member", .ServerID = kServer, .OwnerPubkey = "ed_someone",
                         .Name = "theirs", .File = "theirs.webp"};
  ASSERT_FALSE(h_.Insert(other_member));
  for (const char* id : {kId1, kId2}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Apply(Upsert(id, "mine", png_)).note,
              std::string("Emoji sync from ") + kMember + " skipped: id collision with a managed emoji");
  }
  EXPECT_EQ(h_.First<ChatEmoji>("id = ?", {std::string(kId1)})->Name, "server_one");
  EXPECT_EQ(h_.First<ChatEmoji>("id = ?", {std::string(kId2)})->OwnerPubkey, "ed_someone");
  EXPECT_EQ(FilesIn(files_.Path()), 0u);
}

TEST_P(ChatEmojiSync, DeletionAndManifestOnlyFramesConvergeTheProfile) {
  // A member without emojis answers a resend with one deleted frame of []:
  // no profile is made for it.
  const json::Value empty{{"type", "emoji_sync"}, {"manifest", "[]"}, {"packHash", EmojiPackHash("[]")},
                          {"emojiId", ""}, {"deleted", true}};
  EXPECT_FALSE(Apply(empty).profile_changed);
  EXPECT_FALSE(Profile());
  // A profile made for something else takes the hash of the empty set
  // without a change to announce.
  ChatMemberProfile named{.ServerID = kServer, .Pubkey = kMember, .DisplayName = "Mem"};
  ASSERT_FALSE(h_.Insert(named));
  EXPECT_FALSE(Apply(empty).profile_changed);
  EXPECT_EQ(Profile()->EmojiPackHash, EmojiPackHash("[]"));

  ASSERT_TRUE(Apply(Upsert(kId1, "one", png_)).note.empty());
  ASSERT_EQ(FilesIn(files_.Path()), 1u);
  json::Value gone = empty;
  gone["emojiId"] = kId1;
  EXPECT_TRUE(Apply(gone).profile_changed);
  EXPECT_EQ(Copies(), 0);
  EXPECT_EQ(FilesIn(files_.Path()), 0u);
  EXPECT_EQ(Profile()->EmojiManifest, "[]");

  // A deletion of an id the host never held still stores the manifest.
  const std::string manifest = EmojiManifestText({{.ID = kId2, .Name = "later"}});
  json::Value unknown{{"type", "emoji_sync"}, {"manifest", manifest}, {"packHash", EmojiPackHash(manifest)},
                      {"emojiId", kId3}, {"deleted", true}};
  EXPECT_TRUE(Apply(unknown).profile_changed);
  EXPECT_EQ(Profile()->EmojiManifest, manifest);
}

TEST_P(ChatEmojiSync, PersonalManifestAndFullResend) {
  // Another owner's and another scope's rows stay out.
  for (ChatEmoji e : {ChatEmoji{.ID = kId2, .ScopeType = "user", .OwnerPubkey = "ed_me", .Name = "second",
                                .File = "b.webp", .SortOrder = 2},
                      ChatEmoji{.ID = kId1, .ScopeType = "user", .OwnerPubkey = "ed_me", .Name = "first",
                                .File = "a.webp", .SortOrder = 1},
                      ChatEmoji{.ID = kId3, .ScopeType = "user", .OwnerPubkey = "ed_other", .Name = "other",
                                .File = "c.webp"},
                      ChatEmoji{.ID = "srv-e", .ScopeType = "server", .ServerID = kServer, .OwnerPubkey = "ed_me",
                                .Name = "srv", .File = "d.webp"}}) {
    ASSERT_FALSE(h_.Insert(e));
  }
  {
    std::ofstream(files_ / "a.webp") << "AAAA";
  }
  const EmojiManifest m = BuildEmojiManifest(h_, "ed_me");
  EXPECT_EQ(m.text, std::string(R"([{"id":")") + kId1 + R"(","name":"first","sort":1},{"id":")" + kId2 +
                        R"(","name":"second","sort":2}])");
  EXPECT_EQ(m.hash, crypto::Sha256Hex(m.text));
  const auto frames = FullEmojiSyncFrames(h_, files_.Path(), "ed_me");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["emojiId"], kId1);
  EXPECT_EQ(frames[0]["data"], codec::Base64Encode("AAAA", codec::kStdEncoding));
  EXPECT_EQ(frames[0]["manifest"], m.text);
  EXPECT_EQ(frames[0]["packHash"], m.hash);
  EXPECT_FALSE(frames[1].contains("data")) << "an unreadable file leaves the data out";
  const auto none = FullEmojiSyncFrames(h_, files_.Path(), "ed_nobody");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0]["emojiId"], "");
  EXPECT_EQ(none[0]["deleted"], true);
  EXPECT_EQ(none[0]["manifest"], "[]");
  EXPECT_EQ(BuildServerEmojiManifest(h_, kServer), R"([{"id":"srv-e","name":"srv"}])");
}

TEST_P(ChatEmojiSync, TheMirrorKeepsOnlyAnAcceptableChangedServerManifest) {
  ChatServer mirrored{.ID = kServer, .Name = "Traders", .HostURL = "https://host.example"};
  ASSERT_FALSE(h_.Insert(mirrored));
  const std::string manifest = std::string(R"([{"id":")") + kId1 + R"(","name":"party"}])";
  EXPECT_TRUE(ConvergeServerEmojiManifest(h_, kServer, manifest));
  EXPECT_FALSE(ConvergeServerEmojiManifest(h_, kServer, manifest)) << "unchanged";
  EXPECT_FALSE(ConvergeServerEmojiManifest(h_, kServer, R"({"id":"x"})")) << "not a manifest";
  EXPECT_FALSE(ConvergeServerEmojiManifest(h_, "srv-unknown", manifest));
  EXPECT_EQ(h_.First<ChatServer>("id = ?", {std::string(kServer)})->EmojiManifest, manifest);
  ChatServer hosted{.ID = "srv-here", .Name = "Mine"};
  ASSERT_FALSE(h_.Insert(hosted));
  EXPECT_FALSE(ConvergeServerEmojiManifest(h_, "srv-here", manifest)) << "a hosted server takes no manifest";
}

TEST_P(ChatEmojiSync, AvatarCopiesAreCheckedReplacedAndCleared) {
  const SyncLimits limits{.max_bytes = 1048576, .allowed = {"image/jpeg", "image/png", "image/gif"}};
  const std::string webp = Convert(images_, "a.webp", {"-size", "8x8", "xc:green"});
  const std::string member = kMember;
  auto apply = [&](const json::Value& f) { return ApplyAvatarSync(h_, files_.Path(), kServer, kMember, f, limits); };
  auto frame = [](const std::string& data) {
    return json::Value{{"type", "avatar_sync"}, {"data", data}, {"hash", "ignored"}};
  };
  struct Case {
    const char* what;
    json::Value f;
    std::string note;
  };
  const std::vector<Case> refused = {
      {"length", frame(std::string(1048576 * 4 / 3 + 65, 'A')), "Avatar sync from " + member + " rejected: payload too large"},
      {"decoded", frame(codec::Base64Encode(std::string(1048577, 'x'), codec::kStdEncoding)),
       "Avatar sync from " + member + " rejected: invalid payload"},
      {"webp", frame(codec::Base64Encode(webp, codec::kStdEncoding)),
       "Avatar sync from " + member + " rejected: mime image/webp not allowed"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    const SyncOutcome out = apply(c.f);
    EXPECT_EQ(out.note, c.note);
    EXPECT_FALSE(out.profile_changed);
    EXPECT_EQ(FilesIn(files_.Path()), 0u);
  }
  // A clear with nothing stored changes nothing.
  EXPECT_FALSE(apply({{"type", "avatar_sync"}}).profile_changed);

  const json::Value png = frame(codec::Base64Encode(png_, codec::kStdEncoding));
  ASSERT_TRUE(apply(png).profile_changed);
  auto p = Profile();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->IdentityAvatarHash, crypto::Sha256Hex(png_)) << "the hash is the host's own";
  EXPECT_TRUE(p->IdentityAvatar.ends_with(".png"));
  const std::string first = p->IdentityAvatar;
  ASSERT_TRUE(apply(png).profile_changed);
  EXPECT_NE(Profile()->IdentityAvatar, first);
  EXPECT_FALSE(fs::exists(files_ / first)) << "the earlier copy goes";
  EXPECT_EQ(FilesIn(files_.Path()), 1u);

  EXPECT_TRUE(apply({{"type", "avatar_sync"}}).profile_changed);
  EXPECT_TRUE(Profile()->IdentityAvatar.empty());
  EXPECT_TRUE(Profile()->IdentityAvatarHash.empty());
  EXPECT_EQ(FilesIn(files_.Path()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatEmojiSync, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

// The room over the store with an Env that records what it asks of the app:
// the relay clients (those of `offline` servers are not connected), the
// dirty marks, the profile broadcasts and the hashes a connection adopts.
// The settings are their defaults, and the app data lives in a directory
// of the test's own.
class ChatEmojiRoomSync : public ChatEmojiSync {
 protected:
  void SetUp() override {
    ChatEmojiSync::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect("sqlite", data_ / "main.db")));
    conftest::UseSecret("emoji-room-test");
    db::DB main = db::MainDB();
    db::EnsureTable<types::User>(&main);
    conf::Init();
    conf::SetupSettings();
    base_ = files::AppDataBaseDir();
    files::SetAppDataBaseDir(data_.Path());
    emojis::Env env{
        .log = &internal::Log(),
        .settings = []() -> const conf::Config& { return conf::Instance(kAppID); },
        .broadcast_profiles = [this](const std::string& server) { broadcasts_.push_back(server); },
        .relays_running = [this] { return running_; },
        .send_to_host = [this](const std::string& server, std::uint64_t user, const json::Value& f) {
          attempts_.push_back(server + " " + std::to_string(user) + " " + f["type"].get<std::string>());
          return !offline_.contains(server);
        },
        .avatar_owed = [this](const std::string& server) { return owed_[server]; },
        .mark_avatar_owed = [this](const std::string& server, bool owed) { owed_[server] = owed; },
        .adopt_peer_hash = [this](const std::string& server, const std::string& member, bool avatar,
                                  const std::string& hash) {
          adopted_.push_back(server + " " + member + (avatar ? " avatar " : " pack ") + hash);
        },
        .picture_limit_bytes = [] { return std::int64_t{0}; },
    };
    room_ = std::make_unique<emojis::Room>(h_, std::move(env));
  }
  void TearDown() override {
    room_.reset();
    files::SetAppDataBaseDir(base_);
    settings_.Reset();
    bus_.Reset();
    main_db_.Reset();
    ChatEmojiSync::TearDown();
  }
  // The user 7 with the identity "ed_me", a live member of a server hosted
  // here, of the joined "srv-a" and "srv-b", and a former one of "srv-gone".
  void Joined() {
    ChatIdentity me{.UserID = 7, .PublicKey = "ed_me", .Handle = "me"};
    ASSERT_FALSE(h_.Insert(me));
    for (const auto& [id, host] : std::vector<std::pair<std::string, std::string>>{
             {"srv-here", ""}, {"srv-a", "https://a.example"}, {"srv-b", "https://b.example"},
             {"srv-gone", "https://gone.example"}}) {
      ChatServer s{.ID = id, .Name = id, .HostURL = host};
      ASSERT_FALSE(h_.Insert(s));
      ChatMember m{.ServerID = id, .Pubkey = "ed_me", .Handle = "me"};
      if (id == "srv-gone") m.RemovedAt = global::Time::Now();
      ASSERT_FALSE(h_.Insert(m));
    }
  }

  testsupport::TempDir data_;
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();
  std::string base_;
  std::unique_ptr<emojis::Room> room_;
  bool running_ = true;
  std::set<std::string> offline_;
  std::map<std::string, bool> owed_;
  std::vector<std::string> broadcasts_, attempts_, adopted_;
};

TEST_P(ChatEmojiRoomSync, AnAvatarPushReachesEachJoinedHostAndMarksTheOnesItMissed) {
  Joined();
  offline_ = {"srv-b"};
  room_->PushAvatarSyncToForeignHosts(7, "ed_me", "");
  EXPECT_EQ(broadcasts_, std::vector<std::string>{"srv-here"}) << "a hosted server sends its roster instead";
  EXPECT_EQ(attempts_, (std::vector<std::string>{"srv-a 7 avatar_sync", "srv-b 7 avatar_sync"}));
  EXPECT_EQ(owed_, (std::map<std::string, bool>{{"srv-a", false}, {"srv-b", true}}));

  // With the relay clients stopped, every joined host is owed the avatar.
  running_ = false;
  attempts_.clear();
  room_->PushAvatarSyncToForeignHosts(7, "ed_me", "");
  EXPECT_TRUE(attempts_.empty());
  EXPECT_EQ(owed_, (std::map<std::string, bool>{{"srv-a", true}, {"srv-b", true}}));
}

TEST_P(ChatEmojiRoomSync, ARegistrationFlushesOnlyAnOwedAvatar) {
  Joined();
  struct Case {
    const char* name;
    std::uint64_t user;
    bool running, owed, offline;
    std::vector<std::string> attempts;
    bool owed_after;
  };
  const std::vector<Case> cases = {
      {"owed and connected", 7, true, true, false, {"srv-a 7 avatar_sync"}, false},
      {"owed, client not connected", 7, true, true, true, {"srv-a 7 avatar_sync"}, true},
      {"nothing owed", 7, true, false, false, {}, false},
      {"relay clients stopped", 7, false, true, false, {}, true},
      {"no identity", 8, true, true, false, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    running_ = c.running;
    owed_ = {{"srv-a", c.owed}};
    offline_ = c.offline ? std::set<std::string>{"srv-a"} : std::set<std::string>{};
    attempts_.clear();
    room_->FlushDirtyAvatarSync(c.user, "srv-a");
    EXPECT_EQ(attempts_, c.attempts);
    EXPECT_EQ(owed_["srv-a"], c.owed_after);
  }
}

TEST_P(ChatEmojiRoomSync, AHostsRequestsAreAnsweredOnItsClientUntilOneFrameIsDropped) {
  Joined();
  ASSERT_FALSE(files::EnsureAppDir(kAppID, {kEmojiDir}));
  for (ChatEmoji e : {ChatEmoji{.ID = kId1, .ScopeType = "user", .OwnerPubkey = "ed_me", .Name = "first",
                                .File = "a.webp", .SortOrder = 1},
                      ChatEmoji{.ID = kId2, .ScopeType = "user", .OwnerPubkey = "ed_me", .Name = "second",
                                .File = "b.webp", .SortOrder = 2},
                      ChatEmoji{.ID = kId3, .ScopeType = "user", .OwnerPubkey = "ed_me", .Name = "third",
                                .File = "c.webp", .SortOrder = 3}}) {
    ASSERT_FALSE(h_.Insert(e));
  }
  std::vector<json::Value> sent;
  int room_for = 1;
  const auto send = [&](std::string_view text) {
    sent.push_back(*json::Parse(text));
    return room_for-- > 0;
  };
  room_->SendEmojiSync(7, "srv-a", send);
  ASSERT_EQ(sent.size(), 2u) << "the frame after the dropped one is not tried";
  EXPECT_EQ(sent[0]["emojiId"], kId1);
  EXPECT_EQ(sent[1]["emojiId"], kId2);
  EXPECT_EQ(sent[0]["packHash"], BuildEmojiManifest(h_, "ed_me").hash);

  sent.clear();
  room_for = 1;
  EXPECT_TRUE(room_->SendAvatarSync(7, send));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "avatar_sync");
  EXPECT_FALSE(sent[0].contains("data")) << "no avatar: a clear";
  room_for = 0;
  EXPECT_FALSE(room_->SendAvatarSync(7, send)) << "a dropped frame";

  sent.clear();
  room_->SendEmojiSync(8, "srv-a", send);
  EXPECT_FALSE(room_->SendAvatarSync(8, send));
  EXPECT_TRUE(sent.empty()) << "a user without an identity sends nothing";

  EXPECT_EQ(room_->RegisterSyncHashes(7), (json::Value{{"emojiPackHash", BuildEmojiManifest(h_, "ed_me").hash}}));
  EXPECT_EQ(room_->RegisterSyncHashes(8), json::Value::object());
}

TEST_P(ChatEmojiRoomSync, TheHostsRoomAppliesAMembersFramesAndTheConnectionTakesTheNewHashes) {
  const json::Value f = Upsert(kId1, "party", png_);
  const std::string pack = f["packHash"].get<std::string>();
  const std::string member = kMember;
  room_->HandleRelayEmojiSync(kServer, kMember, f);
  EXPECT_EQ(Copies(), 1);
  EXPECT_EQ(adopted_, std::vector<std::string>{std::string(kServer) + " " + member + " pack " + pack});
  EXPECT_EQ(broadcasts_, std::vector<std::string>{kServer});

  // The same frame again: the connection still follows the profile, and
  // nothing changed to broadcast.
  room_->HandleRelayEmojiSync(kServer, kMember, f);
  EXPECT_EQ(adopted_.size(), 2u);
  EXPECT_EQ(broadcasts_.size(), 1u);

  // A connection that named no server or no member changes nothing.
  room_->HandleRelayEmojiSync("", kMember, Upsert(kId2, "other", png_));
  room_->HandleRelayAvatarSync(kServer, "", json::Value{{"type", "avatar_sync"}});
  EXPECT_EQ(Copies(), 1);
  EXPECT_EQ(adopted_.size(), 2u);

  adopted_.clear();
  broadcasts_.clear();
  room_->HandleRelayAvatarSync(
      kServer, kMember, json::Value{{"type", "avatar_sync"}, {"data", codec::Base64Encode(png_, codec::kStdEncoding)}});
  auto p = Profile();
  ASSERT_TRUE(p);
  EXPECT_TRUE(fs::is_regular_file(files::AppDataDir(kAppID, {kIdentityAvatarDir, p->IdentityAvatar})));
  EXPECT_EQ(adopted_, std::vector<std::string>{std::string(kServer) + " " + member + " avatar " + crypto::Sha256Hex(png_)});
  EXPECT_EQ(broadcasts_, std::vector<std::string>{kServer});
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatEmojiRoomSync,
                         ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres), dbtest::DialectLabel);

}  // namespace
