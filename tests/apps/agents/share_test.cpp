// Download links on SQLite and PostgreSQL: refusals of paths, sizes and
// lifetimes, names that never carry a directory, the copy and its hash,
// the token, one download of a one-download link among ten at once, the
// quota, revocation and the sweep; and the duration and size texts.

#include "apps/agents/share.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "crypto/digest.hpp"
#include "db/db_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using agents::ShareLimits;
using agents::ShareService;

void WriteAll(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

TEST(ShareTexts, DurationsAndSizes) {
  using std::chrono::nanoseconds;
  const std::pair<const char*, std::int64_t> durations[] = {
      {"30m", 1800'000'000'000}, {"1h30m", 5400'000'000'000}, {"24h", 86400'000'000'000}, {"1.5h", 5400'000'000'000},
      {"250ms", 250'000'000},    {"-2s", -2'000'000'000},      {"0", 0},                   {"10us", 10'000}};
  for (const auto& [text, ns] : durations) {
    auto d = agents::ParseShareDuration(text);
    ASSERT_TRUE(d.ok()) << text;
    EXPECT_EQ(d->count(), ns) << text;
  }
  for (const char* bad : {"30d", "", "h", "1", "1hh", "abc", "1.h2"}) EXPECT_FALSE(agents::ParseShareDuration(bad).ok()) << bad;
  const std::pair<std::int64_t, const char*> sizes[] = {{0, "0 B"},
                                                        {1023, "1023 B"},
                                                        {1536, "1.5 KiB"},
                                                        {1048576, "1.0 MiB"},
                                                        {1048575, "1024.0 KiB"},
                                                        {std::int64_t{2048} << 20, "2.0 GiB"},
                                                        {(std::int64_t{2048} << 20) + 1, "2.0 GiB"}};
  for (const auto& [n, want] : sizes) EXPECT_EQ(agents::HumanBytes(n), want) << n;
  const std::tuple<const char*, const char*, const char*> names[] = {
      {"../../report.pdf", "own.bin", "report.pdf"}, {"..", "own.bin", "own.bin"},
      {"dir\\sub\\a.zip", "own.bin", "a.zip"},      {"  ", "own.bin", "own.bin"},
      {"out/", "own.bin", "out"},                   {"a\r\nSet-Cookie: x.txt", "own.bin", "aSet-Cookie: x.txt"},
      {"/", "own.bin", "own.bin"}};
  for (const auto& [name, fallback, want] : names) EXPECT_EQ(agents::SanitizeShareName(name, fallback), want) << name;
  const std::string table = "# comment\napplication/json\t\t\tjson\ntext/plain txt text\n";
  EXPECT_EQ(agents::ShareContentType("a.APK", table), "application/vnd.android.package-archive");
  EXPECT_EQ(agents::ShareContentType("x/y.pdf", table), "application/pdf");
  EXPECT_EQ(agents::ShareContentType("notes.text", table), "text/plain");
  EXPECT_EQ(agents::ShareContentType("data.json", table), "application/json");
  EXPECT_EQ(agents::ShareContentType("README", table), "application/octet-stream");
  EXPECT_EQ(agents::ShareContentType("a.unknownext", table), "application/octet-stream");
}

class Shares : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    static int n = 0;
    base_ = fs::temp_directory_path() / ("shares-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    ws_ = base_ / "ws";
    fs::create_directories(ws_ / "sub");
    fs::create_directories(base_ / "outside");
    WriteAll(base_ / "outside" / "x.txt", "outside");
    svc_ = std::make_unique<ShareService>(h_, (base_ / "shared").string(), [this] { return limits_; });
    ASSERT_FALSE(svc_->Migrate());
  }
  void TearDown() override {
    svc_.reset();
    if (!base_.empty()) fs::remove_all(base_);
    dbtest::DialectTest::TearDown();
  }
  global::Result<agents::SharedLink> Mint(const std::string& path, const std::string& name = "",
                                          const std::string& ttl = "", std::int64_t max = 0, std::uint64_t user = 7) {
    return svc_->Mint(context::Background(), user, "task-1", ws_.string(), path, name, ttl, max);
  }
  static std::string TokenOf(const agents::SharedLink& l) {
    const std::string prefix = "/pubrest/agents/share/";
    auto at = l.URL.find(prefix);
    if (at == std::string::npos) return {};
    const std::string rest = l.URL.substr(at + prefix.size());
    return rest.substr(0, rest.find('/'));
  }
  ShareLimits limits_{.MaxFile = 1024, .Quota = 3000};
  std::unique_ptr<ShareService> svc_;
  fs::path base_, ws_;
};

TEST_P(Shares, RefusalsNameTheirCause) {
  WriteAll(ws_ / "exact.bin", std::string(1024, 'x'));
  WriteAll(ws_ / "over.bin", std::string(1025, 'x'));
  fs::create_symlink("/etc/passwd", ws_ / "passwd");
  struct Case {
    std::string path, ttl, want;
  };
  const std::vector<Case> cases = {
      {".", "", "path must name a file inside the mounted roots"},
      {"   ", "", "path must name a file inside the mounted roots"},
      {"sub", "", "sub is not a regular file"},
      {"over.bin", "", "file is 1.0 KiB; the share limit is 1.0 KiB (share.maxFileMiB)"},
      {"exact.bin", "30d", "ttl \"30d\" is not a duration like '30m' or '24h'"},
  };
  for (const auto& c : cases) {
    auto got = Mint(c.path, "", c.ttl);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  for (const std::string& p : {std::string("../outside/x.txt"), (base_ / "outside" / "x.txt").string(),
                               std::string("passwd"), std::string("missing.bin")}) {
    auto got = Mint(p);
    ASSERT_FALSE(got.ok()) << p;
    EXPECT_TRUE(got.error().Text().starts_with("cannot open " + p + ": ")) << got.error().Text();
  }
  EXPECT_TRUE(Mint("exact.bin").ok());
  // Nothing of the refusals stayed behind: one copy, one row.
  EXPECT_EQ(std::distance(fs::directory_iterator(base_ / "shared"), fs::directory_iterator{}), 1);
  auto rows = svc_->List(7, 0);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 1u);
}

TEST_P(Shares, ALinkServesItsCopyUnderItsTokenWithinItsLimits) {
  WriteAll(ws_ / "sub" / "report.pdf", "first content");
  auto link = Mint((ws_ / "sub" / "report.pdf").string(), "../../Résumé 2026.pdf", "1m", 1);
  ASSERT_TRUE(link.ok()) << link.error().Text();
  EXPECT_FALSE(link->Absolute);
  EXPECT_EQ(link->Filename, "Résumé 2026.pdf");
  EXPECT_TRUE(link->URL.ends_with("/R%C3%A9sum%C3%A9%202026.pdf")) << link->URL;
  EXPECT_EQ(link->SHA256, crypto::Sha256Hex("first content"));
  EXPECT_EQ(link->Size, 13);
  const auto life = link->ExpiresAt.Sub(global::Time::Now());
  EXPECT_GT(life, std::chrono::minutes(4));
  EXPECT_LE(life, std::chrono::minutes(5));
  const std::string token = TokenOf(*link);
  EXPECT_EQ(token.size(), 43u);
  // Only the hash is stored.
  auto stored = h_.Query("SELECT token_hash, content_type FROM agent_shared_files");
  ASSERT_TRUE(stored.ok() && stored->rows.size() == 1);
  EXPECT_EQ(stored->rows[0][0].String(), agents::ShareTokenHash(token));
  EXPECT_EQ(stored->rows[0][1].String(), "application/pdf");

  WriteAll(ws_ / "sub" / "report.pdf", "changed later");
  auto row = svc_->Lookup(token);
  ASSERT_TRUE(row.ok());
  auto fd = svc_->Open(*row);
  ASSERT_TRUE(fd.ok());
  char buf[64];
  const ssize_t n = ::read(fd->Get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "first content");
  EXPECT_TRUE(svc_->Lookup(token + "x").error().Is(agents::ErrShareNotFound));

  EXPECT_FALSE(svc_->Consume(*row));
  EXPECT_TRUE(svc_->Consume(*row).Is(agents::ErrShareUnavailable));

  // Ten downloads at once of a one-download link: one passes.
  WriteAll(ws_ / "once.bin", "x");
  auto once = Mint("once.bin", "", "", 1);
  ASSERT_TRUE(once.ok());
  auto once_row = svc_->Lookup(TokenOf(*once));
  ASSERT_TRUE(once_row.ok());
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i)
    threads.emplace_back([&] {
      if (!svc_->Consume(*once_row)) ++passed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 1);

  limits_.PublicBase = "https://terminal.example";
  limits_.MaxTTL = std::chrono::hours(168);
  auto absolute = Mint("once.bin", "", "720h");
  ASSERT_TRUE(absolute.ok());
  EXPECT_TRUE(absolute->Absolute);
  EXPECT_TRUE(absolute->URL.starts_with("https://terminal.example/pubrest/agents/share/")) << absolute->URL;
  EXPECT_LE(absolute->ExpiresAt.Sub(global::Time::Now()), std::chrono::hours(168));
  EXPECT_GT(absolute->ExpiresAt.Sub(global::Time::Now()), std::chrono::hours(167));
}

TEST_P(Shares, QuotaRevocationAndTheSweep) {
  WriteAll(ws_ / "k.bin", std::string(1000, 'k'));
  auto a = Mint("k.bin"), b = Mint("k.bin"), c = Mint("k.bin");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok()) << "exactly at the quota passes";
  auto over = Mint("k.bin");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Text(),
            "share quota exceeded: 2.9 KiB of 2.9 KiB already in active links — revoke one or wait for expiry "
            "(share.quotaMiB)");
  EXPECT_TRUE(Mint("k.bin", "", "", 0, 8).ok()) << "another user has a quota of their own";

  auto rows = svc_->List(7, 0);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_GE((*rows)[0].ID, (*rows)[2].ID);
  auto limited = svc_->List(7, 2);
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(limited->size(), 2u);
  const auto first = rows->back();
  EXPECT_FALSE(*svc_->Revoke(8, first.ID)) << "not the other user's";
  EXPECT_TRUE(*svc_->Revoke(7, first.ID));
  EXPECT_FALSE(*svc_->Revoke(7, first.ID));
  EXPECT_FALSE(fs::exists(base_ / "shared" / first.StoragePath));
  EXPECT_TRUE(svc_->Lookup(TokenOf(*a)).error().Is(agents::ErrShareUnavailable));
  EXPECT_TRUE(Mint("k.bin").ok()) << "a revoked link frees its share of the quota";

  // Two links expire: the sweep takes both rows and both copies.
  const auto second = (*rows)[1], third = (*rows)[0];
  ASSERT_TRUE(h_.Exec("UPDATE agent_shared_files SET expires_at = ? WHERE id IN (?, ?)",
                      {global::Time::Now().Add(-std::chrono::minutes(1)), second.ID, third.ID})
                  .ok());
  auto swept = svc_->SweepExpired();
  ASSERT_TRUE(swept.ok());
  EXPECT_EQ(*swept, 2);
  EXPECT_FALSE(fs::exists(base_ / "shared" / second.StoragePath));
  EXPECT_FALSE(fs::exists(base_ / "shared" / third.StoragePath));
  auto left = svc_->List(7, 0);
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->size(), 2u);  // the revoked one and the newest
}

INSTANTIATE_TEST_SUITE_P(Dialects, Shares, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
