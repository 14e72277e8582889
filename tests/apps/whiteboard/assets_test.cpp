// Image checks (type, declared type, size, header dimensions) and the asset
// store on both databases: content addressing, files beneath the asset
// directory, and board thumbnails.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apps/whiteboard/assets.hpp"
#include "crypto/digest.hpp"
#include "image_fixtures.hpp"
#include "store_fixture.hpp"

namespace whiteboard {
namespace {

namespace fx = fixtures;
namespace fs = std::filesystem;

TEST(WhiteboardImages, HeadersDecideTheSize) {
  struct Case {
    std::string name;
    std::string data;
    std::string mime;
    int side;
    std::string want;  // "WxH" or the refusal
  };
  std::string sos_first = fx::JPEG(10, 10);
  sos_first.replace(2, 2, "\xFF\xDA");
  std::string long_segment = fx::JPEG(10, 10);
  long_segment[4] = '\x7F';  // APP0 length beyond the data
  const std::vector<Case> cases = {
      {"PNG 16384x6000", fx::PNG(16384, 6000), "image/png", kMaxImageSide, "16384x6000"},
      {"PNG 10000x10000", fx::PNG(10000, 10000), "image/png", kMaxImageSide, "10000x10000"},
      {"PNG 16385x1", fx::PNG(16385, 1), "image/png", kMaxImageSide, "Image dimensions are too large."},
      {"PNG 16384x16384", fx::PNG(16384, 16384), "image/png", kMaxImageSide, "Image dimensions are too large."},
      {"PNG cut short", fx::PNG(5, 5).substr(0, 20), "image/png", kMaxImageSide, "The image could not be read."},
      {"PNG 0x5", fx::PNG(0, 5), "image/png", kMaxImageSide, "The image could not be read."},
      {"GIF", fx::GIF(320, 200), "image/gif", kMaxImageSide, "320x200"},
      {"JPEG baseline", fx::JPEG(640, 480), "image/jpeg", kMaxImageSide, "640x480"},
      {"JPEG progressive", fx::JPEG(33, 44, 0xC2), "image/jpeg", kMaxImageSide, "33x44"},
      {"JPEG scan before a frame", sos_first, "image/jpeg", kMaxImageSide, "The image could not be read."},
      {"JPEG segment past the end", long_segment, "image/jpeg", kMaxImageSide, "The image could not be read."},
      {"WebP 2048x2048 thumbnail", fx::WebP(2048, 2048), "image/webp", kMaxThumbnailSide, "2048x2048"},
      {"WebP 2049x10 thumbnail", fx::WebP(2049, 10), "image/webp", kMaxThumbnailSide, "Image dimensions are too large."},
  };
  for (const Case& c : cases) {
    auto r = RasterSize(c.data, c.mime, c.side);
    const std::string got = r.ok() ? global::Sprintf("%dx%d", r->first, r->second) : ReplyFor(r.error()).message;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(WhiteboardImages, ChecksOfUploadsAndThumbnails) {
  struct Case {
    std::string name;
    std::string data;
    std::string declared;
    bool thumbnail;
    std::string want;  // mime or refusal
  };
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="20"><script/></svg>)";
  const std::vector<Case> cases = {
      {"PNG with a parameter", fx::PNG(4, 4), "image/PNG; charset=binary", false, "image/png"},
      {"PNG declared as JPEG", fx::PNG(4, 4), "image/jpeg", false, "The file content does not match its type."},
      {"text", "just some text", "text/plain", false, "Only PNG, JPEG, GIF, WebP and SVG images can be added."},
      {"SVG", svg, "image/svg+xml", false, "image/svg+xml"},
      {"SVG that is not XML", "<svg><g></svg>", "image/svg+xml", false, "The SVG file is not valid."},
      {"GIF thumbnail", fx::GIF(4, 4), "image/gif", true, "Thumbnails must be WebP or PNG images."},
      {"PNG thumbnail as WebP", fx::PNG(4, 4), "image/webp", true, "The file content does not match its type."},
      {"WebP thumbnail", fx::WebP(300, 200), "image/webp", true, "image/webp"},
  };
  for (const Case& c : cases) {
    auto r = c.thumbnail ? CheckThumbnail(c.data, c.declared) : CheckImage(c.data, c.declared);
    EXPECT_EQ(r.ok() ? r->mime_type : ReplyFor(r.error()).message, c.want) << c.name;
  }
  auto clean = CheckImage(svg, "image/svg+xml");
  ASSERT_TRUE(clean.ok());
  EXPECT_EQ(clean->data, R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="20"></svg>)");
  EXPECT_EQ(clean->width, 10);
  EXPECT_EQ(clean->height, 20);

  EXPECT_TRUE(ReadLimited(std::string(1 << 20, 'x'), 1 << 20).ok());
  auto over = ReadLimited(std::string((1 << 20) + 1, 'x'), 1 << 20);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(ReplyFor(over.error()).message, "Image is larger than 1 MB.");
  EXPECT_EQ(ReplyFor(ReadLimited("abc", 2).error()).message, "Image is larger than 1 MB.") << "rounded up";

  for (const char* bad : {"../../etc/passwd", "ABCDEF", "", "g000000000000000000000000000000000000000000000000000000000000000"}) {
    EXPECT_FALSE(AssetRelativePath(7, bad, "image/png").ok()) << bad;
  }
  EXPECT_EQ(AssetRelativePath(7, std::string(64, 'a'), "image/jpeg").value(), "7/" + std::string(64, 'a') + ".jpg");
}

class WhiteboardAssets : public WhiteboardStore {
 protected:
  void SetUp() override {
    WhiteboardStore::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db::EnsureTable<Asset>(&store_);
    assets_ = dir_.Path() + "/assets";
    svc_.SetAssetDir(assets_);
  }
  global::Result<Asset> Put(const std::string& data, const std::string& declared, std::uint64_t user = kOwner) {
    return svc_.PutAsset(user, crypto::Sha256Hex(data), declared, data, 10u << 20);
  }
  std::int64_t AssetRows() {
    auto n = store_.Query("SELECT COUNT(*) FROM whiteboard_assets", {});
    EXPECT_TRUE(n.ok());
    return n->rows[0][0].Int();
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string assets_;
};

TEST_P(WhiteboardAssets, ContentAddressedFilesBeneathTheDirectory) {
  const std::string png = fx::PNG(16384, 6000);
  const std::string hash = crypto::Sha256Hex(png);
  auto first = Put(png, "image/png");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->Width, 16384);
  EXPECT_EQ(first->Kind, "image");
  EXPECT_EQ(first->Bytes, static_cast<std::int64_t>(png.size()));
  const std::string path = assets_ + "/7/" + hash + ".png";
  EXPECT_EQ(Slurp(path), png);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : fs::directory_iterator(assets_ + "/7")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".upload-")) << "no temporary file stays";
  }

  const auto mtime = fs::last_write_time(path);
  auto again = Put(png, "image/png");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(AssetRows(), 1);
  EXPECT_EQ(fs::last_write_time(path), mtime) << "the second upload writes no file";
  // A row whose file went missing gets its file again.
  fs::remove(path);
  ASSERT_TRUE(Put(png, "image/png").ok());
  EXPECT_EQ(Slurp(path), png);

  auto found = svc_.AssetFile(kOwner, hash);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->second, path);
  EXPECT_TRUE(svc_.AssetFile(kOther, hash).error().Is(kAssetNotFound));
  EXPECT_TRUE(svc_.AssetFile(kOwner, "../" + hash).error().Is(kAssetNotFound));

  struct Refusal {
    std::string hash;
    std::string data;
    std::string want;
  };
  for (const Refusal& r : std::vector<Refusal>{
           {std::string(64, 'A'), png, "Invalid asset id."},
           {"../../../etc/passwd", png, "Invalid asset id."},
           {std::string(64, '0'), png, "Uploaded bytes do not match the asset id."},
           {crypto::Sha256Hex(fx::PNG(16385, 1)), fx::PNG(16385, 1), "Image dimensions are too large."},
       }) {
    auto got = svc_.PutAsset(kOwner, r.hash, "image/png", r.data, 10u << 20);
    ASSERT_FALSE(got.ok()) << r.want;
    EXPECT_EQ(ReplyFor(got.error()).message, r.want);
  }
  EXPECT_EQ(AssetRows(), 1) << "nothing is stored for a refusal";

  // SVG: the rewritten text under the digest of the upload.
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 32"><script>x</script></svg>)";
  auto s = Put(svg, "image/svg+xml");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->Hash, crypto::Sha256Hex(svg));
  EXPECT_EQ(s->Width, 64);
  const std::string stored = Slurp(assets_ + "/7/" + s->Hash + ".svg");
  EXPECT_EQ(stored, R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 32"></svg>)");
  EXPECT_EQ(s->Bytes, static_cast<std::int64_t>(stored.size()));
}

TEST_P(WhiteboardAssets, ThumbnailsMoveForwardOnly) {
  Board b = NewBoard();
  Submit(b, Batch({Rec(1)}));
  Submit(b, Batch({Rec(1, 2)}));
  Submit(b, Batch({Rec(1, 3)}));
  auto set = [&](const std::string& data, std::int64_t rev) {
    return svc_.SetBoardThumbnail(kOwner, b.ID, "image/webp", data, rev);
  };
  for (std::int64_t rev : {0, 4, -1}) {
    auto r = set(fx::WebP(10, 10), rev);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(ReplyFor(r.error()).message, "The thumbnail must show a revision of this board (1\u20133).");
  }
  auto two = set(fx::WebP(20, 20), 2);
  ASSERT_TRUE(two.ok()) << two.error().Text();
  EXPECT_TRUE(two->second);
  EXPECT_EQ(two->first.ThumbnailRev, 2);
  EXPECT_EQ(two->first.ThumbnailAsset, crypto::Sha256Hex(fx::WebP(20, 20)));
  EXPECT_EQ(two->first.Rev, 3) << "the board's revision does not move";

  auto older = set(fx::WebP(30, 30), 1);
  ASSERT_TRUE(older.ok());
  EXPECT_FALSE(older->second);
  EXPECT_EQ(older->first.ThumbnailAsset, crypto::Sha256Hex(fx::WebP(20, 20)));
  auto same = set(fx::WebP(40, 40), 2);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->second) << "an equal revision replaces the thumbnail";
  EXPECT_EQ(same->first.ThumbnailAsset, crypto::Sha256Hex(fx::WebP(40, 40)));
  auto rows = store_.Query("SELECT kind FROM whiteboard_assets WHERE hash = ?", {crypto::Sha256Hex(fx::WebP(40, 40))});
  ASSERT_TRUE(rows.ok() && rows->size() == 1u);
  EXPECT_EQ(rows->rows[0][0].Text(), "thumbnail");

  EXPECT_EQ(ReplyFor(set(fx::WebP(2049, 10), 3).error()).message, "Image dimensions are too large.");
  EXPECT_EQ(ReplyFor(set(std::string(kMaxThumbnailBytes + 1, 'x'), 3).error()).message, "Image is larger than 2 MB.");
  EXPECT_EQ(ReplyFor(svc_.SetBoardThumbnail(kOther, b.ID, "image/webp", fx::WebP(5, 5), 3).error()).code, 1018);
  ASSERT_FALSE(svc_.TrashBoard(kOwner, b.ID, "user:7"));
  EXPECT_EQ(ReplyFor(set(fx::WebP(5, 5), 3).error()).code, 1028);
}

INSTANTIATE_TEST_SUITE_P(Engines, WhiteboardAssets, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "Postgres" : "SQLite"; });

}  // namespace
}  // namespace whiteboard
