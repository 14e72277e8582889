#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "db/storage_full.hpp"
#include "db/internal/conn.hpp"
#include "global/format.hpp"

namespace db::internal {
namespace {

// Type OIDs of the built-in types whose text form we turn into numbers.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;

std::string Trimmed(const char* msg) {
  std::string s = msg == nullptr ? "" : msg;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string FloatText(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

class PgConn final : public Conn {
 public:
  explicit PgConn(PGconn* c) : conn_(c), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~PgConn() override {
    PQfinish(conn_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  void Wake() override {
    if (wake_fd_ < 0) return;
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  global::Result<std::int64_t> Run(std::string_view sql, const Args& args, const AbortFn& abort,
                                   RowSink* sink) override {
    if (abort && abort()) return Interrupted();
    std::vector<std::string> texts(args.size());
    std::vector<const char*> values(args.size(), nullptr);
    std::vector<int> lengths(args.size(), 0);
    std::vector<int> formats(args.size(), 0);
    for (std::size_t i = 0; i < args.size(); ++i) {
      const Value& v = args[i];
      switch (v.type()) {
        case Value::Type::kNull: continue;
        case Value::Type::kBool: texts[i] = v.Bool() ? "true" : "false"; break;
        case Value::Type::kInt:
          if (v.OutOfRange()) {
            return global::Errorf("sql: argument %d: unsigned value out of the integer range", int(i + 1));
          }
          texts[i] = std::to_string(v.Int());
          break;
        case Value::Type::kFloat: texts[i] = FloatText(v.Float()); break;
        case Value::Type::kText: texts[i] = v.Text(); break;
        case Value::Type::kBlob:
          texts[i] = v.Text();
          formats[i] = 1;
          break;
        case Value::Type::kList: return global::Errorf("sql: argument %d: unexpanded list", int(i + 1));
      }
      values[i] = texts[i].data();
      lengths[i] = static_cast<int>(texts[i].size());
    }
    std::string text(sql);
    if (PQsendQueryParams(conn_, text.c_str(), static_cast<int>(args.size()), nullptr, values.data(),
                          lengths.data(), formats.data(), 0) == 0) {
      return global::Error::New(Trimmed(PQerrorMessage(conn_)));
    }
    // A streaming sink gets each row as it arrives, so a statement it ends
    // early is never read in full.
    const bool streaming = sink != nullptr && sink->Streams();
    if (streaming && PQsetSingleRowMode(conn_) == 0) {
      return global::Errorf("postgres: cannot read rows one at a time");
    }
    if (auto err = AwaitResult(abort)) return err;

    // Read every result; the last one with a status decides.
    std::int64_t affected = 0;
    global::Error failure;
    global::Error refused;  // the sink's
    bool named = false;     // Begin was called for the rows arriving one at a time
    for (;;) {
      if (streaming) {
        if (auto err = AwaitResult(abort)) {
          broken_ = true;  // results may still be on their way
          return err;
        }
      }
      PGresult* res = PQgetResult(conn_);
      if (res == nullptr) break;
      std::unique_ptr<PGresult, void (*)(PGresult*)> owned(res, &PQclear);  // also when a sink throws
      ExecStatusType st = PQresultStatus(res);
      if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
        if (!failure) Collect(res, affected, sink, refused, named);
        named = st == PGRES_SINGLE_TUPLE;
        if (refused.Is(kEnoughRows)) {
          // The rest is not read: a statement that never ends would be
          // drained for as long as its cancel takes to land, and for ever
          // when the cancel request is lost. The connection is given up
          // instead (the server ends the statement and the session when
          // it closes); a cancel that lands late then meets no later
          // statement either.
          SendCancel();
          broken_ = true;
          cancel_sent_ = false;
          return affected;
        }
      } else if (!failure) {
        const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
        const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
        std::string msg = Trimmed(PQresultErrorMessage(res));
        ServerMessage server{primary != nullptr ? primary : msg};
        if (state != nullptr && std::strcmp(state, "23505") == 0) {
          failure = global::Error::WithPayload(msg, std::move(server), kUniqueViolation);
        } else if (state != nullptr && std::strcmp(state, "53100") == 0) {  // disk_full
          failure = global::Error::WithPayload(msg, std::move(server), kStorageFull);
        } else if (state != nullptr && std::strcmp(state, "57014") == 0 && cancel_sent_) {
          global::Error interrupted = Interrupted();
          failure = global::Error::WithPayload(interrupted.Text(), std::move(server), interrupted);
        } else {
          failure = global::Error::WithPayload(msg.empty() ? "postgres: statement failed" : msg, std::move(server));
        }
      }
    }
    cancel_sent_ = false;
    if (failure) return failure;
    if (refused) return refused;
    return affected;
  }

  bool Healthy() const override { return !broken_ && PQstatus(conn_) == CONNECTION_OK; }

 private:
  void SendCancel() {
    if (PGcancel* c = PQgetCancel(conn_)) {
      char err[256];
      PQcancel(c, err, sizeof err);
      PQfreeCancel(c);
    }
  }

  // Waits until the whole result is there, sending a cancel request once
  // `abort` says so (the server then ends the statement with 57014). A
  // cancel that reaches the server before it has begun the statement is
  // ignored there, so one is sent again each second while the statement
  // still runs. Wake ends a poll early so that the abort is seen at once.
  global::Error AwaitResult(const AbortFn& abort) {
    std::chrono::steady_clock::time_point cancelled_at{};
    for (;;) {
      if (PQconsumeInput(conn_) == 0) return global::Error::New(Trimmed(PQerrorMessage(conn_)));
      if (PQisBusy(conn_) == 0) return {};
      const auto now = std::chrono::steady_clock::now();
      if (abort && (!cancel_sent_ ? abort() : now - cancelled_at >= kCancelAgainAfter)) {
        SendCancel();
        cancel_sent_ = true;
        cancelled_at = now;
      }
      pollfd pfd[2] = {{PQsocket(conn_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int rc = ::poll(pfd, wake_fd_ >= 0 ? 2 : 1, abort ? 50 : 1000);
      if (rc < 0 && errno != EINTR) return global::Errorf("postgres: poll: %s", std::strerror(errno));
      if (rc > 0 && wake_fd_ >= 0 && (pfd[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);  // a stale wake is read and ignored
      }
    }
  }

  // `named`: the result continues rows that came one at a time, whose
  // names the sink has already been given.
  void Collect(PGresult* res, std::int64_t& affected, RowSink* sink, global::Error& refused, bool named) {
    // A SELECT reports the rows it read; only changed rows count here.
    const char* status = PQcmdStatus(res);
    const char* count = PQcmdTuples(res);
    bool select = status != nullptr && std::strncmp(status, "SELECT", 6) == 0;
    if (!select && count != nullptr && *count != '\0') affected = std::strtoll(count, nullptr, 10);
    int nf = PQnfields(res);
    if (nf == 0 || sink == nullptr || refused) return;
    cells_.resize(nf);
    bytes_.resize(nf);
    if (sink->WantsNames() && !named) {
      names_.resize(nf);
      for (int c = 0; c < nf; ++c) names_[c] = PQfname(res, c);
      sink->Begin(names_);
    }
    int nr = PQntuples(res);
    for (int r = 0; r < nr; ++r) {
      for (int c = 0; c < nf; ++c) cells_[c] = ReadCell(res, r, c, bytes_[c]);
      if ((refused = sink->Row(cells_))) return;
    }
  }

  // The text form of a built-in number or boolean becomes that value; bytea
  // is unescaped into `bytes`, which the cell then points at.
  static Cell ReadCell(PGresult* res, int r, int c, std::string& bytes) {
    Cell out;
    if (PQgetisnull(res, r, c)) return out;
    const char* p = PQgetvalue(res, r, c);
    int len = PQgetlength(res, r, c);
    switch (PQftype(res, c)) {
      case kBoolOid:
        out.type = Value::Type::kBool;
        out.i = p[0] == 't' ? 1 : 0;
        break;
      case kInt2Oid:
      case kInt4Oid:
      case kInt8Oid:
      case kOidOid:
        out.type = Value::Type::kInt;
        std::from_chars(p, p + len, out.i);
        break;
      case kFloat4Oid:
      case kFloat8Oid: {
        out.type = Value::Type::kFloat;
        std::string_view s(p, len);
        if (s == "NaN" || s == "Infinity" || s == "-Infinity") {
          out.f = std::strtod(std::string(s).c_str(), nullptr);
        } else {
          std::from_chars(p, p + len, out.f);
        }
        break;
      }
      case kByteaOid: {
        std::size_t n = 0;
        unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(p), &n);
        bytes.assign(reinterpret_cast<char*>(raw), n);
        PQfreemem(raw);
        out.type = Value::Type::kBlob;
        out.s = bytes;
        break;
      }
      default:
        out.type = Value::Type::kText;
        out.s = std::string_view(p, len);
    }
    return out;
  }

  PGconn* conn_;
  int wake_fd_;  // an eventfd that Wake writes; -1 when none could be made
  bool cancel_sent_ = false;
  static constexpr auto kCancelAgainAfter = std::chrono::seconds(1);
  bool broken_ = false;  // a statement was cut short: the connection is not reused
  // Reused from statement to statement for the rows handed to a sink.
  std::vector<const char*> names_;
  std::vector<Cell> cells_;
  std::vector<std::string> bytes_;  // unescaped bytea cells of the current row
};

}  // namespace

std::string LibpqConninfo(std::string_view dsn) {
  // In the query of a URL a "+" stands for a space (form encoding, as the
  // search-path option is written: options=-c+search_path%3Dchat); libpq
  // takes it literally, so spell it the way libpq decodes.
  bool url = dsn.starts_with("postgres://") || dsn.starts_with("postgresql://");
  auto q = dsn.find('?');
  if (!url || q == std::string_view::npos) return std::string(dsn);
  std::string out(dsn.substr(0, q + 1));
  for (char ch : dsn.substr(q + 1)) {
    if (ch == '+') out += "%20";
    else out += ch;
  }
  return out;
}

global::Result<std::unique_ptr<Conn>> OpenPostgres(const std::string& dsn) {
  std::string conninfo = LibpqConninfo(dsn);
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (c == nullptr) return global::Errorf("postgres: out of memory");
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = Trimmed(PQerrorMessage(c));
    PQfinish(c);
    return global::Errorf("failed to connect to postgres: %s", msg);
  }
  // Notices ("relation already exists, skipping") are not errors; keep them
  // off stderr.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  if (PQsetnonblocking(c, 0) != 0) {
    PQfinish(c);
    return global::Errorf("postgres: cannot set blocking mode");
  }
  return std::unique_ptr<Conn>(std::make_unique<PgConn>(c));
}

}  // namespace db::internal
