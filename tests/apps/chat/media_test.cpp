// The media blob store: references read out of message bodies, chunk
// layouts, daily quotas from roles, the instance cap, chunked sessions,
// deletion with messages and the sweep of stale sessions, on SQLite and
// PostgreSQL.

#include "apps/chat/media/store.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "apps/chat/chat.hpp"
#include "apps/chat/dm/records.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/retention.hpp"
#include "apps/chat/settings.hpp"
#include "conf/conf_fixture.hpp"
#include "conf/config.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "global/json.hpp"
#include "support/temp_dir.hpp"
#include "types/types.hpp"

namespace {

using namespace chat;
namespace fs = std::filesystem;

constexpr const char* kServer = "srv_m";
constexpr const char* kMe = "ed_uploader";
constexpr std::int64_t kMiB = 1048576;

TEST(ChatMediaBodies, ReferencesAreReadPerKindInBodyOrder) {
  struct Case {
    const char* kind;
    const char* body;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"media", R"({"blobId":"b0","items":[{"blobId":"b1","thumbnailBlobId":"t1"},{"blobId":"b2"}]})",
       {"b0", "b1", "t1", "b2"}},
      {"media", R"({"blobId":"","items":[{"blobId":"b1","thumbnailBlobId":""},{"blobId":"b1"}]})", {"b1", "b1"}},
      {"chart", R"({"candles":{"blobId":"c"},"thumb":{"blobId":"th","thumbnailBlobId":"tt"}})", {"c", "th", "tt"}},
      {"kb-article", R"({"media":[{"blobId":"k1"},{"thumbnailBlobId":"k2"}]})", {"k1", "k2"}},
      {"edit", R"({"media":[{"blobId":"e0"}],"article":{"media":[{"blobId":"e1"}]},"chart":{"candles":{"blobId":"x"}}})",
       {"e0", "e1"}},
      {"whiteboard", R"({"snapshot":{"ref":{"blobId":"s"}},"thumb":{"blobId":"w"},"assets":[null,{"blobId":"a"}]})",
       {"s", "w", "a"}},
      {"whiteboard-op", R"({"assets":[{"blobId":"o1"},null,{"blobId":"o2"}]})", {"o1", "o2"}},
      {"message", R"({"blobId":"never"})", {}},
      {"media", "", {}},
      {"media", "not json", {}},
      {"media", R"(["blobId"])", {}},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ExtractMediaBlobIDs(tc.kind, tc.body), tc.want) << tc.kind << " " << tc.body;
  }
}

TEST(ChatMediaBodies, ChunkGeometryAcceptsOnlyTheSmallestChunkCount) {
  EXPECT_EQ(ChunkGeometryRejects(10, 4, 3), "");
  EXPECT_EQ(ChunkGeometryRejects(10, 4, 2), "totalSize 10 does not match 2 chunks of 4 bytes");
  EXPECT_EQ(ChunkGeometryRejects(10, 4, 4), "totalSize 10 does not match 4 chunks of 4 bytes");
  EXPECT_EQ(ChunkGeometryRejects(8, 4, 2), "");
  EXPECT_EQ(ChunkGeometryRejects(8, 4, 3), "totalSize 8 does not match 3 chunks of 4 bytes");
  EXPECT_EQ(ChunkGeometryRejects(1, 1 << 30, 1), "");
  // Values whose products would overflow are judged, not wrapped.
  EXPECT_EQ(ChunkGeometryRejects(INT64_MAX, INT64_MAX / 2, 3), "");
  EXPECT_NE(ChunkGeometryRejects(INT64_MAX, INT64_MAX / 2, 2), "");
  EXPECT_NE(ChunkGeometryRejects(INT64_MAX, 1, 1), "");
}

TEST(ChatHostFetch, RangesPassedToAHostAreTheFirstOneShortenedToTheCap) {
  struct Case {
    const char* header;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"bytes=0-99", "bytes=0-99"},
      {"bytes=100-", "bytes=100-1099"},        // open: one cap's worth
      {"bytes=5-5000", "bytes=5-1004"},        // longer than the cap
      {"bytes=5-1004", "bytes=5-1004"},        // exactly the cap
      {"bytes=-50", "bytes=-50"},              // suffix within the cap
      {"bytes=-5000", "bytes=-1000"},          // suffix over it
      {"bytes=0-9, 20-29", "bytes=0-9"},       // only the first of several
      {"bytes= 7-8 ", "bytes=7-8"},
      {"bytes=9-3", std::nullopt},             // reversed
      {"bytes=-0", std::nullopt},
      {"bytes=a-3", std::nullopt},
      {"bytes=1-2x", std::nullopt},
      {"bytes=--1", std::nullopt},
      {"items=0-9", std::nullopt},             // not bytes: served whole
      {"", std::nullopt},
  };
  for (const Case& tc : cases) EXPECT_EQ(ClampProxyRange(tc.header, 1000), tc.want) << tc.header;
  // The program's own cap bounds what one answer holds.
  EXPECT_EQ(ClampProxyRange("bytes=0-"), "bytes=0-" + std::to_string(kProxyRangeCap - 1));
}

// Downloads run outside a task here, in place, each on a thread of the
// test that waits until told: user 7's four hold its slots, a fifth is
// refused at once and another user's is not touched; a download that
// fails or throws gives its slot back.
TEST(ChatHostFetch, EachUserHasFourDownloadSlotsOfItsOwn) {
  HostFetchGate gate;
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  std::vector<std::future<global::Error>> held;
  for (int i = 0; i < kProxySlotsPerUser; ++i) {
    held.push_back(std::async(std::launch::async, [&] {
      return gate.Run(7, [&]() -> global::Error {
        gone.wait();
        return {};
      });
    }));
    for (int wait = 0; wait < 3000 && gate.Held(7) < i + 1; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(gate.Held(7), i + 1);
  }
  bool ran = false;
  global::Error fifth = gate.Run(7, [&]() -> global::Error {
    ran = true;
    return {};
  });
  EXPECT_TRUE(fifth.Is(kErrTooManyProxyFetches)) << fifth.Text();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(gate.Run(8, [] { return global::Error{}; })) << "another user has slots of its own";
  go.set_value();
  for (auto& f : held) EXPECT_FALSE(f.get());
  EXPECT_EQ(gate.Held(7), 0);

  const global::Error failed = gate.Run(7, [] { return global::Error::New("host answered 500"); });
  EXPECT_EQ(failed.Text(), "host answered 500");
  const global::Error thrown = gate.Run(7, []() -> global::Error { throw std::runtime_error("broken"); });
  ASSERT_TRUE(thrown);
  EXPECT_FALSE(thrown.Is(kErrTooManyProxyFetches));
  EXPECT_EQ(gate.Held(7), 0);
}

TEST(ChatHostFetch, RequestsForOneBlobShareOneLockWhileItIsHeld) {
  HostFetchGate gate;
  auto first = gate.BlobLock("blob_a");
  EXPECT_EQ(gate.BlobLock("blob_a"), first);
  EXPECT_NE(gate.BlobLock("blob_b"), first);
  // A second request finds the first one's download under way.
  std::unique_lock held(*first);
  EXPECT_FALSE(gate.BlobLock("blob_a")->try_lock());
  held.unlock();
  first.reset();
  // Nobody holds it any more: a later request gets a lock of its own and
  // the old one is gone from the map.
  auto later = gate.BlobLock("blob_a");
  EXPECT_TRUE(later->try_lock());
  later->unlock();
}

TEST(ChatMediaViews, AVerdictStandsForItsViewerUntilItExpiresOrIsForgotten) {
  MediaViewCache views;
  const clk::TimePoint t0{};
  const ChatMediaBlob a{.BlobID = "blob_a", .ServerID = "srv", .ChannelID = "ch", .DiskFilename = "f1"};
  const ChatMediaBlob b{.BlobID = "blob_b", .ServerID = "srv", .ChannelID = "ch", .DiskFilename = "f2"};
  views.Put(views.Epoch(), a, 7, t0);
  views.Put(views.Epoch(), b, 7, t0);
  views.Put(views.Epoch(), a, 8, t0);
  auto hit = views.Get("blob_a", 7, t0 + std::chrono::seconds(1));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->DiskFilename, "f1");
  EXPECT_FALSE(views.Get("blob_a", 9, t0).has_value()) << "another viewer was never allowed";
  EXPECT_FALSE(views.Get("blob_a", 7, t0 + kMediaViewTTL).has_value()) << "expired";

  // Deleting one blob forgets it for every viewer and nothing else.
  views.ForgetBlobs({"blob_a"});
  EXPECT_FALSE(views.Get("blob_a", 7, t0).has_value());
  EXPECT_FALSE(views.Get("blob_a", 8, t0).has_value());
  EXPECT_TRUE(views.Get("blob_b", 7, t0).has_value());
  // A verdict read before a forget is not kept: it may be the one the
  // forget was about.
  const std::uint64_t before = views.Epoch();
  views.ForgetAll();
  EXPECT_FALSE(views.Get("blob_b", 7, t0).has_value());
  views.Put(before, a, 7, t0);
  EXPECT_FALSE(views.Get("blob_a", 7, t0).has_value());
  views.Put(views.Epoch(), a, 7, t0);
  EXPECT_TRUE(views.Get("blob_a", 7, t0).has_value());

  // Bounded: a full cache drops its expired entries first, then all.
  for (std::size_t i = 0; i < kMediaViewEntries + 10; ++i) {
    views.Put(views.Epoch(), ChatMediaBlob{.BlobID = "blob_n" + std::to_string(i)}, 1, t0);
    ASSERT_LE(views.Size(), kMediaViewEntries);
  }
  const clk::TimePoint later = t0 + kMediaViewTTL;
  views.Put(views.Epoch(), a, 7, later);
  while (views.Size() < kMediaViewEntries) {
    views.Put(views.Epoch(), ChatMediaBlob{.BlobID = "blob_m" + std::to_string(views.Size())}, 2, later);
  }
  views.Put(views.Epoch(), b, 7, later + std::chrono::milliseconds(1));
  EXPECT_TRUE(views.Get("blob_b", 7, later + std::chrono::milliseconds(1)).has_value());
  EXPECT_LE(views.Size(), kMediaViewEntries);
}

TEST(ChatMediaBodies, BlobIdsAndDirectoryNamesHaveOneForm) {
  const std::string id = NewBlobID();
  EXPECT_EQ(id.size(), 21u);
  EXPECT_TRUE(ValidBlobID(id));
  EXPECT_NE(NewBlobID(), id);
  for (const char* bad : {"blob_short", "blob_0123456789abcde!", "file_0123456789abcdef", "blob_../../etc/passwd"}) {
    EXPECT_FALSE(ValidBlobID(bad)) << bad;
  }
  EXPECT_TRUE(ValidBlobID("blob_123e4567-e89b-42d3-a456-426614174000"));
  EXPECT_TRUE(ValidMediaServerID("srv_abc-1"));
  EXPECT_TRUE(ValidMediaServerID("dm"));
  for (const char* bad : {"", "..", "a/b", "srv m", "../x"}) EXPECT_FALSE(ValidMediaServerID(bad)) << bad;
  EXPECT_EQ(TodayUTC(global::Time::FromUnix(86400 * 3 + 5000)).Unix(), 86400 * 3);
}

class ChatMedia : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const rec::RecordInfo* m : CoreModels()) db::EnsureTableInfo(*m, &h_);
    static std::atomic<int> dirs{0};
    root_ = fs::temp_directory_path() / ("chat-media-" + std::to_string(::getpid()) + "-" + std::to_string(dirs++));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
    dbtest::DialectTest::TearDown();
  }
  MediaStore Store() {
    return MediaStore(h_, root_.string(), [this] { return limits_; }, locks_);
  }
  // A member of kServer with the given role quotas linked.
  void Member(const std::string& pubkey, const std::vector<std::pair<std::int64_t, bool>>& roles,
              std::int64_t everyone_mb) {
    ChatRole everyone{.ID = std::string("role_everyone_") + kServer, .ServerID = kServer, .Name = "@everyone",
                      .IsEveryone = true, .MediaQuotaMB = everyone_mb};
    (void)h_.Insert(everyone);
    ChatMember m{.ServerID = kServer, .Pubkey = pubkey};
    ASSERT_FALSE(h_.Insert(m));
    int n = 0;
    for (auto [mb, guest] : roles) {
      ChatRole r{.ID = pubkey + "_role" + std::to_string(n++), .ServerID = kServer, .Name = "r", .IsGuest = guest,
                 .MediaQuotaMB = mb};
      ASSERT_FALSE(h_.Insert(r));
      ChatMemberRole link{.MemberID = m.ID, .RoleID = r.ID, .ServerID = kServer};
      ASSERT_FALSE(h_.Insert(link));
    }
  }
  // A stored blob whose file holds `size` bytes.
  ChatMediaBlob Blob(const std::string& server, std::int64_t size, const std::string& status = "complete",
                     global::Time created = global::Time::Now()) {
    ChatMediaBlob b{.BlobID = NewBlobID(), .ServerID = server, .UploaderPubkey = kMe, .SizeBytes = size,
                    .DiskFilename = NewBlobID() + ".bin", .FormatVersion = 1, .Status = status, .CreatedAt = created};
    EXPECT_FALSE(Store().EnsureDir(server));
    std::ofstream(Store().PathOf(b)) << std::string(static_cast<std::size_t>(std::min<std::int64_t>(size, 64)), 'x');
    EXPECT_FALSE(h_.Insert(b));
    return b;
  }
  bool RowExists(const std::string& id) {
    auto n = h_.Count<ChatMediaBlob>("blob_id = ?", {id});
    return n.ok() && *n > 0;
  }
  fs::path root_;
  KeyedMutexes locks_;
  std::optional<MediaLimits> limits_ = MediaLimits{};
};

TEST_P(ChatMedia, QuotaComesFromTheBestRoleAndGuestsIgnoreEveryone) {
  MediaStore s = Store();
  Member("ed_guest", {{50, true}, {0, false}}, 500);
  EXPECT_EQ(s.EffectiveQuotaBytes(kServer, "ed_guest"), 50 * kMiB);
  Member("ed_plain", {}, 500);
  EXPECT_EQ(s.EffectiveQuotaBytes(kServer, "ed_plain"), 500 * kMiB);
  Member("ed_big", {{800, false}, {-5, false}}, 500);
  EXPECT_EQ(s.EffectiveQuotaBytes(kServer, "ed_big"), 800 * kMiB);
  // A guest whose roles grant nothing falls back to the setting, never to
  // @everyone.
  Member("ed_guest0", {{0, true}}, 500);
  limits_->quota_per_day_mb = 7;
  EXPECT_EQ(s.EffectiveQuotaBytes(kServer, "ed_guest0"), 7 * kMiB);
  EXPECT_EQ(s.EffectiveQuotaBytes(kServer, "ed_not_a_member"), 7 * kMiB);
  limits_.reset();
  EXPECT_EQ(s.EffectiveQuotaBytes(kServer, "ed_not_a_member"), 1024 * kMiB);
}

TEST_P(ChatMedia, AnUploadOfExactlyTheRemainingQuotaPassesAndOneByteMoreDoesNot) {
  MediaStore s = Store();
  limits_->quota_per_day_mb = 1;
  Blob(kServer, kMiB - 100);
  // Yesterday's and pending bytes do not count.
  Blob(kServer, 500, "complete", TodayUTC(global::Time::Now()).Add(std::chrono::seconds(-1)));
  Blob(kServer, 900, "pending");
  EXPECT_EQ(*s.UploadedTodayBytes(kServer, kMe, global::Time::Now()), kMiB - 100);
  EXPECT_EQ(s.QuotaRejects(kServer, kMe, 100), "");
  EXPECT_EQ(s.QuotaRejects(kServer, kMe, 101),
            "Daily media quota exceeded: 1048476 of 1048576 bytes already used today.");
  EXPECT_EQ(s.QuotaRejects(kServer, kMe, 0), "");

  ChatMediaBlob over{.BlobID = NewBlobID(), .ServerID = kServer, .UploaderPubkey = kMe, .SizeBytes = 101,
                     .DiskFilename = "over"};
  auto [refusal, err] = s.StoreChecked(over);
  EXPECT_FALSE(err);
  EXPECT_NE(refusal, "");
  EXPECT_FALSE(RowExists(over.BlobID));
  ChatMediaBlob fits{.BlobID = NewBlobID(), .ServerID = kServer, .UploaderPubkey = kMe, .SizeBytes = 100,
                     .DiskFilename = "fits"};
  auto [refusal2, err2] = s.StoreChecked(fits);
  EXPECT_FALSE(err2);
  EXPECT_EQ(refusal2, "");
  auto stored = h_.First<ChatMediaBlob>("blob_id = ?", {fits.BlobID});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Status, "complete");
  EXPECT_EQ(stored->FormatVersion, 1);

  limits_->quota_per_day_mb = 0;
  EXPECT_NE(s.QuotaRejects("other_srv", kMe, 1), "");
}

TEST_P(ChatMedia, ConcurrentUploadsOfOneMemberNeverBothPassTheQuota) {
  limits_->quota_per_day_mb = 1;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      ChatMediaBlob b{.BlobID = NewBlobID(), .ServerID = kServer, .UploaderPubkey = kMe, .SizeBytes = kMiB / 2 + 1,
                      .DiskFilename = "f" + std::to_string(i)};
      auto [refusal, err] = Store().StoreChecked(b);
      if (!err && refusal.empty()) accepted.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
}

TEST_P(ChatMedia, TheInstanceCapCountsEveryRowPendingIncluded) {
  MediaStore s = Store();
  limits_->total_cap_gb = 1;
  Blob("dm", 1073741824 - 10, "complete");
  Blob(kServer, 10, "pending");
  EXPECT_EQ(s.CapRejects(1), "Instance media storage cap reached.");
  EXPECT_EQ(s.CapRejects(0), "");
  limits_->total_cap_gb = 0;
  EXPECT_EQ(s.CapRejects(1 << 30), "");
}

TEST_P(ChatMedia, AChunkedSessionAcknowledgesRepeatsAndFailsOnExcessBytes) {
  MediaStore s = Store();
  ASSERT_FALSE(s.EnsureDir(kServer));
  ChatMediaBlob b{.BlobID = NewBlobID(), .ServerID = kServer, .UploaderPubkey = kMe, .SizeBytes = 10,
                  .DiskFilename = "session", .FormatVersion = 2, .ChunkSize = 4, .TotalChunks = 3,
                  .Status = "pending", .CreatedAt = global::Time::Now()};
  ASSERT_FALSE(h_.Insert(b));
  auto reload = [&] { return *h_.First<ChatMediaBlob>("blob_id = ?", {b.BlobID}); };

  ChunkOutcome first = MediaStore::CheckChunkIndex(reload(), "0");
  ASSERT_TRUE(first.store);
  ChunkOutcome a = s.AppendChunk(reload(), std::string(4 + 32, 'a'));  // exactly the most allowed
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.received, 1);
  EXPECT_EQ(a.written, 36);

  struct Case {
    const char* index;
    int code;
    std::string sentence;
    bool store;
  };
  const Case cases[] = {
      {"0", 0, "", false},  // repeated: acknowledged, nothing stored
      {"-3", 0, "", false},
      {"2", 1009, "Chunk out of order: expected 1, got 2", false},
      {"x", 1009, "Invalid chunkIndex", false},
      {"", 1009, "Invalid chunkIndex", false},
      {"1", 0, "", true},
  };
  for (const Case& tc : cases) {
    ChunkOutcome o = MediaStore::CheckChunkIndex(reload(), tc.index);
    EXPECT_EQ(o.code, tc.code) << tc.index;
    EXPECT_EQ(o.sentence, tc.sentence) << tc.index;
    EXPECT_EQ(o.store, tc.store) << tc.index;
    if (tc.code == 0 && !tc.store) {
      EXPECT_EQ(o.received, 1) << tc.index;
    }
  }
  EXPECT_EQ(fs::file_size(s.PathOf(b)), 36u);

  // The second chunk one byte over: the session fails and its file goes.
  ChunkOutcome over = s.AppendChunk(reload(), std::string(4 + 33, 'b'));
  EXPECT_EQ(over.code, 1009);
  EXPECT_EQ(over.sentence, "Chunk exceeds the declared upload geometry");
  EXPECT_FALSE(fs::exists(s.PathOf(b)));
  EXPECT_EQ(reload().Status, "failed");
  EXPECT_EQ(MediaStore::CheckChunkIndex(reload(), "1").sentence, "Upload session is not pending");
}

TEST_P(ChatMedia, FinaliseTestsTheQuotaInFullAndTheCapOnlyForGrowth) {
  MediaStore s = Store();
  ASSERT_FALSE(s.EnsureDir(kServer));
  auto session = [&](std::int64_t declared) {
    ChatMediaBlob b{.BlobID = NewBlobID(), .ServerID = kServer, .UploaderPubkey = kMe, .SizeBytes = declared,
                    .DiskFilename = NewBlobID(), .FormatVersion = 2, .ChunkSize = static_cast<int>(declared),
                    .TotalChunks = 1, .ReceivedChunks = 1, .Status = "pending", .CreatedAt = global::Time::Now()};
    EXPECT_FALSE(h_.Insert(b));
    std::ofstream(s.PathOf(b)) << "data";
    return b;
  };
  limits_->quota_per_day_mb = 1;
  ChatMediaBlob fits = session(kMiB - 32);
  auto [r1, e1] = s.FinalizeChecked(fits, kMiB);  // exactly the quota
  EXPECT_FALSE(e1);
  EXPECT_EQ(r1, "");
  EXPECT_EQ(h_.First<ChatMediaBlob>("blob_id = ?", {fits.BlobID})->Status, "complete");
  EXPECT_EQ(h_.First<ChatMediaBlob>("blob_id = ?", {fits.BlobID})->SizeBytes, kMiB);

  ChatMediaBlob over = session(1);
  auto [r2, e2] = s.FinalizeChecked(over, 33);
  EXPECT_FALSE(e2);
  EXPECT_EQ(r2, "Daily media quota exceeded.");
  EXPECT_FALSE(RowExists(over.BlobID));
  EXPECT_FALSE(fs::exists(s.PathOf(over)));

  // The cap is nearly reached by the session's own declared size: only the
  // growth beyond it is tested.
  limits_->quota_per_day_mb = 4096;
  limits_->total_cap_gb = 1;
  ChatMediaBlob big = session(1073741824 - kMiB - 64);
  auto [r3, e3] = s.FinalizeChecked(big, 1073741824 - kMiB - 32);
  EXPECT_FALSE(e3);
  EXPECT_EQ(r3, "");
  ChatMediaBlob grows = session(10);
  auto [r4, e4] = s.FinalizeChecked(grows, 10 + 40);
  EXPECT_EQ(r4, "Instance media storage cap reached.");
  EXPECT_FALSE(RowExists(grows.BlobID));
}

TEST_P(ChatMedia, TheSweepRemovesStaleSessionsOldestFirstAtMostTwoHundred) {
  MediaStore s = Store();
  const global::Time now = global::Time::Now();
  ChatMediaBlob stale = Blob(kServer, 4, "pending", now.Add(std::chrono::hours(-25)));
  ChatMediaBlob failed = Blob(kServer, 4, "failed", now.Add(std::chrono::hours(-30)));
  ChatMediaBlob fresh = Blob(kServer, 4, "pending", now.Add(std::chrono::hours(-23)));
  ChatMediaBlob done = Blob(kServer, 4, "complete", now.Add(std::chrono::hours(-100)));
  EXPECT_EQ(s.SweepStalePending(now), 2);
  EXPECT_FALSE(RowExists(stale.BlobID));
  EXPECT_FALSE(fs::exists(s.PathOf(stale)));
  EXPECT_FALSE(RowExists(failed.BlobID));
  EXPECT_TRUE(RowExists(fresh.BlobID));
  EXPECT_TRUE(fs::exists(s.PathOf(fresh)));
  EXPECT_TRUE(RowExists(done.BlobID));

  std::vector<ChatMediaBlob> old;
  for (int i = 0; i < kPendingSweepBatch + 1; ++i) {
    old.push_back(Blob(kServer, 1, "pending", now.Add(std::chrono::hours(-48) + std::chrono::seconds(i))));
  }
  EXPECT_EQ(s.SweepStalePending(now), kPendingSweepBatch);
  EXPECT_FALSE(RowExists(old.front().BlobID));
  EXPECT_TRUE(RowExists(old.back().BlobID));  // the newest waits for the next pass
  EXPECT_EQ(s.SweepStalePending(now), 1);
}

TEST_P(ChatMedia, UnfinishedDownloadFilesGoOnceOlderThanTheCutoffAndNothingElseDoes) {
  MediaStore s = Store();
  const global::Time now = global::Time::Now();
  const global::Time cutoff = now.Add(std::chrono::seconds(-900));
  // Files with their last write set: `ago` seconds before now.
  auto file = [&](const std::string& server, const std::string& name, std::int64_t ago) {
    EXPECT_FALSE(s.EnsureDir(server));
    const fs::path p = fs::path(s.DirOf(server)) / name;
    std::ofstream(p) << "partial";
    const timespec when[2] = {{static_cast<time_t>(now.Unix() - ago), 0}, {static_cast<time_t>(now.Unix() - ago), 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), when, 0), 0);
    return p;
  };
  const fs::path old_part = file(kServer, "11111111-aaaa.part", 3600);
  const fs::path old_dm_part = file("dm", "22222222-bbbb.part", 901);
  const fs::path fresh_part = file(kServer, "33333333-cccc.part", 60);
  const fs::path edge_part = file(kServer, "44444444-dddd.part", 900);
  // A complete blob's file, however old, and a name that only holds ".part".
  ChatMediaBlob kept = Blob(kServer, 4);
  const timespec old_time[2] = {{static_cast<time_t>(now.Unix() - 86400), 0},
                                {static_cast<time_t>(now.Unix() - 86400), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, s.PathOf(kept).c_str(), old_time, 0), 0);
  const fs::path inner = file(kServer, "55555555.part.done", 3600);
  // A directory named like a download file is not touched.
  fs::create_directories(fs::path(s.DirOf(kServer)) / "66666666.part");

  EXPECT_EQ(s.SweepPartFiles(cutoff), 2);
  EXPECT_FALSE(fs::exists(old_part));
  EXPECT_FALSE(fs::exists(old_dm_part));
  EXPECT_TRUE(fs::exists(fresh_part)) << "a download under way keeps its file";
  EXPECT_TRUE(fs::exists(edge_part)) << "written at the cutoff itself";
  EXPECT_TRUE(fs::exists(s.PathOf(kept)));
  EXPECT_TRUE(RowExists(kept.BlobID));
  EXPECT_TRUE(fs::exists(inner));
  EXPECT_TRUE(fs::is_directory(fs::path(s.DirOf(kServer)) / "66666666.part"));
  // At start-up the cutoff is the process's start: the fresh file of a
  // process that died goes too.
  EXPECT_EQ(s.SweepPartFiles(now.Add(std::chrono::seconds(1))), 2);
  EXPECT_FALSE(fs::exists(fresh_part));
  EXPECT_FALSE(fs::exists(edge_part));
  EXPECT_EQ(s.SweepPartFiles(now.Add(std::chrono::seconds(1))), 0);
  // No media directory yet: nothing to do.
  fs::remove_all(root_ / "media");
  EXPECT_EQ(s.SweepPartFiles(now), 0);
}

TEST_P(ChatMedia, DeletingAMessageKeepsMediaAnotherLiveMessageNames) {
  MediaStore s = Store();
  ChatMediaBlob shared = Blob(kServer, 4);
  ChatMediaBlob only = Blob(kServer, 4);
  ChatMediaBlob elsewhere = Blob("srv_other", 4);
  const global::Time now = global::Time::Now();
  auto msg = [&](const std::string& body, bool deleted) {
    ChatMessage m{.ServerID = kServer, .ChannelID = "ch", .SenderPubkey = kMe, .Kind = "media", .Body = body,
                  .SentAt = now, .CreatedAt = now, .UpdatedAt = now};
    if (deleted) m.DeletedAt = now;
    EXPECT_FALSE(h_.Insert(m));
    return m;
  };
  const std::string both = R"({"blobId":")" + shared.BlobID + R"(","items":[{"blobId":")" + only.BlobID +
                           R"("},{"blobId":")" + elsewhere.BlobID + R"("}]})";
  ChatMessage target = msg(both, false);
  msg(R"({"blobId":")" + shared.BlobID + R"("})", false);
  msg(R"({"blobId":")" + only.BlobID + R"("})", true);  // a deleted message keeps nothing

  s.DeleteIfUnreferenced(ExtractMediaBlobIDs("media", both), kServer, target.ID);
  EXPECT_TRUE(RowExists(shared.BlobID));
  EXPECT_TRUE(fs::exists(s.PathOf(shared)));
  EXPECT_FALSE(RowExists(only.BlobID));
  EXPECT_FALSE(fs::exists(s.PathOf(only)));
  // Another server's blob named in this server's message is not this
  // server's to delete.
  EXPECT_TRUE(RowExists(elsewhere.BlobID));

  // When the live messages cannot be read, nothing is deleted.
  ASSERT_TRUE(h_.Exec("DROP TABLE chat_messages").ok());
  s.DeleteIfUnreferenced({shared.BlobID}, kServer, target.ID);
  EXPECT_TRUE(RowExists(shared.BlobID));
  EXPECT_TRUE(fs::exists(s.PathOf(shared)));
}

TEST_P(ChatMedia, DeletedBlobsAreForgottenByTheMediaRoutesVerdicts) {
  MediaViewCache views;
  MediaStore s(h_, root_.string(), [this] { return limits_; }, locks_, &views);
  ChatMediaBlob gone = Blob(kServer, 4);
  ChatMediaBlob kept = Blob(kServer, 4);
  ChatMediaBlob swept = Blob(kServer, 4, "complete", global::Time::Now().AddDate(0, 0, -10));
  const clk::TimePoint now{};
  for (const ChatMediaBlob* b : {&gone, &kept, &swept}) views.Put(views.Epoch(), *b, 7, now);
  s.DeleteBlobs({gone.BlobID});
  EXPECT_FALSE(views.Get(gone.BlobID, 7, now).has_value());
  EXPECT_TRUE(views.Get(kept.BlobID, 7, now).has_value());
  // The orphan sweep deletes rows of its own and forgets them too.
  EXPECT_EQ(SweepOrphanedMedia(s, 5, global::Time::Now()), 1);
  EXPECT_FALSE(views.Get(swept.BlobID, 7, now).has_value());
  EXPECT_TRUE(views.Get(kept.BlobID, 7, now).has_value());
}

TEST_P(ChatMedia, DeleteBlobsHonoursItsScopeAndSkipsMissingIds) {
  MediaStore s = Store();
  ChatMediaBlob dm = Blob("dm", 4);
  ASSERT_TRUE(h_.Exec("UPDATE chat_media_blobs SET channel_id = 'conv_a' WHERE blob_id = ?", {dm.BlobID}).ok());
  s.DeleteBlobs({"blob_missing", dm.BlobID}, "dm", "conv_b");
  EXPECT_TRUE(RowExists(dm.BlobID));
  s.DeleteBlobs({"blob_missing", dm.BlobID}, "dm", "conv_a");
  EXPECT_FALSE(RowExists(dm.BlobID));
  EXPECT_FALSE(fs::exists(s.PathOf(dm)));
}

TEST_P(ChatMedia, ACallerChosenIdNamesANewBlobOrTheCallersOwnAndNeverAnothers) {
  ChatMediaBlob mine = Blob(kServer, 4);  // uploaded by kMe
  struct Case {
    std::string wanted;
    std::string caller;
    bool fresh;     // a newly drawn id replaced the wanted one
    bool existing;  // the caller's own row answers
    bool taken;
  };
  const Case cases[] = {
      {"", kMe, true, false, false},
      {"blob_abc", kMe, true, false, false},                    // too short for the id form
      {"blob_../../etc/passwd00", kMe, true, false, false},     // not the id form
      {"blob_AbCdEfGh12345678", kMe, false, false, false},      // new and well formed: kept
      {mine.BlobID, kMe, false, true, false},                   // a repeat of the caller's own upload
      {mine.BlobID, "ed_someone_else", false, false, true},     // another uploader's id
      {mine.BlobID, "", false, false, true},
  };
  for (const Case& tc : cases) {
    const BlobIDChoice got = SettleBlobID(h_, tc.wanted, tc.caller);
    EXPECT_EQ(got.taken, tc.taken) << tc.wanted;
    EXPECT_EQ(got.existing.has_value(), tc.existing) << tc.wanted;
    if (tc.taken) continue;
    EXPECT_TRUE(ValidBlobID(got.id)) << tc.wanted;
    EXPECT_EQ(got.id == tc.wanted, !tc.fresh) << tc.wanted;
    if (tc.existing) {
      EXPECT_EQ(got.existing->SizeBytes, 4);
    }
  }
}

TEST_P(ChatMedia, RetentionRemovesOldMessagesAndMediaButKeepsArticlesAndTheirMedia) {
  MediaStore s = Store();
  const global::Time now = global::Time::Now();
  const global::Time old = now.AddDate(0, 0, -2);
  ChatServer srv{.ID = kServer, .Name = "m", .CreatedAt = now, .UpdatedAt = now};
  ASSERT_FALSE(h_.Insert(srv));
  ChatServer keep{.ID = "srv_keep", .Name = "k", .CreatedAt = now, .UpdatedAt = now};
  ASSERT_FALSE(h_.Insert(keep));
  ChatServerSetting own{.ServerID = "srv_keep", .Key = "retentionMessagesDays", .Value = "-1"};
  ASSERT_FALSE(h_.Insert(own));
  ChatMediaBlob in_article = Blob(kServer, 10, "complete", old);
  ChatMediaBlob loose = Blob(kServer, 20, "complete", old);
  ChatMediaBlob recent = Blob(kServer, 30, "complete", now);
  auto msg = [&](const std::string& server, const std::string& kind, const std::string& body, global::Time at) {
    ChatMessage m{.ServerID = server, .ChannelID = "ch", .SenderPubkey = kMe, .Kind = kind, .Body = body,
                  .SentAt = at, .CreatedAt = at, .UpdatedAt = at};
    EXPECT_FALSE(h_.Insert(m));
    return m;
  };
  const ChatMessage article =
      msg(kServer, "kb-article", R"({"media":[{"blobId":")" + in_article.BlobID + R"("}]})", old);
  msg(kServer, "message", "{}", old);
  const ChatMessage fresh = msg(kServer, "message", "{}", now);
  const ChatMessage kept_old = msg("srv_keep", "message", "{}", old);

  auto stats = RunRetention(s, RetentionAges{.media = 1, .messages = 1}, now);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->messages, 1);
  EXPECT_EQ(stats->blobs, 1);
  EXPECT_EQ(stats->blob_bytes, 20);
  EXPECT_TRUE(RowExists(in_article.BlobID));
  EXPECT_TRUE(fs::exists(s.PathOf(in_article)));
  EXPECT_FALSE(RowExists(loose.BlobID));
  EXPECT_FALSE(fs::exists(s.PathOf(loose)));
  EXPECT_TRUE(RowExists(recent.BlobID));
  for (std::uint64_t id : {article.ID, fresh.ID, kept_old.ID}) {
    EXPECT_EQ(*h_.Count<ChatMessage>("id = ?", {static_cast<std::int64_t>(id)}), 1) << id;
  }
  EXPECT_FALSE(RunRetention(s, RetentionAges{}, now).has_value()) << "all ages off: no pass, no report";
  VacuumAfterSweep(h_);  // must not fail on either store
}

TEST_P(ChatMedia, RetentionDeletesInBatchesUntilTheBacklogIsGone) {
  const global::Time now = global::Time::Now();
  ChatServer srv{.ID = kServer, .Name = "m", .CreatedAt = now, .UpdatedAt = now};
  ASSERT_FALSE(h_.Insert(srv));
  std::vector<ChatMessage> rows;
  for (int i = 0; i < kRetentionBatch * 2 + 7; ++i) {
    const global::Time at = now.AddDate(0, 0, -3).Add(std::chrono::seconds(i));
    rows.push_back(ChatMessage{.ServerID = kServer, .ChannelID = "ch", .SenderPubkey = kMe, .Seq = i,
                               .Kind = "message", .Body = "{}", .SentAt = at, .CreatedAt = at, .UpdatedAt = at});
  }
  ASSERT_FALSE(h_.InsertMany(rows));
  auto stats = RunRetention(Store(), RetentionAges{.messages = 1}, now);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->messages, kRetentionBatch * 2 + 7);
  EXPECT_EQ(*h_.Count<ChatMessage>(), 0);
}

TEST_P(ChatMedia, TheOrphanSweepKeepsBlobsAnyMessageNamesAndLeavesUnfinishedUploads) {
  MediaStore s = Store();
  const global::Time now = global::Time::Now();
  const global::Time old = now.AddDate(0, 0, -10);
  ChatMediaBlob named = Blob(kServer, 1, "complete", old);
  ChatMediaBlob orphan = Blob(kServer, 1, "complete", old);
  ChatMediaBlob young = Blob(kServer, 1, "complete", now);
  ChatMediaBlob pending = Blob(kServer, 1, "pending", old);
  ChatMediaBlob dm_named = Blob("dm", 1, "complete", old);
  ChatMediaBlob dm_orphan = Blob("dm", 1, "complete", old);
  ChatMessage m{.ServerID = kServer, .ChannelID = "ch", .SenderPubkey = kMe, .Kind = "media",
                .Body = R"({"blobId":")" + named.BlobID + R"("})", .SentAt = now, .CreatedAt = now, .UpdatedAt = now};
  ASSERT_FALSE(h_.Insert(m));
  // A channel message naming a DM blob does not keep it: DM media is looked
  // up among direct messages only.
  ChatMessage wrong{.ServerID = kServer, .ChannelID = "ch", .SenderPubkey = kMe, .Kind = "media",
                    .Body = R"({"blobId":")" + dm_orphan.BlobID + R"("})", .SentAt = now, .CreatedAt = now,
                    .UpdatedAt = now};
  ASSERT_FALSE(h_.Insert(wrong));
  ChatDMMessage dm{.ConversationID = "conv", .SenderPubkey = kMe, .Seq = 1, .Kind = "media",
                   .Body = R"({"blobId":")" + dm_named.BlobID + R"("})", .SentAt = now, .CreatedAt = now,
                   .UpdatedAt = now};
  ASSERT_FALSE(h_.Insert(dm));

  EXPECT_EQ(SweepOrphanedMedia(s, 0, now), 0) << "off at 0 days";
  EXPECT_TRUE(RowExists(orphan.BlobID));
  EXPECT_EQ(SweepOrphanedMedia(s, 5, now), 2);
  EXPECT_FALSE(RowExists(orphan.BlobID));
  EXPECT_FALSE(fs::exists(s.PathOf(orphan)));
  EXPECT_FALSE(RowExists(dm_orphan.BlobID));
  for (const ChatMediaBlob* kept : {&named, &young, &pending, &dm_named}) EXPECT_TRUE(RowExists(kept->BlobID));
}

TEST_P(ChatMedia, TheGuestSweepEndsOnlyOldSilentGuestMemberships) {
  const global::Time now = global::Time::Now();
  const global::Time old = now.AddDate(0, 0, -40);
  struct Case {
    const char* pubkey;
    const char* source;
    global::Time added;
    std::optional<global::Time> wrote;  // a channel message sent then
    bool removed_before;
    bool goes;
  };
  const Case cases[] = {
      {"ed_silent_old", "guest", old, std::nullopt, false, true},
      {"ed_wrote_long_ago", "guest", old, now.AddDate(0, 0, -35), false, true},
      {"ed_wrote_lately", "guest", old, now.AddDate(0, 0, -2), false, false},
      {"ed_new_guest", "guest", now.AddDate(0, 0, -3), std::nullopt, false, false},
      {"ed_old_member", "invite", old, std::nullopt, false, false},
      {"ed_peer", "peer", old, std::nullopt, false, false},
      {"ed_left", "guest", old, std::nullopt, true, false},
  };
  std::map<std::string, std::uint64_t> ids;
  for (const Case& tc : cases) {
    ChatMember m{.ServerID = kServer, .Pubkey = tc.pubkey, .AddedAt = tc.added, .Source = tc.source};
    if (tc.removed_before) m.RemovedAt = old;
    ASSERT_FALSE(h_.Insert(m));
    ids[tc.pubkey] = m.ID;
    ChatMemberRole link{.MemberID = m.ID, .RoleID = "role_guest", .ServerID = kServer};
    ASSERT_FALSE(h_.Insert(link));
    if (tc.wrote) {
      ChatMessage msg{.ServerID = kServer, .ChannelID = "ch", .SenderPubkey = tc.pubkey, .Seq = 1, .Kind = "message",
                      .Body = "{}", .SentAt = *tc.wrote, .CreatedAt = *tc.wrote, .UpdatedAt = *tc.wrote};
      ASSERT_FALSE(h_.Insert(msg));
    }
  }
  EXPECT_TRUE(RemoveInactiveGuests(h_, 0, now).empty()) << "off at 0 days";
  const std::vector<RemovedGuest> gone = RemoveInactiveGuests(h_, 30, now);
  std::set<std::string> removed;
  for (const RemovedGuest& g : gone) {
    EXPECT_EQ(g.server, kServer);
    removed.insert(g.pubkey);
  }
  for (const Case& tc : cases) {
    auto row = h_.First<ChatMember>("id = ?", {static_cast<std::int64_t>(ids[tc.pubkey])});
    ASSERT_TRUE(row.ok()) << tc.pubkey << ": the row stays";
    const auto links = h_.Count<ChatMemberRole>("member_id = ?", {static_cast<std::int64_t>(ids[tc.pubkey])});
    EXPECT_EQ(removed.count(tc.pubkey), tc.goes ? 1u : 0u) << tc.pubkey;
    EXPECT_EQ(row->RemovedAt.has_value(), tc.goes || tc.removed_before) << tc.pubkey;
    EXPECT_EQ(*links, tc.goes ? 0 : 1) << tc.pubkey;
  }
  // A second pass finds nobody new.
  EXPECT_TRUE(RemoveInactiveGuests(h_, 30, now).empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatMedia, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

// The pass driven by the settings: ages read from the chat settings, the
// report stored, nothing done without settings.
class ChatRetentionSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect("sqlite", dir_ / "main.db")));
    conftest::UseSecret("retention-test");
    db::DB main = db::MainDB();
    db::EnsureTable<types::User>(&main);
    conf::Init();
    conf::SetupSettings();
    conf::Instance(kAppID).EnsureSettings(RetentionSettings());
    auto h = db::Open({.dialect = db::Dialect::kSQLite, .dsn = dir_ / "chat.db" + std::string(db::kSQLiteParams)});
    ASSERT_TRUE(h.ok());
    h_ = *h;
    for (const rec::RecordInfo* m : CoreModels()) db::EnsureTableInfo(*m, &h_);
  }
  void TearDown() override {
    if (h_) h_.Close();
    settings_.Reset();
    bus_.Reset();
    main_db_.Reset();
  }
  testsupport::TempDir dir_;
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();
  db::DB h_;
  KeyedMutexes locks_;
};

TEST_F(ChatRetentionSettings, AClockTwoDaysOnRemovesMessagesKeepsArticlesAndWritesTheReport) {
  conf::Config& cfg = conf::Instance(kAppID);
  MediaStore media(h_, dir_.Path(), [] { return std::optional<MediaLimits>(MediaLimits{}); }, locks_);
  const global::Time start = global::Time::Now();
  ChatServer srv{.ID = kServer, .Name = "m", .CreatedAt = start, .UpdatedAt = start};
  ASSERT_FALSE(h_.Insert(srv));
  for (const char* kind : {"message", "kb-article"}) {
    ChatMessage m{.ServerID = kServer, .ChannelID = "ch", .SenderPubkey = kMe, .Kind = kind, .Body = "{}",
                  .SentAt = start, .CreatedAt = start, .UpdatedAt = start};
    ASSERT_FALSE(h_.Insert(m));
  }
  const global::Time later = start.AddDate(0, 0, 2);

  // Every age off: nothing goes and no report is written.
  RetentionPassFromSettings(media, &cfg, later);
  EXPECT_EQ(*h_.Count<ChatMessage>(), 2);
  EXPECT_EQ(cfg.Get(0, kRetentionLastRun), "");
  // No settings at all: nothing goes.
  ASSERT_FALSE(cfg.Set(0, kRetentionMessageDays, 1));
  RetentionPassFromSettings(media, nullptr, later);
  EXPECT_EQ(*h_.Count<ChatMessage>(), 2);

  RetentionPassFromSettings(media, &cfg, later);
  EXPECT_EQ(*h_.Count<ChatMessage>("kind = ?", {"message"}), 0);
  EXPECT_EQ(*h_.Count<ChatMessage>("kind = ?", {"kb-article"}), 1);
  auto report = json::Parse(cfg.Get(0, kRetentionLastRun));
  ASSERT_TRUE(report.ok()) << cfg.Get(0, kRetentionLastRun);
  EXPECT_EQ((*report)["freedMessages"], 1);
  EXPECT_EQ((*report)["freedBlobs"], 0);
  EXPECT_EQ((*report)["freedDms"], 0);
  EXPECT_TRUE((*report)["ranAt"].get<std::string>().starts_with(later.UTC().Format("2006-01-02T15:04:05")));
}

}  // namespace
