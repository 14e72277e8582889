#pragma once
// A SQLite database whose write lock another connection holds until the test
// lets it go. The handle it hands out does not wait for the lock
// (_busy_timeout=0), so each write made through it while the lock is held
// fails at once with "database is locked": start-up code that has to retry
// can be shown retrying, without waiting out a busy timeout.
//
//   testsupport::HeldWriteLock busy;
//   ASSERT_FALSE(busy.Open(dir / "busy.db"));
//   auto sched = scheduler::NewScheduler(busy.Impatient(), {}, {...});
//   ASSERT_FALSE(busy.Hold());
//   ...                // every write through Impatient() fails
//   busy.Release();    // from here on they land

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "db/db.hpp"
#include "db/store.hpp"
#include "global/error.hpp"

namespace testsupport {

class HeldWriteLock {
 public:
  HeldWriteLock() = default;
  HeldWriteLock(const HeldWriteLock&) = delete;
  HeldWriteLock& operator=(const HeldWriteLock&) = delete;
  ~HeldWriteLock() { Release(); }

  /// Opens both handles on `path`; nothing is locked yet (tables can be
  /// made through Impatient()).
  global::Error Open(const std::filesystem::path& path) {
    auto impatient = db::Open({.dialect = db::Dialect::kSQLite,
                               .dsn = path.string() + "?_journal_mode=WAL&_busy_timeout=0&_txlock=immediate",
                               .max_open = 4,
                               .max_idle = 4});
    if (!impatient.ok()) return impatient.error();
    impatient_ = *impatient;
    auto other = db::Open({.dialect = db::Dialect::kSQLite, .dsn = path.string() + std::string(db::kSQLiteParams)});
    if (!other.ok()) return other.error();
    locker_ = *other;
    return {};
  }

  /// Returns once the other connection holds the write lock (in an open
  /// transaction). Once per object, after Open.
  global::Error Hold() {
    if (!locker_) return global::Error::New("HeldWriteLock: Hold before Open");
    std::promise<global::Error> locked;
    auto locked_future = locked.get_future();
    holder_ = std::thread([this, &locked] {
      bool told = false;
      auto err = locker_.Transaction([&](const db::DB&) {
        told = true;
        locked.set_value({});
        release_.get_future().wait();
        return global::Error{};
      });
      if (!told) locked.set_value(err ? err : global::Error::New("the write lock was not taken"));
    });
    return locked_future.get();
  }

  /// The handle whose writes fail while the lock is held.
  const db::DB& Impatient() const { return impatient_; }

  /// Lets the lock go (commits the holder's empty transaction); idempotent.
  void Release() {
    if (!holder_.joinable()) return;
    release_.set_value();
    holder_.join();
  }

 private:
  db::DB impatient_, locker_;
  std::promise<void> release_;
  std::thread holder_;
};

}  // namespace testsupport
