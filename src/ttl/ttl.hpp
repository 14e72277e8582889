#pragma once
// Expiring downloads: a file produced for a user (an export, an archive)
// is registered under a random download ID and served without sign-in at
// GET /pubrest/dl/{downloadId} until its time-to-live ends. A sweep every
// 60 seconds then deletes the registration and, unless it asks to keep it,
// the file (or directory).
//
//   auto id = ttl::AddExpiringFile("report.csv", path, std::chrono::minutes(30));
//   link = "/pubrest/dl/" + *id;

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/slot.hpp"
#include "global/time.hpp"
#include "web/app.hpp"
#include "web/ctx.hpp"

namespace ttl {

/// One registered download, table `ttl_downloads` of the main database.
struct TtlDownload {
  std::uint64_t ID = 0;
  std::string DownloadID;  // the ID in the link
  std::string Name;        // file name offered to the browser
  std::string Path;        // file or directory on the server
  bool KeepFile = false;   // expiry removes only the row
  global::Time TTL;        // the moment the link stops working
  global::Time CreatedAt;

  static void Describe(rec::Record<TtlDownload>& r);
};

/// Length of a download ID: letters and digits from a CSPRNG.
inline constexpr int kDownloadIDLength = 32;

/// The registry over one database and clock. Thread-safe: registrations,
/// downloads and sweeps may run at the same time.
class Downloads {
 public:
  /// `h` null: the main database at each use (a restore may replace it).
  explicit Downloads(db::DB h = {}, const clk::Clock& clock = clk::Default());

  /// Ensures the table, registers GET "/dl/{downloadId}" on `group`, runs one
  /// sweep and schedules a sweep every 60 seconds on `executor`, which must
  /// outlive this object's use. Fails (before the sweeps) when the route does
  /// not mount.
  global::Error RegisterRoutes(web::RouteGroup& group, concurrency::Executor& executor);

  /// Registers `path` under a new download ID valid for `ttl` from now.
  /// Errors: "failed to generate download ID: %v", or the database's.
  global::Result<std::string> AddExpiringFile(std::string_view name, std::string_view path,
                                              std::chrono::nanoseconds ttl, bool keep_file = false) const;

  /// One sweep: every registration whose time-to-live has passed loses its
  /// file (unless kept) and its row. Errors are ignored; a failing query
  /// ends the sweep.
  void Cleanup() const;

  /// The download handler: the file as an attachment, or 404 for an
  /// unknown, malformed or expired ID and for a file that cannot be opened.
  void Serve(web::Ctx& c);

 private:
  db::DB Handle() const;
  global::Time Now() const;

  db::DB h_;
  const clk::Clock& clock_;
};

/// The server's registry on the main database and the program clock.
Downloads& Default();
/// Installs a fresh registry for the owner's lifetime; its sweep must be
/// stopped (the executor stopped) before the owner ends.
global::Installed<Downloads> InstallDefault();

/// Default().RegisterRoutes. Call once at start.
global::Error RegisterRoutes(web::RouteGroup& group, concurrency::Executor& executor);

/// Default().AddExpiringFile.
global::Result<std::string> AddExpiringFile(std::string_view name, std::string_view path,
                                            std::chrono::nanoseconds ttl, bool keep_file = false);

}  // namespace ttl
