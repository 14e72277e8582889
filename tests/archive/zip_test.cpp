#include "archive/zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "files/files.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"

namespace archive {

using global::Error;

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

struct Entry {
  std::string name;
  std::string content;
  std::optional<mode_t> unix_mode;  // full st_mode with type bits
};

// Writes a zip with exactly these entries, names taken verbatim.
void MakeZip(const std::string& path, const std::vector<Entry>& entries) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(za, nullptr);
  for (const Entry& e : entries) {
    zip_int64_t idx;
    if (!e.name.empty() && e.name.back() == '/') {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    }
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(za);
    if (e.unix_mode) {
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(*e.unix_mode) << 16);
    }
  }
  ASSERT_EQ(zip_close(za), 0);
}

mode_t Perm(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_mask_ = ::umask(0);
    dest_ = tmp_ / "dest";
  }
  void TearDown() override { ::umask(old_mask_); }

  TempDir tmp_;
  std::string dest_;
  mode_t old_mask_ = 0;
};

// Each archive holds "before.txt", the case's entry, then "after.txt".
struct SafetyCase {
  const char* label;
  Entry entry;
  const char* unzip_error;    // "" when the entry is skipped without error; %D = dest's parent
  const char* extract_error;  // same for ExtractZipFile
};

const SafetyCase kSafetyCases[] = {
    {"parent step", {"../x", "evil", std::nullopt}, "illegal file path: %D/x", "illegal file path: ../x"},
    {"absolute", {"/abs", "evil", std::nullopt}, "illegal file path: /abs", "illegal file path: /abs"},
    {"climbs out of a subdirectory", {"a/../../x", "evil", std::nullopt}, "illegal file path: %D/x",
     "illegal file path: a/../../x"},
    {"symlink entry", {"link", "../../outside", S_IFLNK | 0777}, "", ""},
    {"device entry", {"dev", "", S_IFCHR | 0666}, "", ""},
};

std::string Expand(std::string text, const std::string& parent) {
  auto pos = text.find("%D");
  if (pos != std::string::npos) text.replace(pos, 2, parent);
  return text;
}

TEST_F(ZipTest, HostileEntriesAreRefusedOrSkipped) {
  for (bool extract : {false, true}) {
    for (const SafetyCase& c : kSafetyCases) {
      SCOPED_TRACE(std::string(c.label) + (extract ? " (ExtractZipFile)" : " (UnzipArchive)"));
      TempDir tmp;
      const std::string zip = tmp / "a.zip";
      const std::string dest = tmp / "dest";
      MakeZip(zip, {{"before.txt", "1", std::nullopt}, c.entry, {"after.txt", "2", std::nullopt}});
      Error err = extract ? ExtractZipFile(zip, dest, false) : UnzipArchive(zip, dest);
      const std::string want = Expand(extract ? c.extract_error : c.unzip_error, tmp.Path());
      EXPECT_EQ(err.Text(), want);
      EXPECT_EQ(ReadFile(dest + "/before.txt"), "1");
      EXPECT_EQ(fs::exists(dest + "/after.txt"), want.empty());
      EXPECT_FALSE(fs::exists(tmp / "x"));
      EXPECT_FALSE(fs::exists(dest + "/abs"));
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest + "/link")));
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest + "/dev")));
    }
  }
}

TEST_F(ZipTest, LinksAlreadyInTheDestinationCannotRedirectEntries) {
  WriteFile(tmp_ / "outside/secret.txt", "secret");
  fs::create_directories(dest_);
  fs::create_directory_symlink(tmp_ / "outside", dest_ + "/out");
  fs::create_symlink(tmp_ / "outside/secret.txt", dest_ + "/f");
  for (const char* name : {"out/pwn.txt", "f", "out/secret.txt"}) {
    SCOPED_TRACE(name);
    const std::string zip = tmp_ / "a.zip";
    MakeZip(zip, {{name, "pwned", std::nullopt}});
    EXPECT_TRUE(UnzipArchive(zip, dest_));
    EXPECT_TRUE(ExtractZipFile(zip, dest_, false));
  }
  EXPECT_EQ(ReadFile(tmp_ / "outside/secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(tmp_ / "outside/pwn.txt"));
}

TEST_F(ZipTest, ClimbingBackIntoTheDestinationLandsUnderTheCleanedName) {
  const std::string zip = tmp_ / "a.zip";
  MakeZip(zip, {{"a/../b.txt", "B", std::nullopt}, {"./c/./d.txt", "D", std::nullopt}});
  ASSERT_FALSE(UnzipArchive(zip, dest_));
  EXPECT_EQ(ReadFile(dest_ + "/b.txt"), "B");
  EXPECT_EQ(ReadFile(dest_ + "/c/d.txt"), "D");
}

TEST_F(ZipTest, StoredModesAreMaskedTo0777) {
  const std::string zip = tmp_ / "a.zip";
  MakeZip(zip, {{"suid", "x", S_IFREG | 04755},
                {"sgid_sticky", "x", S_IFREG | 03777},
                {"plain", "x", S_IFREG | 0640},
                {"dos", "x", std::nullopt}});
  ASSERT_FALSE(UnzipArchive(zip, dest_));
  EXPECT_EQ(Perm(dest_ + "/suid"), 0755u);
  EXPECT_EQ(Perm(dest_ + "/sgid_sticky"), 0777u);
  EXPECT_EQ(Perm(dest_ + "/plain"), 0640u);
  EXPECT_EQ(Perm(dest_ + "/dos"), 0666u);
}

TEST_F(ZipTest, ZipDirectoryRoundTripsATree) {
  const std::string src = tmp_ / "src";
  WriteFile(src + "/a.txt", std::string(5000, 'a'));
  WriteFile(src + "/sub/b.bin", "bbb");
  WriteFile(src + "/sub/deeper/c", "");
  ::chmod((src + "/a.txt").c_str(), 0600);
  ::chmod((src + "/sub/b.bin").c_str(), 0751);
  ::chmod((src + "/sub").c_str(), 0750);
  const timespec when[2] = {{1700000000, 0}, {1700000000, 0}};  // an even second: zip times have 2 s steps
  ::utimensat(AT_FDCWD, (src + "/sub/b.bin").c_str(), when, 0);
  fs::create_symlink("/etc/passwd", src + "/leak");  // never archived
  const std::string zip = tmp_ / "out.zip";
  ASSERT_FALSE(ZipDirectory(src, zip));
  EXPECT_EQ(Perm(zip), 0666u);

  int code = 0;
  zip_t* za = zip_open(zip.c_str(), ZIP_RDONLY, &code);
  ASSERT_NE(za, nullptr);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    names.emplace_back(st.name);
    if (names.back().back() != '/') {
      EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    }
    if (names.back() == "sub/b.bin") {
      EXPECT_EQ(st.mtime, 1700000000);
    }
  }
  zip_discard(za);
  EXPECT_EQ(names, (std::vector<std::string>{"./", "a.txt", "sub/", "sub/b.bin", "sub/deeper/", "sub/deeper/c"}));

  ASSERT_FALSE(UnzipArchive(zip, dest_));
  EXPECT_EQ(ReadFile(dest_ + "/a.txt"), std::string(5000, 'a'));
  EXPECT_EQ(ReadFile(dest_ + "/sub/b.bin"), "bbb");
  EXPECT_TRUE(fs::exists(dest_ + "/sub/deeper/c"));
  EXPECT_EQ(Perm(dest_ + "/a.txt"), 0600u);
  EXPECT_EQ(Perm(dest_ + "/sub/b.bin"), 0751u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest_ + "/leak")));
  // Only what the tree held, and nothing for the "./" entry.
  std::size_t count = 0;
  for (auto it = fs::recursive_directory_iterator(dest_); it != fs::recursive_directory_iterator(); ++it) ++count;
  EXPECT_EQ(count, 5u);
}

TEST_F(ZipTest, ExtractStripsTheSharedTopDirectory) {
  const std::string zip = tmp_ / "a.zip";
  MakeZip(zip, {{"top/", "", std::nullopt},
                {"top/a.txt", "A", S_IFREG | 0600},
                {"root.txt", "R", std::nullopt},
                {"top/sub/b.txt", "B", std::nullopt}});
  ASSERT_FALSE(ExtractZipFile(zip, dest_, true));
  EXPECT_EQ(ReadFile(dest_ + "/a.txt"), "A");
  EXPECT_EQ(ReadFile(dest_ + "/sub/b.txt"), "B");
  EXPECT_FALSE(fs::exists(dest_ + "/root.txt"));
  EXPECT_FALSE(fs::exists(dest_ + "/top"));
  EXPECT_EQ(Perm(dest_ + "/a.txt"), 0666u);  // this flavour ignores stored modes
  EXPECT_EQ(Perm(dest_ + "/sub"), 0755u);
}

TEST_F(ZipTest, ExtractRefusesASecondTopDirectory) {
  const std::string zip = tmp_ / "a.zip";
  MakeZip(zip, {{"top/a.txt", "A", std::nullopt}, {"other/b.txt", "B", std::nullopt}});
  EXPECT_EQ(ExtractZipFile(zip, dest_, true).Text(), "inconsistent top directory in ZIP: expected top, got other");
  EXPECT_EQ(ReadFile(dest_ + "/a.txt"), "A");
}

TEST_F(ZipTest, LimitsBoundCountEntrySizeAndTotal) {
  struct Case {
    const char* label;
    ZipLimits limits;
    const char* want;
    bool first_written;
  } cases[] = {
      {"entries", {.max_entries = 2}, "zip archive has more than 2 entries", false},
      {"entry size", {.max_entry_bytes = 99}, "zip entry one is larger than 99 bytes", false},
      {"total", {.max_total_bytes = 150}, "zip archive expands to more than 150 bytes", true},
  };
  const std::string zip = tmp_ / "a.zip";
  MakeZip(zip, {{"one", std::string(100, '1'), std::nullopt},
                {"two", std::string(100, '2'), std::nullopt},
                {"three", "3", std::nullopt}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir out;
    EXPECT_EQ(UnzipArchive(zip, out / "d", c.limits).Text(), c.want);
    EXPECT_EQ(fs::exists(out / "d/one"), c.first_written);
    EXPECT_EQ(ExtractZipFile(zip, out / "e", false, c.limits).Text(),
              std::string(c.want).starts_with("zip archive has") ? c.want
                                                                  : std::string("failed to extract file ") +
                                                                        (c.first_written ? "two" : "one") + ": " + c.want);
  }
}

TEST_F(ZipTest, OpenFailuresCarryEachReadersPrefix) {
  WriteFile(tmp_ / "not.zip", "this is not an archive");
  EXPECT_TRUE(UnzipArchive(tmp_ / "not.zip", dest_).Text().starts_with("failed to open zip: "));
  EXPECT_TRUE(ExtractZipFile(tmp_ / "not.zip", dest_, false).Text().starts_with("failed to open ZIP file: "));
  auto r = ReadFileFromZip(tmp_ / "missing.zip", "a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "open zip: open " + (tmp_ / "missing.zip") + ": no such file or directory");
}

TEST_F(ZipTest, ReadFileFromZipFindsExactNamesOnly) {
  const std::string zip = tmp_ / "a.zip";
  MakeZip(zip, {{"dir/a.txt", "first", std::nullopt}, {"b.txt", "bee", std::nullopt}});
  auto r = ReadFileFromZip(zip, "dir/a.txt");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)->Size(), 5u);
  auto body = (*r)->ReadAll();
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "first");
  (*r)->Close();
  (*r)->Close();

  auto missing = ReadFileFromZip(zip, "DIR/A.TXT");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "file \"DIR/A.TXT\" not found in archive");

  auto capped = ReadFileFromZip(zip, "b.txt");
  ASSERT_TRUE(capped.ok());
  EXPECT_FALSE((*capped)->ReadAll(2).ok());
}

// ---- download ----

class TmpDirEnv {
 public:
  explicit TmpDirEnv(const std::string& dir) {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpDirEnv() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(ZipTest, DownloadExtractsAndRemovesTheTemporaryFile) {
  const std::string zip = tmp_ / "served.zip";
  MakeZip(zip, {{"repo-main/", "", std::nullopt}, {"repo-main/plugin.json", "{}", std::nullopt}});
  const std::string bytes = ReadFile(zip);
  testsupport::LoopbackHTTPServer server([&](const testsupport::Request& req) {
    if (req.target == "/missing") return testsupport::Reply{.status = 404, .reason = "Not Found", .body = "nope"};
    return testsupport::Reply{.body = bytes};
  });
  fs::create_directories(tmp_ / "scratch");
  TmpDirEnv env(tmp_ / "scratch");

  ASSERT_FALSE(DownloadZipAndExtract(server.URL() + "/repo.zip", dest_, true));
  EXPECT_EQ(ReadFile(dest_ + "/plugin.json"), "{}");
  EXPECT_TRUE(fs::is_empty(tmp_ / "scratch"));

  EXPECT_EQ(DownloadZipAndExtract(server.URL() + "/missing", tmp_ / "other", true).Text(),
            "failed to download repository, status code: 404");
  EXPECT_TRUE(fs::is_empty(tmp_ / "scratch"));

  Error too_big = DownloadZipAndExtract(server.URL() + "/repo.zip", tmp_ / "third", true, {.max_bytes = 10});
  EXPECT_TRUE(too_big.Text().starts_with("failed to download repository: ")) << too_big.Text();
  EXPECT_TRUE(too_big.Is(httpclient::kErrResponseTooLarge));
  EXPECT_TRUE(fs::is_empty(tmp_ / "scratch"));
  EXPECT_FALSE(fs::exists(tmp_ / "third/plugin.json"));
}

// The in-memory writer: entries in order, Deflate, bytes kept exactly
// (binary and UTF-8 names included); a repeated name, a finished writer
// and an archive without entries.
TEST_F(ZipTest, ZipWriterBuildsAnArchiveInMemory) {
  const std::string binary("\x00\xff\x01PK\x03\x04", 8);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"01_a_b_c.html", "<h1>Gains</h1>"},
      {"03_Übersicht.html", std::string(100000, 'x')},
      {"bin", binary},
      {"empty", ""},
  };
  ZipWriter w;
  for (const auto& [name, bytes] : files) ASSERT_FALSE(w.Add(name, bytes)) << name;
  EXPECT_EQ(w.Add("bin", "again").Text(), "add bin to zip: File already exists");
  auto bytes = w.Finish();
  ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
  EXPECT_LT(bytes->size(), 5000u) << "the long file is compressed";
  const std::string path = tmp_ / "mem.zip";
  WriteFile(path, *bytes);
  auto names = ListZipEntries(path);
  ASSERT_TRUE(names.ok());
  ASSERT_EQ(names->size(), files.size());
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  ASSERT_NE(za, nullptr);
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ((*names)[i], files[i].first);
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(za, i, 0, &st), 0);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << files[i].first;
    auto r = ReadFileFromZip(path, files[i].first);
    ASSERT_TRUE(r.ok()) << files[i].first;
    auto got = (*r)->ReadAll();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, files[i].second) << files[i].first;
  }
  zip_close(za);
  EXPECT_EQ(w.Add("late", "x").Text(), "zip writer is finished");
  EXPECT_FALSE(w.Finish().ok());

  ZipWriter none;
  auto empty = none.Finish();
  ASSERT_TRUE(empty.ok());
  WriteFile(path, *empty);
  auto listed = ListZipEntries(path);
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace archive
