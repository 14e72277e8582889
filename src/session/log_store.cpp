#include "session/log_store.hpp"

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/write_batch.h>

#include <cstdarg>
#include <filesystem>
#include <memory>
#include <shared_mutex>

#include "global/format.hpp"
#include "global/logging.hpp"
#include "session/internal/log.hpp"

namespace session {

namespace {

// Entry keys are "<sid>\0<key>"; the session's own expiry lives under the
// info key. Entry values are the expiry (8 bytes, big-endian Unix seconds)
// followed by the value's JSON.
constexpr std::string_view kInfoKey = "__session_info__";
constexpr char kSep = '\0';

std::string EntryKey(std::string_view sid, std::string_view key) {
  std::string out;
  out.reserve(sid.size() + 1 + key.size());
  out.append(sid);
  out += kSep;
  out.append(key);
  return out;
}

std::string Prefix(std::string_view sid) {
  std::string out(sid);
  out += kSep;
  return out;
}

std::int64_t UnixSeconds(clk::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string EncodeEntry(std::int64_t expires, std::string_view json_text) {
  std::string out(8, '\0');
  auto u = static_cast<std::uint64_t>(expires);
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(u & 0xFF);
    u >>= 8;
  }
  out.append(json_text);
  return out;
}

bool DecodeEntry(std::string_view raw, std::int64_t& expires, std::string_view& json_text) {
  if (raw.size() < 8) return false;
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = u << 8 | static_cast<unsigned char>(raw[static_cast<std::size_t>(i)]);
  expires = static_cast<std::int64_t>(u);
  json_text = raw.substr(8);
  return true;
}

global::Error StatusError(const leveldb::Status& s) { return global::Error::New(s.ToString()); }

// LevelDB's own log lines are informational; at warning level they are dropped.
class QuietLevelDBLogger : public leveldb::Logger {
 public:
  void Logv(const char*, std::va_list) override {}
};

class LogStore final : public Store {
 public:
  LogStore(std::unique_ptr<leveldb::DB> db, std::unique_ptr<leveldb::Logger> info_log, const clk::Clock& clock)
      : info_log_(std::move(info_log)), db_(std::move(db)), clock_(clock) {}

  ~LogStore() override { Close(); }

  void SetLogger(StoreLog log) override {
    std::unique_lock lock(log_mu_);
    log_ = std::move(log);
  }

  clk::TimePoint Acquire(std::string_view sid, clk::Duration lifetime) override {
    std::unique_lock lock(mu_);
    if (!db_) return {};
    std::string raw;
    auto s = db_->Get(leveldb::ReadOptions(), EntryKey(sid, kInfoKey), &raw);
    std::int64_t expires = 0;
    std::string_view body;
    if (s.ok() && DecodeEntry(raw, expires, body)) return clk::FromUnix(expires);
    if (!s.ok() && !s.IsNotFound()) Log(StatusError(s));
    s = db_->Put(leveldb::WriteOptions(), EntryKey(sid, kInfoKey),
                 EncodeEntry(UnixSeconds(clock_.Now() + lifetime), ""));
    if (!s.ok()) Log(StatusError(s));
    return {};
  }

  std::optional<clk::TimePoint> Expiry(std::string_view sid) override {
    std::shared_lock lock(mu_);
    if (!db_) return std::nullopt;
    std::string raw;
    auto s = db_->Get(leveldb::ReadOptions(), EntryKey(sid, kInfoKey), &raw);
    if (!s.ok()) {
      if (!s.IsNotFound()) Log(StatusError(s));
      return std::nullopt;
    }
    std::int64_t expires = 0;
    std::string_view body;
    if (!DecodeEntry(raw, expires, body)) return std::nullopt;
    return clk::FromUnix(expires);
  }

  global::Error OnUpdateExpiration(std::string_view sid, clk::Duration lifetime) override {
    std::unique_lock lock(mu_);
    if (!db_) return Closed();
    std::int64_t expires = UnixSeconds(clock_.Now() + lifetime);
    leveldb::WriteBatch batch;
    auto err = ForEach(sid, [&](std::string_view key, std::string_view raw) {
      std::int64_t old = 0;
      std::string_view body;
      if (DecodeEntry(raw, old, body)) batch.Put(EntryKey(sid, key), EncodeEntry(expires, body));
    });
    if (!err) err = Write(batch);
    Log(err);
    return err;
  }

  global::Error Set(std::string_view sid, std::string_view key, const json::Value& value, clk::Duration ttl,
                    bool /*immutable*/) override {
    std::string text = json::Dump(value);
    std::unique_lock lock(mu_);
    if (!db_) return Closed();
    auto s = db_->Put(leveldb::WriteOptions(), EntryKey(sid, key), EncodeEntry(UnixSeconds(clock_.Now() + ttl), text));
    if (!s.ok()) {
      auto err = StatusError(s);
      Log(err);
      return err;
    }
    return {};
  }

  global::Error Decode(std::string_view sid, std::string_view key, json::Value& out) override {
    std::shared_lock lock(mu_);
    if (!db_) return Closed();
    std::string raw;
    auto s = db_->Get(leveldb::ReadOptions(), EntryKey(sid, key), &raw);
    if (s.IsNotFound()) return kNoRows;
    if (!s.ok()) {
      auto err = StatusError(s);
      Log(err);
      return err;
    }
    std::int64_t expires = 0;
    std::string_view body;
    if (!DecodeEntry(raw, expires, body)) return global::Error::New("leveldb: corrupt session entry");
    auto v = json::Parse(body);
    if (!v.ok()) return v.error();
    out = std::move(*v);
    return {};
  }

  global::Error Visit(std::string_view sid,
                      const std::function<void(std::string_view, const json::Value&)>& fn) override {
    std::vector<std::pair<std::string, json::Value>> found;
    {
      std::shared_lock lock(mu_);
      if (!db_) return Closed();
      auto err = ForEach(sid, [&](std::string_view key, std::string_view raw) {
        if (key == kInfoKey) return;
        std::int64_t expires = 0;
        std::string_view body;
        if (!DecodeEntry(raw, expires, body)) {
          Log(global::Error::New("leveldb: corrupt session entry"));
          return;
        }
        auto v = json::Parse(body);
        if (!v.ok()) {
          Log(v.error());
          return;
        }
        found.emplace_back(std::string(key), std::move(*v));
      });
      if (err) return err;
    }
    // The callback runs without the lock so that it may use the store.
    for (const auto& [k, v] : found) fn(k, v);
    return {};
  }

  std::int64_t Len(std::string_view sid) override {
    std::shared_lock lock(mu_);
    if (!db_) return 0;
    std::int64_t n = 0;
    auto err = ForEach(sid, [&](std::string_view key, std::string_view) {
      if (key != kInfoKey) ++n;
    });
    return err ? 0 : n;
  }

  bool Delete(std::string_view sid, std::string_view key) override {
    std::unique_lock lock(mu_);
    if (!db_) return false;
    std::string raw;
    auto s = db_->Get(leveldb::ReadOptions(), EntryKey(sid, key), &raw);
    if (s.IsNotFound()) return false;
    if (s.ok()) s = db_->Delete(leveldb::WriteOptions(), EntryKey(sid, key));
    if (!s.ok()) {
      Log(StatusError(s));
      return false;
    }
    return true;
  }

  global::Error Clear(std::string_view sid) override {
    std::unique_lock lock(mu_);
    if (!db_) return Closed();
    leveldb::WriteBatch batch;
    auto err = ForEach(sid, [&](std::string_view key, std::string_view) {
      if (key != kInfoKey) batch.Delete(EntryKey(sid, key));
    });
    if (!err) err = Write(batch);
    Log(err);
    return err;
  }

  global::Error Release(std::string_view sid) override {
    std::unique_lock lock(mu_);
    if (!db_) return Closed();
    auto err = ReleaseLocked(sid);
    Log(err);
    return err;
  }

  global::Result<std::int64_t> ReleaseExpired(clk::TimePoint now) override {
    std::unique_lock lock(mu_);
    if (!db_) return Closed();
    std::vector<std::string> expired;
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      std::string_view k(it->key().data(), it->key().size());
      auto sep = k.find(kSep);
      if (sep == std::string_view::npos || k.substr(sep + 1) != kInfoKey) continue;
      std::int64_t expires = 0;
      std::string_view body;
      if (DecodeEntry(std::string_view(it->value().data(), it->value().size()), expires, body) &&
          expires <= UnixSeconds(now))
        expired.emplace_back(k.substr(0, sep));
    }
    if (!it->status().ok()) return StatusError(it->status());
    it.reset();
    for (const auto& sid : expired) {
      if (auto err = ReleaseLocked(sid)) {
        Log(err);
        return err;
      }
    }
    return static_cast<std::int64_t>(expired.size());
  }

  global::Error Close() override {
    std::unique_lock lock(mu_);
    db_.reset();
    return {};
  }

 private:
  static global::Error Closed() { return global::Error::Wrap(kStoreClosed, "leveldb"); }

  void Log(const global::Error& err) const {
    if (!err) return;
    std::shared_lock lock(log_mu_);
    log_.Error(err);
  }

  global::Error Write(leveldb::WriteBatch& batch) {
    auto s = db_->Write(leveldb::WriteOptions(), &batch);
    return s.ok() ? global::Error{} : StatusError(s);
  }

  // Calls fn(key, raw entry) for every entry of the session; mu_ held.
  global::Error ForEach(std::string_view sid, const std::function<void(std::string_view, std::string_view)>& fn) {
    std::string prefix = Prefix(sid);
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
    for (it->Seek(prefix); it->Valid(); it->Next()) {
      std::string_view k(it->key().data(), it->key().size());
      if (k.substr(0, prefix.size()) != prefix) break;
      fn(k.substr(prefix.size()), std::string_view(it->value().data(), it->value().size()));
    }
    return it->status().ok() ? global::Error{} : StatusError(it->status());
  }

  global::Error ReleaseLocked(std::string_view sid) {
    leveldb::WriteBatch batch;
    auto err = ForEach(sid, [&](std::string_view key, std::string_view) { batch.Delete(EntryKey(sid, key)); });
    if (err) return err;
    return Write(batch);
  }

  mutable std::shared_mutex mu_;
  std::unique_ptr<leveldb::Logger> info_log_;  // declared first: outlives db_
  std::unique_ptr<leveldb::DB> db_;
  const clk::Clock& clock_;
  mutable std::shared_mutex log_mu_;
  StoreLog log_;
};

}  // namespace

global::Result<StorePtr> OpenLogStoreDB(std::string directory_path, const clk::Clock& clock) {
  if (directory_path.empty()) return global::Error::New("directoryPath is empty");
  if (directory_path.back() != '/') directory_path += '/';
  std::error_code ec;
  bool created = std::filesystem::create_directories(directory_path, ec);
  if (ec) return global::Errorf("mkdir %s: %s", directory_path, ec.message());
  if (created) std::filesystem::permissions(directory_path, std::filesystem::perms(0755), ec);

  auto info_log = std::make_unique<QuietLevelDBLogger>();
  leveldb::Options options;
  options.create_if_missing = true;
  options.info_log = info_log.get();
  leveldb::DB* raw = nullptr;
  auto s = leveldb::DB::Open(options, directory_path, &raw);
  if (!s.ok()) {
    auto err = StatusError(s);
    Log().Errorf("Failed to initialize LevelDB session database: %v", err);
    return err;
  }
  return StorePtr(std::make_shared<LogStore>(std::unique_ptr<leveldb::DB>(raw), std::move(info_log), clock));
}

}  // namespace session
