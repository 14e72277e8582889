// Screenshots in the running test edition: kinds told from content (the
// fixtures come from PIL and are checked against file(1)), thumbnails read
// back with PIL, the size and pixel limits, the file routes with Range, and
// everything scoped to the owner, on SQLite and PostgreSQL.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps/journal/screenshots.hpp"
#include "apps/journal/types/records.hpp"
#include "concurrency/decode_limits.hpp"
#include "other_trader.hpp"
#include "served_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace jt = journal::types;
using nlohmann::json;

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr std::string_view kBoundary = "journal-test-boundary-7f3a";

std::string Form(const std::vector<std::pair<std::string, std::string>>& fields, const std::string* file,
                 const std::string& filename = "shot.png") {
  std::string body;
  for (const auto& [k, v] : fields) {
    body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  }
  if (file) {
    body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + *file + "\r\n";
  }
  body += "--" + std::string(kBoundary) + "--\r\n";
  return body;
}

class ScreenshotsServed : public journaltest::JournalServed {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = fs::temp_directory_path() / ("journal-shots-" + std::to_string(::getpid()));
    fs::create_directories(fixtures_);
    ASSERT_EQ(std::system(("/usr/bin/python3 " SCREENSHOT_FIXTURES " make " + fixtures_.string()).c_str()), 0);
  }
  static void TearDownTestSuite() { fs::remove_all(fixtures_); }

  void SetUp() override {
    JournalServed::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    jt::Position p{.UserID = uid_, .Symbol = "BTC-USD", .AssetType = "spot", .OpenedAt = global::Time::Now(),
                   .Created = global::Time::Now(), .Updated = global::Time::Now()};
    ASSERT_FALSE(store_.Insert(p));
    position_ = p.ID;
  }

  json Upload(testsupport::RawClient& who, const std::string& data, const std::string& kind = "position",
              std::string id = "", const std::string& caption = " a caption ") {
    if (id.empty()) id = std::to_string(position_);
    const std::string body = Form({{"attachedKind", kind}, {"attachedId", id}, {"caption", caption}}, &data);
    return journaltest::Body(who.Send("POST", "/api/journal/screenshots/upload", body,
                                      "multipart/form-data; boundary=" + std::string(kBoundary)));
  }
  json Upload(const std::string& data) { return Upload(*client_, data); }
  fs::path UserDir() const { return server_->Dir() / "appdata" / "brimel_journal" / "screenshots" / std::to_string(uid_); }
  std::size_t FilesLeft() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(UserDir(), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
  // What PIL reads from `bytes`.
  json Inspect(const std::string& bytes) {
    const fs::path p = fixtures_ / ("thumb-" + std::to_string(++inspected_) + ".jpg");
    std::ofstream(p, std::ios::binary) << bytes;
    return json::parse(Shell("/usr/bin/python3 " SCREENSHOT_FIXTURES " inspect " + p.string()), nullptr, false);
  }

  static inline fs::path fixtures_;
  std::uint64_t position_ = 0;
  int inspected_ = 0;
};

TEST_P(ScreenshotsServed, KindsFromContentAndThumbnailsAsPILReadsThem) {
  struct Case {
    std::string file;
    std::string magic;  // what file(1) says
    std::string stored;  // the kind's MIME type; empty: no thumbnail can be made
    int src_width;
  };
  const std::vector<Case> cases = {
      {"wide.jpg", "image/jpeg", "image/jpeg", 640},       {"wide.png", "image/png", "image/png", 640},
      {"wide.gif", "image/gif", "image/gif", 640},         {"wide.webp", "image/webp", "image/webp", 640},
      {"narrow.png", "image/png", "image/png", 200},       {"line.png", "image/png", "image/png", 4000},
      {"wide.bmp", "image/bmp", "", 0},                    {"wide.tif", "image/tiff", "", 0},
      {"icon.ico", "image/vnd.microsoft.icon", "", 0},     {"raw.cr2", "image/x-canon-cr2", "", 0},
      {"photo.jxr", "image/jxr", "", 0},                   {"layers.psd", "image/vnd.adobe.photoshop", "", 0},
      {"photo.heic", "image/heic", "", 0},                 {"plan.dwg", "image/vnd.dwg", "", 0},
      {"photo.jp2", "image/jp2", "", 0},
  };
  std::vector<std::uint64_t> uploaded;
  for (const Case& c : cases) {
    const fs::path path = fixtures_ / c.file;
    ASSERT_EQ(Shell("file -b --mime-type " + path.string()), c.magic) << c.file;
    // The name and declared type play no part: every file goes up as a PNG.
    json r = Upload(ReadFile(path));
    if (c.stored.empty()) {
      EXPECT_EQ(r["code"], 1000) << c.file << " " << r.dump();
      EXPECT_EQ(r["data"], "Failed to generate thumbnail") << c.file;
      EXPECT_EQ(FilesLeft(), uploaded.size() * 2) << c.file << ": a refused upload leaves no file";
      continue;
    }
    ASSERT_EQ(r["result"], true) << c.file << " " << r.dump();
    EXPECT_EQ(r["data"]["mimeType"], c.stored) << c.file;
    EXPECT_EQ(r["data"]["caption"], " a caption ");
    EXPECT_EQ(r["data"]["attachedKind"], "position");
    uploaded.push_back(r["data"]["id"]);
    const std::string path_text = r["data"]["path"];
    EXPECT_TRUE(path_text.starts_with(std::to_string(uid_) + "/")) << path_text;
    auto thumb = client_->Send("GET", "/api/journal/screenshots/" + std::to_string(uploaded.back()) + "/thumb");
    ASSERT_EQ(thumb.status, 200) << c.file;
    EXPECT_EQ(thumb.headers["content-type"], "image/jpeg");
    EXPECT_EQ(thumb.headers["cache-control"], "private, max-age=86400");
    json seen = Inspect(thumb.body);
    EXPECT_EQ(seen["format"], "JPEG") << c.file;
    EXPECT_EQ(seen["progressive"], false) << c.file;
    EXPECT_EQ(seen["q0"], 6) << c.file << ": the first luminance step of quality 80";
    const int w = std::min(320, c.src_width);
    EXPECT_EQ(seen["width"], w) << c.file;
    const double ratio = r["data"]["aspectRatio"];
    EXPECT_EQ(seen["height"], std::max(1, static_cast<int>(w / ratio))) << c.file;
  }
  EXPECT_DOUBLE_EQ(store_.First<jt::Screenshot>("id = ?", {uploaded[0]})->AspectRatio, 640.0 / 480.0);
  // The 4000 x 1 line keeps one row.
  auto line = client_->Send("GET", "/api/journal/screenshots/" + std::to_string(uploaded[5]) + "/thumb");
  EXPECT_EQ(Inspect(line.body)["height"], 1);
  EXPECT_EQ(Inspect(line.body)["width"], 320);

  json pdf = Upload(ReadFile(fixtures_ / "paper.pdf"));
  EXPECT_EQ(pdf["code"], 1009);
  EXPECT_EQ(pdf["data"], "File is not a recognized image");
  // 48 megapixels in a small file: refused from its header.
  json huge = Upload(ReadFile(fixtures_ / "huge.png"));
  EXPECT_EQ(huge["data"], "Failed to generate thumbnail") << huge.dump();
  EXPECT_EQ(FilesLeft(), uploaded.size() * 2);

  json list = Get("/positions/" + std::to_string(position_) + "/screenshots");
  ASSERT_EQ(list["data"].size(), uploaded.size());
  for (std::size_t i = 0; i < uploaded.size(); ++i) EXPECT_EQ(list["data"][i]["id"], uploaded[i]);
}

TEST_P(ScreenshotsServed, AnUploadFindingEveryDecodePlaceTakenIsRefusedAndStoresNothing) {
  const std::string png = ReadFile(fixtures_ / "wide.png");
  {
    // Other decodes of the process hold every place.
    std::vector<concurrency::DecodeSlot> taken;
    while (auto s = concurrency::DecodeSlot::TryTake()) taken.push_back(std::move(*s));
    ASSERT_EQ(taken.size(), std::size_t(concurrency::kMaxConcurrentDecodes));
    const json r = Upload(png);
    EXPECT_EQ(r, (json{{"result", false},
                       {"data", "The server is busy processing images; try again in a moment."},
                       {"code", 1000}}));
    EXPECT_EQ(FilesLeft(), 0u);
  }
  EXPECT_EQ(Upload(png)["result"], true);
  EXPECT_EQ(FilesLeft(), 2u);
}

TEST_P(ScreenshotsServed, SizeLimitRangeAndOwnership) {
  std::string png = ReadFile(fixtures_ / "narrow.png");
  std::string at_limit = png + std::string(journal::kMaxScreenshotBytes - png.size(), '\0');
  ASSERT_EQ(at_limit.size(), 20'971'520u);
  json ok = Upload(at_limit);
  ASSERT_EQ(ok["result"], true) << ok["data"];
  EXPECT_EQ(ok["data"]["sizeBytes"], 20'971'520);
  json over = Upload(at_limit + "x");
  EXPECT_EQ(over["code"], 1009);
  EXPECT_EQ(over["data"], "File too large (max 20 MiB)");

  const std::string id = std::to_string(ok["data"]["id"].get<std::uint64_t>());
  auto part = client_->Send("GET", "/api/journal/screenshots/" + id, "", "application/json", "Range: bytes=0-7\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, png.substr(0, 8));
  EXPECT_EQ(part.headers["content-type"], "image/png");
  EXPECT_EQ(part.headers["cache-control"], "private, max-age=86400");
  auto whole = client_->Send("GET", "/api/journal/screenshots/" + id);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), at_limit.size());

  // Refusals of the form, in order.
  struct Refusal {
    std::string kind, id;
    bool file;
    int code;
    std::string text;
  };
  const std::string mine = std::to_string(position_);
  const std::vector<Refusal> refusals = {
      {"trade", mine, true, 1009, "Invalid attachedKind"},
      {"position", "0", true, 1009, "Invalid attachedId"},
      {"position", "x1", true, 1009, "Invalid attachedId"},
      {"position", "999999", true, 1018, "Attachment target not found"},
      {"strategy", mine, true, 1018, "Attachment target not found"},
      {"position", mine, false, 1009, "No file uploaded"},
  };
  for (const Refusal& f : refusals) {
    const std::string body = Form({{"attachedKind", f.kind}, {"attachedId", f.id}}, f.file ? &png : nullptr);
    json r = journaltest::Body(client_->Send("POST", "/api/journal/screenshots/upload", body,
                                             "multipart/form-data; boundary=" + std::string(kBoundary)));
    EXPECT_EQ(r["code"], f.code) << f.kind << " " << f.id;
    EXPECT_EQ(r["data"], f.text) << f.kind << " " << f.id;
  }
  json idea = Upload(*client_, png, "trade_idea", " 424242 ");
  EXPECT_EQ(idea["result"], true) << "a trade idea is accepted for any number";

  // Another trader sees nothing of these and cannot attach to them.
  testsupport::RawClient other(server_->Port());
  ASSERT_NE(journaltest::SignUpOtherTrader(*client_, other), 0u);
  for (const std::string& target : {"/api/journal/screenshots/" + id, "/api/journal/screenshots/" + id + "/thumb"}) {
    json r = journaltest::Body(other.Send("GET", target));
    EXPECT_EQ(r["code"], 1018) << target;
    EXPECT_EQ(r["data"], "Screenshot not found");
  }
  EXPECT_EQ(journaltest::Body(other.Send("POST", "/api/journal/screenshots/delete", json{{"id", ok["data"]["id"]}}.dump()))["code"],
            1018);
  EXPECT_EQ(Upload(other, png)["code"], 1018);
  EXPECT_TRUE(journaltest::Body(other.Send("GET", "/api/journal/positions/" + mine + "/screenshots"))["data"].empty());

  // Deleting takes both files along.
  const fs::path full = server_->Dir() / "appdata" / "brimel_journal" / "screenshots" / ok["data"]["path"].get<std::string>();
  ASSERT_TRUE(fs::exists(full));
  EXPECT_EQ(Post("/screenshots/delete", {{"id", ok["data"]["id"]}})["result"], true);
  EXPECT_FALSE(fs::exists(full));
  EXPECT_FALSE(fs::exists(full.parent_path() / ok["data"]["thumbnailPath"].get<std::string>().substr(id.size())));
  EXPECT_EQ(Count("journal_screenshot", "id = ?", {ok["data"]["id"].get<std::uint64_t>()}), 0);
}

TEST_P(ScreenshotsServed, FilesAreOpenedOnlyBeneathTheRootAndUploadsAreCapped) {
  const fs::path root = server_->Dir() / "appdata" / "brimel_journal" / "screenshots";
  const fs::path outside = server_->Dir() / "secret.txt";
  std::ofstream(outside) << "not an image";
  fs::create_directories(root / std::to_string(uid_));
  fs::create_symlink(outside, root / std::to_string(uid_) / "link.png");
  for (const std::string& path : {std::string("../secret.txt"), std::to_string(uid_) + "/link.png",
                                  (outside).string()}) {
    jt::Screenshot s{.UserID = uid_, .AttachedKind = "position", .AttachedID = position_, .Path = path,
                     .ThumbnailPath = path, .MimeType = "image/png", .Created = global::Time::Now()};
    ASSERT_FALSE(store_.Insert(s));
    auto r = client_->Send("GET", "/api/journal/screenshots/" + std::to_string(s.ID));
    EXPECT_EQ(r.status, 403) << path << " " << r.body;
    EXPECT_EQ(r.body.find("not an image"), std::string::npos) << path;
  }
  // A user at the byte allowance can upload nothing more.
  jt::Screenshot big{.UserID = uid_, .AttachedKind = "trade_idea", .AttachedID = 1, .Path = "x", .ThumbnailPath = "y",
                     .MimeType = "image/png", .SizeBytes = journal::kMaxScreenshotBytesPerUser,
                     .Created = global::Time::Now()};
  ASSERT_FALSE(store_.Insert(big));
  json r = Upload(ReadFile(fixtures_ / "narrow.png"));
  EXPECT_EQ(r["code"], 1009) << r.dump();
  EXPECT_EQ(r["data"], "Screenshot limit reached: delete some screenshots first");
}

INSTANTIATE_TEST_SUITE_P(Engines, ScreenshotsServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& i) { return i.param == db::Dialect::kPostgres ? "Postgres" : "SQLite"; });

}  // namespace
