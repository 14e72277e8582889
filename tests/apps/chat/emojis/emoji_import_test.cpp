// Emoji pack import: proposed names, the archive bounds (entries that climb
// out, too many files, too many declared bytes), staging and its sweep, and
// the commit into the server scope on SQLite and PostgreSQL.

#include "apps/chat/emojis/import.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "apps/chat/chat.hpp"
#include "archive/zip.hpp"
#include "crypto/digest.hpp"
#include "db/db_fixture.hpp"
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

std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  archive::ZipWriter w;
  for (const auto& [name, bytes] : entries) EXPECT_FALSE(w.Add(name, bytes)) << name;
  auto out = w.Finish();
  EXPECT_TRUE(out.ok());
  return out.ok() ? *out : std::string();
}

std::size_t EntriesIn(const std::string& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

TEST(EmojiImportNames, EntryNamesAreCleanedAndMadeUnique) {
  const std::vector<std::pair<std::string, std::string>> entry_cases = {
      {"Party Parrot.gif", "party_parrot"},
      {"pack/sub/party_parrot.png", "party_parrot"},
      {"win\\path\\Big--Smile!!.PNG", "big_smile"},
      {"!.png", "emoji"},
      {"a.png", "emoji"},
      {".hidden", "hidden"},
      {"caf\xC3\xA9 time.webp", "caf_time"},
      {"dir/", "dir"},
      {std::string(40, 'x') + ".png", std::string(32, 'x')},
      {"__lead__and__trail__.gif", "lead_and_trail"},
  };
  for (const auto& [path, want] : entry_cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(EmojiImportEntryName(path), want);
  }
  const std::set<std::string> existing = {"smile", "smile_2", std::string(32, 'y')};
  const std::set<std::string> proposed = {"smile_3", "wave"};
  struct Case {
    std::string name;
    std::string want;
  };
  const std::vector<Case> unique_cases = {
      {"fresh", "fresh"},    {"  smile ", "smile_4"}, {"wave", "wave_2"},
      {"Smile", "Smile"},    {std::string(32, 'y'), std::string(30, 'y') + "_2"},
  };
  for (const Case& c : unique_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UniqueImportName(existing, proposed, c.name), c.want);
  }
}

class EmojiImport : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const rec::RecordInfo* m : CoreModels()) db::EnsureTableInfo(*m, &h_);
    fs::create_directories(root_ / "imports");
    fs::create_directories(root_ / "emojis");
    png_ = Convert(images_, "p.png", {"-size", "300x200", "xc:red"});
    png2_ = Convert(images_, "q.png", {"-size", "40x40", "xc:blue"});
    gif_ = Convert(images_, "a.gif", {"-size", "64x64", "-delay", "4", "xc:red", "xc:lime", "-loop", "0"});
  }
  EmojiImporter Importer() const { return EmojiImporter((root_ / "imports").string()); }
  EmojiStore Store() { return EmojiStore(h_, (root_ / "emojis").string(), locks_); }
  std::string Imports() const { return (root_ / "imports").string(); }
  EmojiImportPreview MustPreview(std::string_view zip, const std::set<std::string>& existing = {}) {
    auto got = Importer().Preview("srv_a", zip, kAllowed, existing);
    if (auto* r = std::get_if<EmojiRefusal>(&got)) {
      ADD_FAILURE() << r->sentence;
      return {};
    }
    return std::get<EmojiImportPreview>(got);
  }

  testsupport::TempDir images_;
  testsupport::TempDir dir_;
  fs::path root_ = dir_.Path();
  KeyedMutexes locks_;
  std::string png_, png2_, gif_;
};

TEST_P(EmojiImport, PreviewProposesNamesAndSkipsWhatIsNoImage) {
  const std::string big = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(9 * 1024 * 1024, '\0');
  const std::string zip = Zip({{"Party Parrot.gif", gif_},
                               {"party_parrot.png", png_},
                               {"__MACOSX/._x.png", png2_},
                               {".DS_Store", "junk"},
                               {"notes.txt", "just words"},
                               {"sub/copy.png", png_},
                               {"sub/!.png", png2_},
                               {"huge.png", big}});
  const EmojiImportPreview p = MustPreview(zip, {"party_parrot"});
  std::vector<std::string> names;
  for (const auto& c : p.candidates) names.push_back(c.Name);
  // Walk order: lexical, depth first; the existing name pushes the first on.
  EXPECT_EQ(names, (std::vector<std::string>{"party_parrot_2", "party_parrot_3", "emoji"}));
  ASSERT_EQ(p.candidates.size(), 3u);
  EXPECT_EQ(p.candidates[0].Mime, "image/gif");
  EXPECT_TRUE(p.candidates[0].Animated);
  EXPECT_EQ(p.candidates[1].Mime, "image/webp");
  EXPECT_EQ(p.candidates[1].Width, 128);
  EXPECT_EQ(p.candidates[1].Height, 85);
  // huge.png (too large), notes.txt (not an image), sub/copy.png (the same
  // image again, counted but not listed).
  EXPECT_EQ(p.skipped_count, 3);
  ASSERT_EQ(p.skipped.size(), 2u);
  EXPECT_EQ(p.skipped[0].Reason, "file too large");
  EXPECT_EQ(p.skipped[0].Entry, "huge.png");
  EXPECT_EQ(p.skipped[1].Reason, "not an image");
  EXPECT_EQ(p.skipped[1].Entry, "notes.txt");
  EXPECT_TRUE(ValidImportToken(p.token));
  // Staged: manifest and one file per candidate, the archive unpacked no more.
  const std::string staged = Imports() + "/" + p.token;
  EXPECT_EQ(EntriesIn(staged), 4u);
  EXPECT_FALSE(fs::exists(staged + "/extracted"));
  auto m = Importer().Manifest("srv_a", p.token);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Candidates.size(), 3u);
  EXPECT_FALSE(Importer().Manifest("srv_other", p.token).has_value());
  EXPECT_NE(Importer().CandidatePath("srv_a", p.token, p.candidates[2].ID), "");
  EXPECT_EQ(Importer().CandidatePath("srv_other", p.token, p.candidates[2].ID), "");
  EXPECT_EQ(Importer().CandidatePath("srv_a", "../" + p.token, p.candidates[2].ID), "");
}

TEST_P(EmojiImport, HostileArchivesAreRefusedAndLeaveNothing) {
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 501; ++i) many.push_back({"e" + std::to_string(i) + ".png", png2_});
  std::vector<std::pair<std::string, std::string>> five_hundred(many.begin(), many.begin() + 500);
  std::vector<std::pair<std::string, std::string>> wide;
  // 129 MiB declared in all, in entries that compress to almost nothing.
  for (int i = 0; i < 3; ++i) wide.push_back({"z" + std::to_string(i) + ".png", std::string(43 * 1024 * 1024, 'z')});
  struct Case {
    std::string name;
    std::string zip;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"climbs out", Zip({{"ok.png", png_}, {"../x.png", png2_}}), "Failed to extract the archive."},
      {"501 files", Zip(many), "Archive holds too many files (max 500)."},
      {"129 MiB declared", Zip(wide), "Archive expands past the extraction budget."},
      {"not a zip", "PK\x03\x04 but not really", "Not a readable zip archive."},
      {"only text", Zip({{"a.txt", "hello"}, {"__MACOSX/._a.png", png_}}),
       "No importable emoji images found in the archive."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Importer().Preview("srv_a", c.zip, kAllowed, {});
    ASSERT_NE(std::get_if<EmojiRefusal>(&got), nullptr);
    EXPECT_EQ(std::get<EmojiRefusal>(got).code, global::kCodeInvalidInput);
    EXPECT_EQ(std::get<EmojiRefusal>(got).sentence, c.refusal);
    EXPECT_EQ(EntriesIn(Imports()), 0u);
    EXPECT_FALSE(fs::exists(root_ / "x.png"));
  }
  // Exactly 500 files pass the count (they are all one image: one candidate).
  const EmojiImportPreview p = MustPreview(Zip(five_hundred));
  EXPECT_EQ(p.candidates.size(), 1u);
  EXPECT_EQ(p.skipped_count, 499);
}

TEST_P(EmojiImport, StagedImportsLiveOneHour) {
  const EmojiImportPreview p = MustPreview(Zip({{"a.png", png_}}));
  const std::string staged = Imports() + "/" + p.token;
  testsupport::WriteFile(Imports() + "/stray-file", "kept");
  const global::Time now = global::Time::Now();
  Importer().Sweep(now.Add(std::chrono::minutes(50)));
  EXPECT_TRUE(fs::exists(staged));
  Importer().Sweep(now.Add(std::chrono::minutes(70)));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(fs::exists(Imports() + "/stray-file"));
}

TEST_P(EmojiImport, CommitImportsChosenCandidatesUnderTheCap) {
  EmojiStore store = Store();
  const EmojiScope scope{.type = "server", .server = "srv_a"};
  // Two emojis exist already, one of them named like a candidate.
  for (const char* n : {"party_parrot", "other"}) {
    auto added = store.Add(scope, EmojiStore::Upload{.name = n, .data = png2_, .allowed = kAllowed});
    ASSERT_EQ(std::get_if<EmojiRefusal>(&added), nullptr);
  }
  const EmojiImportPreview p = MustPreview(Zip({{"party_parrot.png", png_}, {"b.gif", gif_}, {"c.png", png2_}}));
  ASSERT_EQ(p.candidates.size(), 3u);
  // Walk order is lexical: b.gif, c.png, party_parrot.png. The preview was
  // not told the existing names, so the commit must make the name unique.
  EXPECT_EQ(p.candidates[2].Name, "party_parrot");
  const std::string a = p.candidates[2].ID, b = p.candidates[0].ID, c = p.candidates[1].ID;
  struct Case {
    std::string name;
    EmojiImportCommitRequest req;
    std::int64_t cap;
    std::string refusal;
  };
  const std::vector<Case> refused = {
      {"over the cap", {.Token = p.token, .IDs = {a, b, c}}, 4,
       "Import exceeds the emoji limit (2/4 used, 3 requested)."},
      {"bad new name", {.Token = p.token, .IDs = {a}, .Names = {{a, "Cool-Cat"}}}, 0,
       "Invalid emoji name \"Cool-Cat\" \xE2\x80\x94 2-32 characters: letters, digits, underscores."},
      {"long pack", {.Token = p.token, .Pack = std::string(65, 'p'), .IDs = {a}}, 0, "Category label too long."},
      {"bad token", {.Token = "../etc", .IDs = {a}}, 0, "Invalid import token."},
      {"unknown token", {.Token = std::string(32, 'a'), .IDs = {a}}, 0,
       "Import session expired \xE2\x80\x94 scan the zip again."},
  };
  for (const Case& k : refused) {
    SCOPED_TRACE(k.name);
    auto got = Importer().Commit("srv_a", k.req, store, k.cap);
    ASSERT_NE(std::get_if<EmojiRefusal>(&got), nullptr);
    EXPECT_EQ(std::get<EmojiRefusal>(got).sentence, k.refusal);
    EXPECT_EQ(*store.Count(scope), 2);
  }
  auto other_server = Importer().Commit("srv_b", {.Token = p.token, .IDs = {a}}, store, 0);
  ASSERT_NE(std::get_if<EmojiRefusal>(&other_server), nullptr);
  EXPECT_EQ(std::get<EmojiRefusal>(other_server).sentence, "Import session invalid.");

  auto got = Importer().Commit("srv_a",
                               {.Token = p.token, .Pack = "imported", .IDs = {c, a, "nope", a},
                                .Names = {{c, "  CoolCat "}}},
                               store, 4);
  ASSERT_EQ(std::get_if<EmojiRefusal>(&got), nullptr) << std::get<EmojiRefusal>(got).sentence;
  const auto& result = std::get<EmojiImportCommitResult>(got);
  EXPECT_EQ(result.imported, 2);
  EXPECT_EQ(result.failed, 0);
  ASSERT_EQ(result.emojis.size(), 2u);
  EXPECT_EQ(result.emojis[0].Name, "coolcat");
  EXPECT_EQ(result.emojis[1].Name, "party_parrot_2");
  EXPECT_EQ(result.emojis[0].Pack, "imported");
  EXPECT_EQ(result.emojis[0].OwnerPubkey, "");
  EXPECT_EQ(result.emojis[1].SortOrder, result.emojis[0].SortOrder + 1);
  EXPECT_EQ(result.emojis[0].SortOrder, 3);
  for (const ChatEmoji& e : result.emojis) {
    EXPECT_TRUE(fs::exists(root_ / "emojis" / e.File)) << e.File;
    EXPECT_EQ(e.Sha256, crypto::Sha256Hex(testsupport::ReadFile((root_ / "emojis" / e.File).string())));
  }
  EXPECT_EQ(*store.Count(scope), 4);
  // The staged import is gone; committing it again finds it expired.
  EXPECT_FALSE(fs::exists(Imports() + "/" + p.token));
  auto again = Importer().Commit("srv_a", {.Token = p.token, .IDs = {b}}, store, 0);
  ASSERT_NE(std::get_if<EmojiRefusal>(&again), nullptr);
  EXPECT_EQ(std::get<EmojiRefusal>(again).sentence, "Import session expired \xE2\x80\x94 scan the zip again.");

  // Ids naming no candidate import nothing and still succeed.
  const EmojiImportPreview q = MustPreview(Zip({{"d.png", png_}}));
  auto none = Importer().Commit("srv_a", {.Token = q.token, .IDs = {"nope"}}, store, 0);
  ASSERT_EQ(std::get_if<EmojiRefusal>(&none), nullptr);
  EXPECT_EQ(std::get<EmojiImportCommitResult>(none).imported, 0);
  EXPECT_EQ(std::get<EmojiImportCommitResult>(none).failed, 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, EmojiImport, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
