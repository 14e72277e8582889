// Versions on both databases: the snapshot's stream and text, the counts
// against the previous version, asset references, the safety versions of a
// batch, listing, names, renaming and deleting.

#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <cstdio>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apps/whiteboard/snapshot.hpp"
#include "store_fixture.hpp"

namespace whiteboard {
namespace {

// Raw DEFLATE inflated with zlib itself, or nullopt when the bytes are not
// one complete raw stream.
std::optional<std::string> RawInflate(const std::string& bytes, int window_bits = -15) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  int rc = Z_OK;
  char buf[4096];
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR) break;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::string RawDeflate(const std::string& text) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(WhiteboardSnapshot, IsOneRawStreamOfTheCompactText) {
  const std::string rec = EncodeRecord(Value{{"id", "a"}, {"text", "<b> & </b>"}, {"version", 2}});
  auto bytes = DeflateJSON("#1e1e1e", true, {rec}, 20);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
  auto text = RawInflate(*bytes);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"background":"#1e1e1e","gridEnabled":true,"gridSize":20,"records":[{"id":"a","text":)"
            R"("\u003cb\u003e \u0026 \u003c/b\u003e","version":2}]})");
  EXPECT_FALSE(RawInflate(*bytes, 15).has_value()) << "no zlib header";
  EXPECT_FALSE(RawInflate(*bytes, 16 + 15).has_value()) << "no gzip header";

  auto empty = DeflateJSON("", false, {}, 12.5);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(RawInflate(*empty), R"({"background":"","gridEnabled":false,"gridSize":12.5,"records":[]})");

  // A large board's text goes through in pieces and still inflates as one
  // stream to the same text.
  std::vector<std::string> many;
  for (int i = 0; i < 30000; ++i) {
    many.push_back(EncodeRecord(Value{{"id", global::Sprintf("e%d", i)}, {"n", i}, {"text", std::string(60, 't')}}));
  }
  std::vector<std::string_view> views(many.begin(), many.end());
  auto large = DeflateJSON("#fff", false, views, 20);
  ASSERT_TRUE(large.ok());
  auto large_text = RawInflate(*large);
  ASSERT_TRUE(large_text.has_value());
  std::string want = R"({"background":"#fff","gridEnabled":false,"gridSize":20,"records":[)";
  for (std::size_t i = 0; i < many.size(); ++i) want += (i ? "," : "") + many[i];
  EXPECT_EQ(*large_text, want + "]}");
  EXPECT_GT(want.size(), 2u << 20) << "large enough to be cut";

  auto back = InflateSnapshot(*bytes);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->Background, "#1e1e1e");
  EXPECT_TRUE(back->GridEnabled);
  EXPECT_EQ(back->GridSize, 20);
  ASSERT_EQ(back->Records.size(), 1u);
  EXPECT_EQ(back->Records[0].text, rec);
}

TEST(WhiteboardSnapshot, ReadsWhatItCanAndRefusesTheRest) {
  // Missing keys read as zero values, unknown ones are ignored.
  auto partial = InflateSnapshot(RawDeflate(R"({"records":[{"id":"x"}],"extra":1})"));
  ASSERT_TRUE(partial.ok()) << partial.error().Text();
  EXPECT_EQ(partial->Background, "");
  EXPECT_EQ(partial->GridSize, 0);
  EXPECT_EQ(partial->Records.size(), 1u);

  const std::string good = RawDeflate(R"({"background":"#fff","records":[]})");
  struct Case {
    std::string name;
    std::string bytes;
    std::string prefix;
  };
  std::string bomb_text = R"({"background":")" + std::string(kMaxSnapshotBytes + 10, 'a') + R"("})";
  const std::vector<Case> cases = {
      {"truncated stream", good.substr(0, good.size() / 2), "decompress snapshot: "},
      {"garbage", "\xff\xfe not deflate", "decompress snapshot: "},
      {"zlib-wrapped", [] {
         uLongf n = 128;
         std::string out(n, '\0');
         const std::string in = "{}";
         compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()), in.size(), 6);
         out.resize(n);
         return out;
       }(),
       "decompress snapshot: "},
      {"larger than a board can be", RawDeflate(bomb_text), "decompress snapshot: "},
      {"not JSON", RawDeflate("{\"background\":"), "decode snapshot: "},
      {"not an object", RawDeflate("[]"), "decode snapshot: "},
      {"records not a list", RawDeflate(R"({"records":{}})"), "decode snapshot: "},
      {"background not text", RawDeflate(R"({"background":5})"), "decode snapshot: "},
  };
  for (const Case& c : cases) {
    auto r = InflateSnapshot(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().Text().starts_with(c.prefix)) << c.name << ": " << r.error().Text();
  }
}

TEST(WhiteboardVersionRules, NamesAndAssetRefs) {
  std::string umlauts;
  for (int i = 0; i < 80; ++i) umlauts += "\xc3\xa4";  // 80 code points, 160 bytes
  struct Case {
    std::string name;
    std::string want;  // the label, or the refusal
    bool ok;
  };
  const std::vector<Case> cases = {
      {"  Draft 1 \n", "Draft 1", true},
      {umlauts, umlauts, true},
      {umlauts + "\xc3\xa4", "Version names can have at most 80 characters.", false},
      {std::string(81, 'n'), "Version names can have at most 80 characters.", false},
      {"   \t", "Enter a version name.", false},
      {"", "Enter a version name.", false},
  };
  for (const Case& c : cases) {
    auto r = CheckpointLabelFor(c.name);
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    EXPECT_EQ(r.ok() ? *r : ReplyFor(r.error()).message, c.want);
    if (!r.ok()) {
      EXPECT_EQ(ReplyFor(r.error()).code, 1009);
    }
  }

  std::vector<std::string> refs;
  AppendAssetRef(refs, "image", R"({"assetId":"h1"})");
  AppendAssetRef(refs, "image", R"({"assetId":""})");
  AppendAssetRef(refs, "image", R"({"assetId":5})");
  AppendAssetRef(refs, "image", "not json");
  AppendAssetRef(refs, "rectangle", R"({"assetId":"h2"})");
  AppendAssetRef(refs, "image", R"({"assetId":"h1"})");
  EXPECT_EQ(refs, (std::vector<std::string>{"h1", "h1"}));
}

class WhiteboardVersions : public WhiteboardStore {
 protected:
  Checkpoint Save(const Board& b, const std::string& name) {
    auto c = svc_.SaveNamedVersion(kOwner, b.ID, name);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? *c : Checkpoint{};
  }
  std::vector<Checkpoint> List(const Board& b, const std::string& filter = "", int limit = 0) {
    auto l = svc_.ListCheckpoints(kOwner, b.ID, filter, limit);
    EXPECT_TRUE(l.ok()) << l.error().Text();
    return l.ok() ? *l : std::vector<Checkpoint>{};
  }
  static Value Image(int n, const std::string& asset) {
    Value r = Rec(n);
    r["type"] = "image";
    r["assetId"] = asset;
    return r;
  }
};

TEST_P(WhiteboardVersions, CountsAgainstTheNewestVersion) {
  Board b = NewBoard();
  Submit(b, Batch({Rec(1), Rec(2), Rec(3), Image(4, "hashA"), Image(5, "hashA"), Image(6, "")}));
  Checkpoint first = Save(b, "first");
  EXPECT_EQ(first.Added, 6);
  EXPECT_EQ(first.Changed, 0);
  EXPECT_EQ(first.Removed, 0);
  EXPECT_EQ(first.ElementCount, 6);
  EXPECT_EQ(first.AssetRefs, (std::vector<std::string>{"hashA", "hashA"}));
  EXPECT_EQ(first.Actor, "user:7");
  EXPECT_EQ(first.Trigger, "manual");
  EXPECT_TRUE(first.Named);
  EXPECT_EQ(Reload(b).CheckpointRev, 1);

  // 1 changes its version, 2 changes a property only, 3 goes, 7 comes.
  Value moved = Rec(2);
  moved["x"] = 99;
  ASSERT_EQ(Submit(b, Batch({Rec(1, 2), moved, Deleted(3, 2), Rec(7)})).Rev, 2);
  Checkpoint second = Save(b, "second");
  EXPECT_EQ(second.Added, 1);
  EXPECT_EQ(second.Changed, 1);
  EXPECT_EQ(second.Removed, 1);
  EXPECT_EQ(second.ElementCount, 6);
  EXPECT_EQ(Reload(b).CheckpointRev, 2);

  auto preview = svc_.GetCheckpoint(kOwner, second.ID);
  ASSERT_TRUE(preview.ok()) << preview.error().Text();
  EXPECT_EQ(preview->Background, "#ffffff");
  EXPECT_EQ(preview->GridSize, 20);
  std::set<std::string> ids;
  for (const json::Raw& r : preview->Records) ids.insert(json::Parse(r.text)->at("id").get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{EID(1), EID(2), EID(4), EID(5), EID(6), EID(7)}));
  EXPECT_EQ(preview->Checkpoint.ID, second.ID);

  // An empty board: no records, nothing referenced, the removals counted.
  Board e = NewBoard();
  Checkpoint none = Save(e, "empty");
  EXPECT_EQ(none.ElementCount, 0);
  EXPECT_TRUE(none.AssetRefs.empty());
  auto empty = svc_.GetCheckpoint(kOwner, none.ID);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Records.empty());
  auto raw = store_.Query("SELECT asset_refs FROM whiteboard_checkpoints WHERE id = ?", {none.ID});
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->rows[0][0].Text(), "[]");
}

TEST_P(WhiteboardVersions, RiskyBatchesMakeASafetyVersionOfTheStateBefore) {
  Board b = NewBoard();
  Submit(b, Batch({Rec(1), Rec(2), Rec(3), Rec(4)}));
  // Deleting 3 stored live elements, one unknown and one again in the batch.
  SubmitResult r = Submit(b, Batch({Deleted(1, 2), Deleted(2, 2), Deleted(3, 2), Deleted(9, 2)}, "bulk-delete"));
  EXPECT_EQ(r.Rev, 2);
  std::vector<Checkpoint> list = List(b);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Label, "Before deleting 3 elements");
  EXPECT_EQ(list[0].Trigger, "bulk-delete");
  EXPECT_FALSE(list[0].Named);
  EXPECT_EQ(list[0].ElementCount, 4) << "the version holds the board before the batch";
  EXPECT_EQ(Reload(b).CheckpointRev, 1) << "captured up to the revision the version holds";

  Submit(b, Batch({Rec(5)}, "clear"));
  Submit(b, Batch({Rec(6)}, "import"));
  list = List(b);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Label, "Before import");
  EXPECT_EQ(list[1].Label, "Before clear");

  // A refused batch leaves no version behind.
  Value bad = Rec(7);
  bad["opacity"] = 500;
  EXPECT_EQ(Refusal(b, Batch({bad}, "clear")).code, 1009);
  Value big = Rec(8);
  big["pad"] = std::string(kMaxBoardBytes, 'p');
  EXPECT_EQ(Refusal(b, Batch({big}, "clear")).code, 1009);
  EXPECT_EQ(List(b).size(), 3u);
}

TEST_P(WhiteboardVersions, CapturedRevisionOnlyGrows) {
  Board b = NewBoard();
  Submit(b, Batch({Rec(1)}));
  Submit(b, Batch({Rec(1, 2)}));
  Save(b, "at two");
  ASSERT_EQ(Reload(b).CheckpointRev, 2);
  ASSERT_FALSE(store_.Transaction([&](const db::DB& tx) { return SettleBoardRev(tx, b.ID, 1); }));
  EXPECT_EQ(Reload(b).CheckpointRev, 2);
  ASSERT_FALSE(store_.Transaction([&](const db::DB& tx) { return SettleBoardRev(tx, b.ID, 5); }));
  EXPECT_EQ(Reload(b).CheckpointRev, 5);
}

TEST_P(WhiteboardVersions, ListingFiltersLimitsAndOrder) {
  Board b = NewBoard();
  Submit(b, Batch({Rec(1)}));
  for (int i = 0; i < 203; ++i) {
    CheckpointInput in{.Label = global::Sprintf("auto %d", i), .Trigger = i % 50 == 0 ? "agent" : "session",
                       .Actor = "user:7"};
    // Pairs of versions share a creation time: the higher ID comes first.
    auto c = svc_.CreateCheckpoint(kOwner, b.ID, in, global::Time::FromUnix(1700000000 + i / 2));
    ASSERT_TRUE(c.ok()) << c.error().Text();
  }
  Save(b, "kept");
  struct Case {
    std::string filter;
    int limit;
    std::size_t want;
  };
  for (const Case& c : std::vector<Case>{{"", 0, 200}, {"all", -5, 200}, {"", 500, 200}, {"", 1, 1}, {"all", 37, 37},
                                         {"named", 0, 1}, {"ai", 0, 5}}) {
    EXPECT_EQ(List(b, c.filter, c.limit).size(), c.want) << c.filter << " " << c.limit;
  }
  std::vector<Checkpoint> all = List(b);
  EXPECT_EQ(all[0].Label, "kept");
  for (std::size_t i = 1; i < all.size(); ++i) {
    const bool ordered = all[i - 1].CreatedAt.After(all[i].CreatedAt) ||
                         (all[i - 1].CreatedAt.Equal(all[i].CreatedAt) && all[i - 1].ID > all[i].ID);
    ASSERT_TRUE(ordered) << i;
  }

  auto unknown = svc_.ListCheckpoints(kOwner, b.ID, "auto", 0);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(ReplyFor(unknown.error()).code, 1009);
  EXPECT_EQ(ReplyFor(unknown.error()).message, "Unknown version filter \"auto\".");
  EXPECT_EQ(ReplyFor(svc_.ListCheckpoints(kOther, b.ID, "", 0).error()).message, "Board not found.");
}

TEST_P(WhiteboardVersions, RenameDeleteOwnershipAndTheTrash) {
  Board b = NewBoard();
  Submit(b, Batch({Rec(1), Rec(2)}));
  Checkpoint named = Save(b, "plan");
  Submit(b, Batch({Deleted(1, 2)}, "bulk-delete"));
  const std::string automatic = List(b, "")[0].ID;

  auto renamed = svc_.RenameCheckpoint(kOwner, named.ID, "  plan B ");
  ASSERT_TRUE(renamed.ok()) << renamed.error().Text();
  EXPECT_EQ(renamed->Label, "plan B");
  EXPECT_EQ(svc_.GetCheckpoint(kOwner, named.ID)->Checkpoint.Label, "plan B");
  EXPECT_EQ(ReplyFor(svc_.RenameCheckpoint(kOwner, automatic, "x").error()).message,
            "Only named versions can be renamed.");
  EXPECT_EQ(ReplyFor(svc_.RenameCheckpoint(kOwner, named.ID, " ").error()).message, "Enter a version name.");

  for (const std::string& id : {named.ID, automatic}) {
    for (auto reply : {ReplyFor(svc_.GetCheckpoint(kOther, id).error()),
                       ReplyFor(svc_.RenameCheckpoint(kOther, id, "mine").error()),
                       ReplyFor(svc_.DeleteCheckpoint(kOther, id).error())}) {
      EXPECT_EQ(reply.code, 1018);
      EXPECT_EQ(reply.message, "Version not found.");
    }
  }
  EXPECT_EQ(ReplyFor(svc_.SaveNamedVersion(kOther, b.ID, "mine").error()).message, "Board not found.");

  auto gone = svc_.DeleteCheckpoint(kOwner, automatic);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(*gone, b.ID);
  EXPECT_EQ(List(b).size(), 1u);

  ASSERT_TRUE(store_.Exec("UPDATE whiteboard_boards SET deleted_at = ? WHERE id = ?", {global::Time::Now(), b.ID}).ok());
  auto refused = svc_.SaveNamedVersion(kOwner, b.ID, "late");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(ReplyFor(refused.error()).code, 1028);
  EXPECT_EQ(List(b).size(), 1u) << "listing works in the trash";
  EXPECT_TRUE(svc_.GetCheckpoint(kOwner, named.ID).ok());
  EXPECT_TRUE(svc_.RenameCheckpoint(kOwner, named.ID, "still").ok());
}

TEST_P(WhiteboardVersions, SnapshotReadsBackWithTheCommandLineTools) {
  if (GetParam() != db::Dialect::kSQLite) GTEST_SKIP() << "the file's own client reads it";
  if (::access("/usr/bin/sqlite3", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0) {
    GTEST_SKIP() << "sqlite3 or python3 missing";
  }
  Board b = NewBoard();
  Value r = Rec(1);
  r["text"] = "<a> & b";
  Submit(b, Batch({r}));
  Checkpoint v = Save(b, "cli");
  // sqlite3 prints the blob as hex; Python inflates it as raw DEFLATE.
  const std::string cmd = "/usr/bin/sqlite3 '" + dir_.Path() + "/whiteboard.db' \"SELECT hex(snapshot) FROM "
                          "whiteboard_checkpoints WHERE id = '" + v.ID + "'\" | /usr/bin/python3 -c \"import sys,zlib;"
                          "sys.stdout.write(zlib.decompress(bytes.fromhex(sys.stdin.read().strip()), -15).decode())\"";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << out;
  EXPECT_EQ(out, R"({"background":"#ffffff","gridEnabled":false,"gridSize":20,"records":[)" + EncodeRecord(r) + "]}");
  EXPECT_NE(out.find("\\u003ca\\u003e \\u0026 b"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Engines, WhiteboardVersions, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "Postgres" : "SQLite"; });

}  // namespace
}  // namespace whiteboard
