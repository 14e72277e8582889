#pragma once
// The board service's test fixture: a store of its own on SQLite or on the
// PostgreSQL test server, with the whiteboard's tables, and helpers that
// make boards and batches.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "apps/whiteboard/errors.hpp"
#include "apps/whiteboard/service.hpp"
#include "db/store.hpp"
#include "global/format.hpp"
#include "support/pg_database.hpp"
#include "support/pg_server.hpp"
#include "support/temp_dir.hpp"

namespace whiteboard {
namespace {

using json::Value;
constexpr std::uint64_t kOwner = 7;
constexpr std::uint64_t kOther = 8;

// A 21-character element ID for a number.
std::string EID(int n) { return global::Sprintf("el%019d", n); }

Value Rec(int n, int version = 1, int nonce = 0) {
  return Value{{"id", EID(n)}, {"type", "rectangle"}, {"version", version}, {"versionNonce", nonce},
               {"index", global::Sprintf("a%d", n)}, {"x", n}};
}

Value Deleted(int n, int version) {
  Value r = Rec(n, version);
  r["isDeleted"] = true;
  return r;
}

SubmitTx Batch(std::vector<Value> records, std::string checkpoint = "") {
  return SubmitTx{.Label = "edit", .Origin = "test", .Checkpoint = std::move(checkpoint), .Records = std::move(records)};
}

class WhiteboardStore : public ::testing::TestWithParam<db::Dialect> {
 protected:
  void SetUp() override {
    if (GetParam() == db::Dialect::kPostgres) {
      own_.emplace("whiteboard");
      if (!own_->ok()) GTEST_SKIP() << own_->Why();
      auto h = db::Open({.dialect = db::Dialect::kPostgres, .dsn = own_->DSN(), .max_open = 8});
      ASSERT_TRUE(h.ok()) << h.error().Text();
      store_ = *h;
    } else {
      auto h = db::Open({.dialect = db::Dialect::kSQLite,
                         .dsn = dir_.Path() + "/whiteboard.db" + std::string(db::kSQLiteParams),
                         .max_open = 16,
                         .max_idle = 16});
      ASSERT_TRUE(h.ok()) << h.error().Text();
      store_ = *h;
    }
    db::EnsureTable<Board>(&store_);
    db::EnsureTable<Element>(&store_);
    db::EnsureTable<Tag>(&store_);
    db::EnsureTable<BoardTag>(&store_);
    db::EnsureTable<CheckpointRow>(&store_);
    svc_ = Service(store_);
    svc_.SetVersionMaker(CheckpointMaker());
  }
  void TearDown() override {
    if (store_) store_.Close();
  }

  Board NewBoard(std::uint64_t user = kOwner) {
    auto b = svc_.CreateBoard(user, {.Name = "b"});
    EXPECT_TRUE(b.ok()) << b.error().Text();
    return b.ok() ? *b : Board{};
  }

  SubmitResult Submit(const Board& b, const SubmitTx& tx) {
    auto r = svc_.SubmitChanges(kOwner, b.ID, tx);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : SubmitResult{};
  }

  // The failure of a batch that must be refused, as its reply.
  ServiceReply Refusal(const Board& b, const SubmitTx& tx, std::uint64_t user = kOwner) {
    auto r = svc_.SubmitChanges(user, b.ID, tx);
    EXPECT_FALSE(r.ok());
    return r.ok() ? ServiceReply{} : ReplyFor(r.error());
  }

  Board Reload(const Board& b) {
    auto r = svc_.FindBoard(store_, b.ID);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : Board{};
  }

  // The live count and bytes recounted from the rows.
  std::pair<std::int64_t, std::int64_t> Recount(const std::string& id) {
    auto rows = store_.Query(
        "SELECT COUNT(*), COALESCE(SUM(LENGTH(data)), 0) FROM whiteboard_elements WHERE board_id = ? AND is_deleted = ?",
        {id, false});
    EXPECT_TRUE(rows.ok());
    return {rows->rows[0][0].Int(), rows->rows[0][1].Int()};
  }

  // Fills a board with `n` live elements straight into the store, with the
  // board row's counters to match.
  void Fill(const Board& b, int n, std::size_t pad = 0) {
    std::vector<Element> rows;
    std::int64_t bytes = 0;
    const std::string padding(pad, 'p');
    for (int i = 0; i < n; ++i) {
      Value r = Rec(i);
      if (pad) r["pad"] = padding;
      Element e = BuildElementRow(b, EID(i), r, false, EncodeRecord(r), 1, 0, "user:7");
      bytes += static_cast<std::int64_t>(e.Data.size());
      rows.push_back(std::move(e));
    }
    ASSERT_FALSE(store_.Transaction([&](const db::DB& tx) -> global::Error {
      for (std::size_t at = 0; at < rows.size(); at += 500) {
        std::vector<Element> g(rows.begin() + at, rows.begin() + std::min(rows.size(), at + 500));
        if (auto err = tx.InsertMany(g)) return err;
      }
      return tx.Exec("UPDATE whiteboard_boards SET rev = 1, element_count = ?, content_bytes = ? WHERE id = ?",
                     {n, bytes, b.ID})
          .error();
    }));
  }

  testsupport::TempDir dir_;
  std::optional<testsupport::OwnPgDatabase> own_;
  db::DB store_;
  Service svc_;
};

}  // namespace
}  // namespace whiteboard
