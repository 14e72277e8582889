#include "ttl/ttl.hpp"

#include <filesystem>

#include "codec/disposition.hpp"
#include "db/store.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/random.hpp"
#include "web/routes.hpp"

namespace ttl {
namespace {

constexpr auto kSweepInterval = std::chrono::seconds(60);

bool ValidDownloadID(std::string_view id) {
  if (id.size() != static_cast<std::size_t>(kDownloadIDLength)) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

void TtlDownload::Describe(rec::Record<TtlDownload>& r) {
  r.Name("ttl.TtlDownload").Table("ttl_downloads");
  r.Field("ID", &TtlDownload::ID).Json("id").Column("id").PrimaryKey().AutoIncrement();
  r.Field("DownloadID", &TtlDownload::DownloadID).Json("downloadId").Column("download_id").UniqueIndex();
  r.Field("Name", &TtlDownload::Name).Json("name").Column("name");
  r.Field("Path", &TtlDownload::Path).Json("path").Column("path");
  r.Field("KeepFile", &TtlDownload::KeepFile).Json("keepFile").Column("keep_file");
  r.Field("TTL", &TtlDownload::TTL).Json("ttl").Column("ttl").Index();
  r.Field("CreatedAt", &TtlDownload::CreatedAt).Json("createdAt").Column("created_at");
}

Downloads::Downloads(db::DB h, const clk::Clock& clock) : h_(std::move(h)), clock_(clock) {}

db::DB Downloads::Handle() const { return h_ ? h_ : db::MainDB(); }

global::Time Downloads::Now() const { return global::Time::FromSys(clock_.Now()); }

global::Error Downloads::RegisterRoutes(web::RouteGroup& group, concurrency::Executor& executor) {
  db::DB h = Handle();
  db::EnsureTable<TtlDownload>(&h);
  static constexpr web::Route<Downloads> kRoutes[] = {
      {"GET", "/dl/{downloadId}", &Downloads::Serve},
  };
  if (auto err = web::Mount(group, *this, kRoutes)) return err;
  Cleanup();
  executor.Every(kSweepInterval, [this] { Cleanup(); });
  return {};
}

global::Result<std::string> Downloads::AddExpiringFile(std::string_view name, std::string_view path,
                                                       std::chrono::nanoseconds ttl, bool keep_file) const {
  auto id = global::GenerateRandomString(kDownloadIDLength);
  if (!id.ok()) return global::Errorf("failed to generate download ID: %v", id.error());
  const global::Time now = Now();
  TtlDownload row;
  row.DownloadID = *id;
  row.Name = std::string(name);
  row.Path = std::string(path);
  row.KeepFile = keep_file;
  row.TTL = now.Add(ttl);
  row.CreatedAt = now;
  if (auto err = Handle().Insert(row)) return err;
  return *id;
}

void Downloads::Cleanup() const {
  db::DB h = Handle();
  auto expired = h.Find<TtlDownload>("ttl < ?", {Now()});
  if (!expired.ok()) return;
  for (const auto& d : *expired) {
    // Paths are registered by the server itself; an empty one or the root
    // would only come from a bug, and must never be removed.
    if (!d.KeepFile && !d.Path.empty() && std::filesystem::path(d.Path) != "/") {
      std::error_code ec;
      std::filesystem::remove_all(d.Path, ec);
    }
    (void)h.Delete(d);
  }
}

void Downloads::Serve(web::Ctx& c) {
  const std::string id(c.Param("downloadId"));
  if (!ValidDownloadID(id)) {
    c.StopWithStatus(404);
    return;
  }
  auto d = Handle().First<TtlDownload>("download_id = ? AND ttl > ?", {id, Now()});
  if (!d.ok()) {
    c.StopWithStatus(404);
    return;
  }
  c.Set("Content-Disposition", codec::AttachmentDisposition(d->Name));
  if (auto err = c.SendFile(d->Path)) {
    // SendFile answered 404 for a missing file; anything else that kept the
    // file from opening gets the same answer.
    if (c.StatusCode() < 400) c.StopWithStatus(404);
    c.RemoveHeader("Content-Disposition");
  }
}

Downloads& Default() { return global::SlotOf<Downloads>().Get(); }

global::Installed<Downloads> InstallDefault() { return global::Install<Downloads>(); }

global::Error RegisterRoutes(web::RouteGroup& group, concurrency::Executor& executor) {
  return Default().RegisterRoutes(group, executor);
}

global::Result<std::string> AddExpiringFile(std::string_view name, std::string_view path,
                                            std::chrono::nanoseconds ttl, bool keep_file) {
  return Default().AddExpiringFile(name, path, ttl, keep_file);
}

}  // namespace ttl
