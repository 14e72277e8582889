// Connection handling: one event loop per I/O thread, each with its own
// acceptor on one listening socket (bound once, then duplicated, so a second
// process cannot bind the same port and take half of the connections). A session reads a request on its I/O thread, serves it as a
// task (there for a quick route, on the worker pool otherwise) and writes
// the answer back on the same thread.

#include "web/internal/server.hpp"

#include <poll.h>
#include <unistd.h>
#include <sys/resource.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "concurrency/cpus.hpp"
#include "concurrency/task.hpp"
#include "concurrency/worker_pool.hpp"
#include "context/context.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "web/internal/admission.hpp"
#include "web/internal/core.hpp"
#include "web/internal/exchange.hpp"
#include "web/internal/log.hpp"
#include "web/internal/range_file.hpp"
#include "web/internal/ws_stream.hpp"
#include "web/internal/pch.hpp"

namespace web::internal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
// What one read takes while waiting for a request's first byte.
constexpr std::size_t kFirstReadBytes = 4096;
// The accept loop's pause after a failure doubles from the first to the
// longest; a successful accept starts it over.
constexpr std::chrono::milliseconds kFirstAcceptPause{50};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};
// Waiting connections closed at once when the process is out of descriptors.
constexpr int kShedBatch = 256;
// A body declared this large or smaller is read with its header; a larger
// one, or one of unknown length, when the chain first asks for it.
constexpr std::size_t kEagerBodyBytes = 64 * 1024;
// A chunked body's hold of the body budget runs this far ahead of it.
constexpr std::size_t kBodyHoldStep = 64 * 1024;
// At most one warning of a kind per interval.
constexpr std::chrono::seconds kWarningInterval{1};

namespace {

// A live connection as the shutdown sees it; touched only on its I/O thread.
struct Tracked {
  std::function<void(bool force)> close;
  bool busy = false;
};

// Member order matters: suspended sessions are destroyed with `ioc` and
// unregister from `conns`, which must outlive it.
struct IoThread {
  std::size_t index = 0;  // its place in Impl::io, the home its connections are admitted with
  // By the number of their place under the caps.
  std::unordered_map<std::uint64_t, Tracked*> conns;
  net::io_context ioc{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
  std::thread thread;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  // The parent of the contexts of the requests this thread reads, itself a
  // child of the server's (Shutdown cancels that one, and with it these):
  // each request hangs its cancellation on its own thread's node, so the
  // threads never contend for the registration on one shared node.
  context::Context requests;
};

// An exchange is larger than the blocks the C library's allocator keeps per
// thread, so making one and letting it go went into the allocator's shared
// bins on every request. Instead the memory of an exchange that ended goes
// to a short list of the thread that let it go (an I/O thread, mostly), and
// the next exchange made there takes it. Only the memory is kept: an
// exchange is still destroyed when its last owner lets it go. Plain
// thread-locals, so that memory given back while the thread's other
// thread-locals are destroyed finds the list in place; SpareBlocks frees it
// at the thread's end.
constexpr std::size_t kSpareBlocks = 4;

struct SpareBlock {
  SpareBlock* next;
  std::size_t bytes;
};
thread_local SpareBlock* tl_spare_blocks = nullptr;
thread_local std::size_t tl_spare_count = 0;
thread_local bool tl_spare_closed = false;

struct SpareBlocks {
  ~SpareBlocks() {
    tl_spare_closed = true;
    while (tl_spare_blocks != nullptr) {
      SpareBlock* b = std::exchange(tl_spare_blocks, tl_spare_blocks->next);
      ::operator delete(b);
    }
    tl_spare_count = 0;
  }
};
thread_local SpareBlocks tl_spare_owner;

template <class T>
struct SpareAllocator {
  static_assert(sizeof(T) >= sizeof(SpareBlock) && alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  using value_type = T;
  SpareAllocator() = default;
  template <class U>
  SpareAllocator(const SpareAllocator<U>&) {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (SpareBlock* b = tl_spare_blocks; b != nullptr && b->bytes == bytes) {
      tl_spare_blocks = b->next;
      --tl_spare_count;
      b->~SpareBlock();
      return static_cast<T*>(static_cast<void*>(b));
    }
    return static_cast<T*>(::operator new(bytes));
  }

  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    (void)&tl_spare_owner;  // makes sure the list is freed at the thread's end
    if (tl_spare_closed || tl_spare_count >= kSpareBlocks) {
      ::operator delete(p);
      return;
    }
    tl_spare_blocks = ::new (static_cast<void*>(p)) SpareBlock{tl_spare_blocks, bytes};
    ++tl_spare_count;
  }

  template <class U>
  bool operator==(const SpareAllocator<U>&) const {
    return true;
  }
};

void LogTaskFailure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    Log().Errorf("connection task failed: %s", x.what());
  } catch (...) {
    Log().Errorf("connection task failed");
  }
}

std::string AddressText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

// Watches the connection's read side while its request is on the pool: a
// client that closes or resets the connection ends the request's context.
// Only the I/O thread touches `watching` and `ex->disconnected`. Data from
// the client (a pipelined request) ends the watch: the next request is read
// once this answer is out, and a close behind that data is seen then.
void WatchDisconnect(tcp::socket& sock, const std::shared_ptr<Exchange>& ex, const std::shared_ptr<bool>& watching) {
  sock.async_wait(tcp::socket::wait_read, [&sock, ex, watching](beast::error_code ec) {
    if (ec || !*watching) return;
    // POLLRDHUP reports the peer's close even when unread bytes (a TLS
    // close_notify) are still in front of it.
    pollfd p{sock.native_handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return;
    ex->disconnected = true;
    Log().Debugf("client %s went away while its request was served", ex->remote_addr);
    ex->cancel();
  });
}

// The refusal a request's body framing earns, if any. A body whose end two
// readers could place differently (a front proxy and this server) would let
// the bytes after it pass as a request nobody checked, so the connection
// ends with the answer.
std::optional<http::status> FramingRefusal(const http::request_header<>& head) {
  if (head.find(http::field::transfer_encoding) == head.end()) return std::nullopt;
  // Every field in the order received (equal_range would also walk the
  // fields that came between them).
  std::vector<std::string_view> codings;
  for (const auto& f : head) {
    if (f.name() == http::field::transfer_encoding) codings.push_back(f.value());
  }
  switch (JudgeFraming(codings, head.count(http::field::content_length) > 0, head.version())) {
    case Framing::kFine:
      return std::nullopt;
    case Framing::kMalformed:
      return http::status::bad_request;
    case Framing::kUnknownCoding:
      return http::status::not_implemented;
  }
  return http::status::bad_request;
}

// The soft limit of open descriptors; 0 when unlimited or unknown.
std::uint64_t SoftDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  return lim.rlim_cur;
}

// " (N more since the last report)" when warnings were held back.
std::string HeldBack(std::uint64_t n) {
  return n == 0 ? std::string() : global::Sprintf(" (%d more since the last report)", n);
}

bool OutOfDescriptors(const beast::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system;
}

bool ExpectedCloseError(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::operation_aborted ||
         ec == beast::error::timeout || ec == net::error::connection_reset || ec == net::error::broken_pipe ||
         ec == net::error::bad_descriptor || ec == ssl::error::stream_truncated;
}

}  // namespace

struct Server::Impl {
  explicit Impl(AppCore& c)
      : core(c),
        limits(ConnectionCapWithin(c.Options().max_connections, SoftDescriptorLimit()),
               c.Options().max_connections_per_address, c.Options().eviction_grace),
        bodies(c.Options().max_body_bytes_in_flight) {
    std::tie(requests, cancel_requests) = context::WithCancel(context::Background());
  }

  AppCore& core;
  ConnectionLimits limits;
  // Given up to take a waiting connection off the queue when the process is
  // out of descriptors.
  DescriptorReserve reserve;
  // The memory request bodies hold at once, from the start of their read
  // until their answer is out.
  BodyBudget bodies;
  LogThrottle accept_warnings{kWarningInterval};
  LogThrottle refusal_warnings{kWarningInterval};
  LogThrottle budget_warnings{kWarningInterval};
  LogThrottle hold_warnings{kWarningInterval};
  LogThrottle eviction_warnings{kWarningInterval};
  // The parent of every request's context; Shutdown cancels it.
  context::Context requests;
  context::CancelFn cancel_requests;
  std::vector<std::unique_ptr<IoThread>> io;
  std::unique_ptr<concurrency::WorkerPool> pool;
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable cv;
  int active = 0;     // open connections
  bool done = false;  // shutdown finished
  bool shutdown_started = false;

  // Registers a connection for its lifetime, under the number of its place.
  struct ConnGuard {
    ConnGuard(Impl& s, IoThread& t, std::uint64_t id) : s(s), t(t), id(id) {
      t.conns.emplace(id, &tracked);
      std::lock_guard lk(s.mu);
      ++s.active;
    }
    ~ConnGuard() {
      t.conns.erase(id);
      std::lock_guard lk(s.mu);
      if (--s.active == 0) s.cv.notify_all();
    }
    Impl& s;
    IoThread& t;
    std::uint64_t id;
    Tracked tracked;
  };

  void Start() {
    const auto& o = core.Options();
    const std::size_t cpus = concurrency::UsableCPUs();
    std::size_t n_io = o.io_threads ? o.io_threads : cpus;
    std::size_t n_workers = o.worker_threads ? o.worker_threads : 4 * cpus;
    pool = std::make_unique<concurrency::WorkerPool>(n_workers, o.worker_queue,
                                                     concurrency::WorkerPoolOptions{.min_threads = 1});
    if (limits.TotalCap() != o.max_connections) {
      Log().Infof("at most %d connections: the descriptor limit is %d", limits.TotalCap(), SoftDescriptorLimit());
    }
    if (!reserve.Held()) Log().Warnf("cannot open /dev/null as the reserve descriptor");
    for (std::size_t i = 0; i < n_io; ++i) {
      auto t = std::make_unique<IoThread>();
      t->index = i;
      t->requests = context::WithCancel(requests).first;
      t->guard.emplace(t->ioc.get_executor());
      IoThread* raw = t.get();
      t->thread = std::thread([raw] { raw->ioc.run(); });
      io.push_back(std::move(t));
    }
  }

  // Runs `fn` as a task on the worker pool (its waits park it) and resumes
  // on the caller's I/O thread once it has ended; false when the pool
  // refused it (queue full or stopping).
  //
  // Callers pass named objects only: g++ 12 may destroy class-type
  // temporaries of a co_await full-expression twice, so no coroutine here
  // takes or builds temporaries inside a co_await expression.
  net::awaitable<bool> OnPool(std::function<void()>&& fn) {
    return net::async_initiate<const net::use_awaitable_t<>, void(bool)>(
        [this](auto handler, std::function<void()> fn) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          auto exec = net::get_associated_executor(*h);
          std::function<void()> body = [fn = std::move(fn), h, exec] {
            try {
              fn();
            } catch (const std::exception& e) {
              Log().Errorf("task failed: %s", e.what());
            } catch (...) {
              Log().Errorf("task failed");
            }
            net::post(exec, [h]() mutable { std::move(*h)(true); });
          };
          bool ok = pool->Submit([this, body = std::move(body)]() mutable {
            concurrency::StartTask(pool->PinnedToCurrentWorker(), std::move(body));
          });
          if (!ok) net::post(exec, [h]() mutable { std::move(*h)(false); });
        },
        net::use_awaitable, std::move(fn));
  }

  // Serves `ex` as a task on the worker pool. Resumes on the caller's I/O
  // thread once the answer is ready; false when the pool refused the
  // request (queue full or stopping).
  net::awaitable<bool> ServeRequest(std::shared_ptr<Exchange> ex) {
    return net::async_initiate<const net::use_awaitable_t<>, void(bool)>(
        [this](auto handler, std::shared_ptr<Exchange> ex) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          auto exec = net::get_associated_executor(*h);
          auto finish = [h, exec](bool served) { net::post(exec, [h, served]() mutable { std::move(*h)(served); }); };
          std::function<void()> body = [this, ex, finish] {
            core.Serve(*ex);
            finish(true);
          };
          bool ok = pool->Submit([this, body = std::move(body)]() mutable {
            concurrency::StartTask(pool->PinnedToCurrentWorker(), std::move(body));
          });
          if (!ok) finish(false);
        },
        net::use_awaitable, std::move(ex));
  }

  // A quick route's task on its I/O thread, one per connection and used
  // again request after request: the session waits for a task that parked
  // before it goes on, so the run and its exchange outlive every stretch of
  // the task, and the task's functions hold a pointer to the run alone (small
  // enough to need no allocation). `done` is set when the answer is ready; a
  // task that parked sets it later, on the same thread, and then calls
  // `resume` if AwaitQuick has set it.
  struct QuickRun {
    explicit QuickRun(IoThread& thread) : t(thread) {}
    QuickRun(const QuickRun&) = delete;
    QuickRun& operator=(const QuickRun&) = delete;
    IoThread& t;
    Exchange* ex = nullptr;
    bool done = false;
    std::function<void()> resume;
  };

  // Starts serving `ex` as a task on `run`'s I/O thread; it runs until it
  // answers or first parks. `run` must be idle: no task of it still parked.
  void StartQuick(QuickRun& run, Exchange& ex) {
    run.ex = &ex;
    run.done = false;
    run.resume = nullptr;
    // Parts that may block go to the pool while the request parks here.
    ex.to_pool = [this, raw = &ex](std::function<void()> fn) {
      // Made here, on the I/O thread, before a worker may ask for it.
      raw->EnsureOwnContext();
      return pool->Submit([this, fn = std::move(fn)]() mutable {
        concurrency::StartTask(pool->PinnedToCurrentWorker(), std::move(fn));
      });
    };
    QuickRun* r = &run;
    std::function<void()> body = [this, r] {
      core.Serve(*r->ex);
      r->done = true;
      if (r->resume) std::exchange(r->resume, nullptr)();
    };
    concurrency::Home home = [this, r](std::function<void()> fn) {
      net::post(r->t.ioc, [this, r, fn = std::move(fn)] { Held(*r->ex, fn); });
    };
    Held(ex, [&] { concurrency::StartTask(std::move(home), std::move(body)); });
  }

  // Resumes once a parked quick task has answered (always true: a quick
  // route is never refused).
  net::awaitable<bool> AwaitQuick(QuickRun& run) {
    return net::async_initiate<const net::use_awaitable_t<>, void(bool)>(
        [](auto handler, QuickRun* run) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          auto exec = net::get_associated_executor(*h);
          auto resume = [h, exec] { net::post(exec, [h]() mutable { std::move(*h)(true); }); };
          // Both run on this I/O thread, so the task cannot end between the
          // check in the session and here; the test is for safety only.
          if (run->done) {
            resume();
          } else {
            run->resume = std::move(resume);
          }
        },
        net::use_awaitable, &run);
  }

  // Runs a stretch of a quick route's task on its I/O thread and reports
  // one that held the thread longer than the App allows.
  template <class Fn>
  void Held(const Exchange& ex, const Fn& fn) {
    const auto limit = core.Options().io_hold_limit;
    if (limit.count() <= 0) {
      fn();
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    fn();
    const auto held = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    if (held <= limit) return;
    std::string_view route = ex.route ? std::string_view(ex.route->path) : std::string_view(ex.path);
    if (const auto& hook = core.Options().on_io_hold) {
      hook(ex.req.method_string(), route, held);
      return;
    }
    if (std::uint64_t skipped = 0; hold_warnings.Allow(std::chrono::steady_clock::now(), skipped)) {
      Log().Warnf("%s %s held an I/O thread for %v; a route that may block must not be quick%s", ex.req.method_string(),
                  route, std::chrono::duration_cast<std::chrono::milliseconds>(held), HeldBack(skipped));
    }
  }

  void WarnBudgetFull(const std::string& remote) {
    if (std::uint64_t held = 0; budget_warnings.Allow(std::chrono::steady_clock::now(), held)) {
      Log().Warnf("refused a request body from %s: request bodies would hold more than %d bytes at once%s", remote,
                  core.Options().max_body_bytes_in_flight, HeldBack(held));
    }
  }

  // The header, then one chunk per piece of the body's source, then the
  // closing chunk. A source that throws leaves the closing chunk out, so the
  // client cannot take the cut answer for a whole one; the second value is
  // false then.
  template <class Stream>
  net::awaitable<std::tuple<beast::error_code, bool>> WriteChunked(Stream& stream, Exchange& ex, bool keep) {
    auto& lowest = beast::get_lowest_layer(stream);
    ex.MoveFieldsIntoMessage();
    http::response<http::empty_body> head{std::move(ex.res.base())};
    head.keep_alive(keep);
    head.chunked(true);
    http::response_serializer<http::empty_body> sr{head};
    auto [ec, n] = co_await http::async_write_header(stream, sr, kAwait);
    std::string piece;
    bool more = true;
    while (!ec && more) {
      piece.clear();
      try {
        more = ex.stream(piece);
      } catch (const std::exception& e) {
        Log().Errorf("chunked body of %s failed: %s", ex.path, e.what());
        co_return std::tuple{ec, false};
      } catch (...) {
        Log().Errorf("chunked body of %s failed", ex.path);
        co_return std::tuple{ec, false};
      }
      if (piece.empty()) continue;
      lowest.expires_after(core.Options().write_timeout);
      std::tie(ec, n) = co_await net::async_write(stream, http::make_chunk(net::buffer(piece)), kAwait);
    }
    if (!ec) std::tie(ec, n) = co_await net::async_write(stream, http::make_chunk_last(), kAwait);
    co_return std::tuple{ec, true};
  }

  // Writes a response with a whole body: its header as Beast would write
  // it, flattened into `head` (the connection's, reused), and the body (or
  // its kept pieces, listed in `gather`, also the connection's) beside it,
  // in one gathered write. Beast's serializer
  // walks a view of a dozen small buffers per field on every write; this is
  // one pass. A chunked response goes through Beast.
  template <class Stream>
  net::awaitable<std::tuple<beast::error_code, std::size_t>> WriteWhole(Stream& stream,
                                                                        http::response<http::string_body>& res,
                                                                        const ResponseFields& fields,
                                                                        const std::vector<BodyPiece>& pieces,
                                                                        std::string& head,
                                                                        std::vector<net::const_buffer>& gather) {
    if (res.chunked()) {
      fields.ForEach([&res](std::string_view name, std::string_view value) { res.insert(name, value); });
      co_return co_await http::async_write(stream, res, kAwait);
    }
    // "HTTP/1.1 200 OK\r\n", then "name: value\r\n" per field and the blank
    // line: measured first, then copied into the connection's kept buffer.
    const auto reason = res.reason();
    std::size_t size = 13 + reason.size() + 2 + 2;
    for (const auto& field : res) size += field.name_string().size() + 2 + field.value().size() + 2;
    fields.ForEach([&size](std::string_view name, std::string_view value) { size += name.size() + 2 + value.size() + 2; });
    head.resize(size);
    char* out = head.data();
    const auto put = [&out](const char* p, std::size_t n) {
      std::memcpy(out, p, n);
      out += n;
    };
    const unsigned version = res.version();
    const unsigned code = res.result_int();
    const char line[13] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10 % 10), '.',
                           static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + code / 100 % 10),
                           static_cast<char>('0' + code / 10 % 10), static_cast<char>('0' + code % 10), ' '};
    put(line, sizeof line);
    put(reason.data(), reason.size());
    put("\r\n", 2);
    for (const auto& field : res) {
      const auto name = field.name_string();
      const auto value = field.value();
      put(name.data(), name.size());
      put(": ", 2);
      put(value.data(), value.size());
      put("\r\n", 2);
    }
    fields.ForEach([&put](std::string_view name, std::string_view value) {
      put(name.data(), name.size());
      put(": ", 2);
      put(value.data(), value.size());
      put("\r\n", 2);
    });
    put("\r\n", 2);
    if (!pieces.empty()) {
      gather.clear();
      gather.push_back(net::buffer(head));
      for (const auto& p : pieces) gather.push_back(net::buffer(p.data.data(), p.data.size()));
      co_return co_await WriteGathered(stream, gather);
    }
    const std::array<net::const_buffer, 2> parts{net::buffer(head), net::buffer(res.body())};
    co_return co_await WriteGathered(stream, parts);
  }

  // One gathered write of `parts`.
  template <class Stream, class Buffers>
  net::awaitable<std::tuple<beast::error_code, std::size_t>> WriteGathered(Stream& stream, const Buffers& parts) {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      // Most answers fit the socket's send buffer: written at once, they
      // arm no deadline; only a rest that has to wait is written under the
      // write timeout. (Beast's stream arms its timer before every write.)
      auto& sock = stream.socket();
      beast::error_code ec;
      if (!sock.non_blocking()) sock.non_blocking(true, ec);  // once per connection
      if (!ec) {
        const std::size_t n = sock.write_some(parts, ec);
        if (!ec && n == net::buffer_size(parts)) co_return std::tuple{ec, n};
        if (ec && ec != net::error::would_block && ec != net::error::try_again) co_return std::tuple{ec, n};
        beast::buffers_suffix<Buffers> rest(parts);
        rest.consume(ec ? 0 : n);
        auto [wec, wn] = co_await net::async_write(stream, rest, kAwait);
        co_return std::tuple{wec, (ec ? 0 : n) + wn};
      }
    }
    co_return co_await net::async_write(stream, parts, kAwait);
  }

  template <class Stream>
  net::awaitable<void> WriteSimple(Stream& stream, http::status status) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(StatusText(static_cast<int>(status)));
    res.keep_alive(false);
    res.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(core.Options().write_timeout);
    co_await http::async_write(stream, res, kAwait);
  }

  // Answers a request that could not be read and lets the peer see it.
  template <class Stream>
  net::awaitable<void> RefuseRequest(Stream& stream, beast::flat_buffer& buffer, http::status status) {
    co_await WriteSimple(stream, status);
    co_await Linger(stream);
  }

  // Before closing with unread bytes from the client: half-close, then drain
  // briefly, so the close does not reset the answer just written.
  template <class Stream>
  net::awaitable<void> Linger(Stream& stream) {
    auto& lowest = beast::get_lowest_layer(stream);
    beast::error_code ec;
    lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
    lowest.expires_after(std::chrono::milliseconds(500));
    std::size_t drained = 0;
    char scratch[16 * 1024];
    while (drained < (1u << 20)) {
      auto [rec, n] = co_await lowest.async_read_some(net::buffer(scratch), kAwait);
      if (rec) break;
      drained += n;
    }
  }

  // Reads the rest of a request's body into `parser`, within the route's
  // `cap` and what bodies may hold at once. Returns 0 once it is in, the
  // status to refuse it with, or -1 when the connection failed (nobody to
  // answer).
  template <class Stream>
  net::awaitable<int> ReadBody(Stream& stream, beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser,
                               BodyBudget::Hold& hold, std::size_t cap, const std::string& remote) {
    const AppOptions& o = core.Options();
    auto& lowest = beast::get_lowest_layer(stream);
    const auto declared = parser.content_length();
    const std::size_t first_hold = declared ? static_cast<std::size_t>(*declared) : std::min(cap, kBodyHoldStep);
    if (!hold.GrowTo(first_hold)) {
      WarnBudgetFull(remote);
      co_return 503;
    }
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      lowest.expires_after(o.write_timeout);
      auto [wec, wn] = co_await net::async_write(stream, net::buffer(kContinue), kAwait);
      if (wec) co_return -1;
    }
    lowest.expires_after(o.read_timeout);
    beast::error_code ec;
    while (!parser.is_done()) {
      std::size_t n = 0;
      std::tie(ec, n) = co_await http::async_read_some(stream, buffer, parser, kAwait);
      if (ec) break;
      // A chunked body tells its size as it comes: its hold grows ahead of it.
      const std::size_t have = parser.get().body().size();
      if (!declared && !hold.GrowTo(std::min(cap, have + kBodyHoldStep))) {
        WarnBudgetFull(remote);
        co_return 503;
      }
    }
    if (!ec) co_return 0;
    if (ec == http::error::body_limit) co_return 413;
    if (ec.category() == http::make_error_code(http::error::bad_chunk).category()) co_return 400;
    if (!ExpectedCloseError(ec)) Log().Debugf("read failed: %s", ec.message());
    co_return -1;
  }

  // Reads a request's header into `parser`, starting with what `buffer`
  // holds. Besides read_timeout in all from its first byte, the header has
  // to keep coming at min_header_rate once header_rate_grace has passed: a
  // client that trickles it in a byte at a time cannot hold its connection
  // for the whole timeout. Reports the header's progress to `place`, which
  // picks the slowest when room is needed.
  template <class Stream>
  net::awaitable<beast::error_code> ReadHeader(Stream& stream, beast::flat_buffer& buffer,
                                               http::request_parser<http::string_body>& parser,
                                               ConnectionLimits::Slot& place) {
    const AppOptions& o = core.Options();
    const HeaderPace pace{.total = o.read_timeout, .min_rate = o.min_header_rate, .grace = o.header_rate_grace};
    auto& lowest = beast::get_lowest_layer(stream);
    const auto first_byte = std::chrono::steady_clock::now();
    std::size_t received = buffer.size();
    for (;;) {
      if (buffer.size() != 0) {
        beast::error_code ec;
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (!ec && parser.is_header_done()) co_return ec;
        if (ec && ec != http::error::need_more) co_return ec;
        if (!ec && used != 0) continue;
      }
      place.Header(received);
      const auto left = HeaderTimeLeft(std::chrono::steady_clock::now() - first_byte, received, pace);
      if (left <= std::chrono::nanoseconds::zero()) co_return beast::error_code(beast::error::timeout);
      lowest.expires_after(left);
      auto space = buffer.prepare(kFirstReadBytes);
      auto [rec, rn] = co_await stream.async_read_some(space, kAwait);
      if (rec) co_return rec;
      buffer.commit(rn);
      received += rn;
    }
  }

  // `place` holds the connection's place under the caps until it ends.
  net::awaitable<void> PlainSession(IoThread& t, tcp::socket sock, std::string remote,
                                    ConnectionLimits::Slot place) {
    ConnGuard guard(*this, t, place.Id());
    beast::tcp_stream stream(std::move(sock));
    co_await HttpSession(guard, place, stream, remote, false);
  }

  // Serves requests on `stream` (owned by the caller) until it closes or
  // upgrades to a WebSocket.
  template <class Stream>
  net::awaitable<void> HttpSession(ConnGuard& guard, ConnectionLimits::Slot& place, Stream& stream,
                                   const std::string& remote, bool tls) {
    IoThread& t = guard.t;
    guard.tracked.close = [&stream, &guard](bool force) {
      if (force || !guard.tracked.busy) {
        beast::error_code ec;
        beast::get_lowest_layer(stream).socket().close(ec);
      }
    };
    const AppOptions& o = core.Options();
    beast::flat_buffer buffer;
    std::string head;  // each answer's header, flattened (WriteWhole)
    std::vector<net::const_buffer> gather;  // a pieced answer's buffers (WriteWhole)
    QuickRun quick(t);  // the task of each request to a quick route
    bool upgraded = false;
    bool fresh = true;  // no request has come on this connection yet
    auto& lowest = beast::get_lowest_layer(stream);
    while (!stopping.load(std::memory_order_relaxed)) {
      // Until a request's first byte the connection is idle: a new one may
      // stay silent for first_byte_timeout, a kept-alive one for
      // idle_timeout. From that byte on its header has read_timeout.
      if (buffer.size() == 0) {
        if (!fresh) place.Idle();
        lowest.expires_after(fresh ? o.first_byte_timeout : o.idle_timeout);
        auto space = buffer.prepare(kFirstReadBytes);
        auto [rec, rn] = co_await stream.async_read_some(space, kAwait);
        if (rec) {
          if (!ExpectedCloseError(rec)) Log().Debugf("read failed: %s", rec.message());
          break;  // silent too long, closed or reset: nobody waits for an answer
        }
        buffer.commit(rn);
      }
      fresh = false;
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(o.max_header_bytes));
      // The body cap is the route's, known once the header is in.
      parser.body_limit(boost::none);
      const beast::error_code ec = co_await ReadHeader(stream, buffer, parser, place);
      std::size_t n = 0;
      BodyBudget::Hold body_hold(bodies);
      RoutePlan plan;  // the route's body cap and place, looked up once
      bool on_wire = false;  // a large body, read when the chain asks for it
      if (!ec) {
        guard.tracked.busy = true;
        place.Busy();
        plan = core.PlanFor(parser.get().method_string(), parser.get().target());
        if (auto refusal = FramingRefusal(parser.get()); refusal) {
          Log().Debugf("refused a request from %s: its Transfer-Encoding does not frame the body", remote);
          co_await RefuseRequest(stream, buffer, *refusal);
          break;
        }
        if (!parser.is_done()) {
          // Before any of the body is read: a declared length over the
          // route's cap is refused.
          const std::size_t cap = plan.max_body;
          const auto declared = parser.content_length();
          if (declared && *declared > cap) {
            Log().Debugf("refused a body of %d bytes from %s: the route takes %d", *declared, remote, cap);
            co_await RefuseRequest(stream, buffer, static_cast<http::status>(plan.too_large_status));
            break;
          }
          parser.body_limit(cap);
          if (declared && *declared <= kEagerBodyBytes) {
            const int read = co_await ReadBody(stream, buffer, parser, body_hold, cap, remote);
            if (read > 0) {
              const auto status = static_cast<http::status>(read == 413 ? plan.too_large_status : read);
              co_await RefuseRequest(stream, buffer, status);
            }
            if (read != 0) break;
          } else {
            on_wire = true;
          }
        }
      }
      if (ec) {
        if (ExpectedCloseError(ec)) break;
        guard.tracked.busy = true;
        if (ec == http::error::body_limit) {
          co_await RefuseRequest(stream, buffer, http::status::payload_too_large);
        } else if (ec == http::error::header_limit) {
          co_await RefuseRequest(stream, buffer, http::status::request_header_fields_too_large);
        } else if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
          co_await RefuseRequest(stream, buffer, http::status::bad_request);
        } else {
          Log().Debugf("read failed: %s", ec.message());
        }
        break;
      }

      auto ex = std::allocate_shared<Exchange>(SpareAllocator<Exchange>());
      if (on_wire) {
        // The header now; the body when the chain reads it, on this I/O
        // thread, while the task that asked is parked. This frame (stream,
        // buffer, parser, hold) outlives the request's task.
        ex->req = http::request<http::string_body>(parser.get().base());
        ex->body_state = BodyState::kOnWire;
        Exchange* raw = ex.get();
        ex->read_body = [this, &t, &stream, &buffer, &parser, &body_hold, cap = plan.max_body, &remote,
                         too_large = plan.too_large_status, raw](std::function<void(int)> done) {
          net::post(t.ioc, [this, &t, &stream, &buffer, &parser, &body_hold, cap, &remote, too_large, raw, done] {
            net::co_spawn(t.ioc, ReadBody(stream, buffer, parser, body_hold, cap, remote),
                          [raw, &parser, too_large, done](std::exception_ptr e, int read) {
                            if (!e && read == 0) raw->req.body() = std::move(parser.get().body());
                            done(e ? -1 : read == 413 ? too_large : read);
                          });
          });
        };
      } else {
        ex->req = parser.release();
      }
      const bool quick_route = plan.quick;
      AppCore::Adopt(*ex, std::move(plan));
      ex->remote_addr = remote;
      ex->tls = tls;
      if (quick_route) {
        ex->context = t.requests;
        ex->context_deferred.store(true, std::memory_order_relaxed);
      } else {
        auto [request_ctx, cancel] = context::WithCancel(t.requests);
        ex->context = std::move(request_ctx);
        ex->cancel = std::move(cancel);
      }
      // A quick route that answers without parking needs neither the
      // disconnect watch nor a hand-back through the I/O thread's queue: it
      // ran here, start to end, and nothing could have come in meanwhile.
      bool served = true;
      if (quick_route) StartQuick(quick, *ex);
      if (!quick_route || !quick.done) {
        // The watch cancels the request's own context.
        ex->EnsureOwnContext();
        auto watching = std::make_shared<bool>(true);
        WatchDisconnect(lowest.socket(), ex, watching);
        if (quick_route) {
          served = co_await AwaitQuick(quick);
        } else {
          served = co_await ServeRequest(ex);
        }
        *watching = false;
        beast::error_code cec;
        lowest.socket().cancel(cec);
      }
      if (ex->disconnected) break;  // nobody left to answer
      if (!served) {
        ex->ResetResponse();
        ex->res.result(http::status::service_unavailable);
        ex->res.body() = "Service Unavailable";
        ex->res.prepare_payload();
        ex->upgrade.reset();
        ex->file.reset();
        ex->stream = nullptr;
        ex->DropPieces();
      }
      if (ex->upgrade) {
        upgraded = true;
        co_await WebSocketSession(guard, stream, ex);
        break;
      }

      // A body left unread (or cut off) leaves the connection's bytes out of
      // step: it ends after this answer.
      const bool body_done = ex->body_state == BodyState::kIn;
      const bool keep = ex->req.keep_alive() && served && body_done && !stopping.load(std::memory_order_relaxed);
      lowest.expires_after(o.write_timeout);
      beast::error_code wec;
      if (ex->file) {
        ex->MoveFieldsIntoMessage();
        http::response<http::basic_file_body<RangeFile>> fres{std::move(ex->res.base())};
        RangeFile f;
        f.open(ex->file->path.c_str(), beast::file_mode::scan, wec);
        if (!wec) f.Limit(ex->file->offset, ex->file->length, wec);
        if (!wec) fres.body().reset(std::move(f), wec);
        if (wec) {
          Log().Warnf("cannot send file: %s", wec.message());
          co_await WriteSimple(stream, http::status::internal_server_error);
          break;
        }
        fres.keep_alive(keep);
        std::tie(wec, n) = co_await http::async_write(stream, fres, kAwait);
      } else if (ex->stream) {
        bool complete = false;
        std::tie(wec, complete) = co_await WriteChunked(stream, *ex, keep);
        if (!wec && !complete) break;  // the answer was cut: the connection ends
      } else {
        ex->res.keep_alive(keep);
        std::tie(wec, n) = co_await WriteWhole(stream, ex->res, ex->fields, ex->pieces, head, gather);
        // An answer that went out in one call did not pass through the
        // thread's queue: the thread's other connections go first, so that
        // the client's next request has had the time to come. Read at once,
        // the socket is nearly always empty, and that read is a system call
        // for nothing before the wait.
        if (!wec && keep) co_await net::post(lowest.get_executor(), net::use_awaitable);
      }
      guard.tracked.busy = false;
      if (!wec && !body_done) {
        co_await Linger(stream);
        break;
      }
      if (wec || !keep) break;
    }
    if (upgraded) co_return;
    co_await CloseStream(stream);
  }

  net::awaitable<void> CloseStream(beast::tcp_stream& stream) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
    co_return;
  }

  net::awaitable<void> CloseStream(beast::ssl_stream<beast::tcp_stream>& stream) {
    auto& lowest = beast::get_lowest_layer(stream);
    if (lowest.socket().is_open()) {
      lowest.expires_after(std::chrono::seconds(1));
      co_await stream.async_shutdown(kAwait);
    }
    beast::error_code ec;
    lowest.socket().close(ec);
  }

  template <class Stream>
  net::awaitable<void> WebSocketSession(ConnGuard& guard, Stream& stream, const std::shared_ptr<Exchange>& ex) {
    const WsRoute& route = *ex->upgrade;
    auto ws = std::make_shared<WsStream<Stream>>(route.options.max_send_queue_bytes, std::move(stream));
    ws->SetWriteTimeout(route.options.write_timeout);
    guard.tracked.close = [ws](bool force) {
      if (force) {
        beast::error_code ec;
        beast::get_lowest_layer(ws->ws).socket().close(ec);
      } else {
        ws->Close(kWsCloseGoingAway, "server shutting down");
      }
    };
    beast::get_lowest_layer(ws->ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(10);
    timeouts.idle_timeout = route.options.idle_timeout;
    timeouts.keep_alive_pings = true;
    ws->ws.set_option(timeouts);
    ws->ws.read_message_max(route.options.max_message_bytes);
    // Headers that middleware set (cookies, policy headers) go into the
    // handshake answer.
    std::vector<std::pair<std::string, std::string>> extra;
    ex->MoveFieldsIntoMessage();
    for (const auto& f : ex->res.base()) {
      if (f.name() == http::field::content_length || f.name() == http::field::content_type) continue;
      extra.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    ws->ws.set_option(websocket::stream_base::decorator([extra = std::move(extra)](websocket::response_type& res) {
      for (const auto& [name, value] : extra) res.insert(name, value);
    }));
    auto [aec] = co_await ws->ws.async_accept(ex->req, kAwait);
    if (aec) co_return;
    guard.tracked.busy = false;

    auto conn = std::make_shared<WsConn>(ws, ex->ws_client_ip, std::move(ex->locals));
    const WsHandlers& h = route.handlers;
    if (h.on_open) {
      std::function<void()> task = [&h, conn] { h.on_open(*conn); };
      co_await OnPool(std::move(task));
    }
    int code = kWsCloseAbnormal;
    std::string reason;
    beast::flat_buffer buf;
    for (;;) {
      buf.clear();
      auto [rec, n] = co_await ws->ws.async_read(buf, kAwait);
      if (rec) {
        code = ws->EndCode(rec);
        reason = std::string(ws->ws.reason().reason.c_str());
        break;
      }
      if (!h.on_message) continue;
      std::string data = beast::buffers_to_string(buf.data());
      WsType type = ws->ws.got_binary() ? WsType::kBinary : WsType::kText;
      std::function<void()> task = [&h, conn, &data, type] { h.on_message(*conn, WsMessage{data, type}); };
      co_await OnPool(std::move(task));
    }
    ws->MarkClosed();
    if (h.on_close) {
      std::function<void()> task = [&h, conn, code, &reason] { h.on_close(*conn, code, reason); };
      co_await OnPool(std::move(task));
    }
    beast::error_code ec;
    beast::get_lowest_layer(ws->ws).socket().close(ec);
    // Release the handle the shutdown holds before the guard goes away.
    guard.tracked.close = nullptr;
  }

  net::awaitable<void> TlsSession(IoThread& t, tcp::socket sock, std::string remote,
                                  std::shared_ptr<ssl::context> ctx, ConnectionLimits::Slot place) {
    ConnGuard guard(*this, t, place.Id());
    beast::ssl_stream<beast::tcp_stream> stream(std::move(sock), *ctx);
    // A handshake in progress is closed at once, by the shutdown or to make room.
    guard.tracked.close = [&stream](bool) {
      beast::error_code ec;
      beast::get_lowest_layer(stream).socket().close(ec);
    };
    beast::get_lowest_layer(stream).expires_after(core.Options().tls_handshake_timeout);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kAwait);
    if (ec) {
      Log().Debugf("TLS handshake failed: %s", ec.message());
      co_return;
    }
    co_await HttpSession(guard, place, stream, remote, true);
  }

  // Closes the connection that made room, on the I/O thread that serves it;
  // one that ended meanwhile is no longer registered under its number.
  void CloseOnItsThread(const ConnectionLimits::Eviction& gone) {
    IoThread& home = *io[gone.home];
    net::post(home.ioc, [&home, id = gone.id] {
      auto it = home.conns.find(id);
      if (it != home.conns.end() && it->second->close) it->second->close(true);
    });
  }

  // Out of descriptors the failed accept leaves the connection waiting in
  // the queue, and the next accept fails at once on it: the reserve
  // descriptor makes room to take it off and close it, and the loop pauses
  // (50 ms, doubling to 1 s) so a full process does not spin or flood the log.
  net::awaitable<void> AcceptLoop(IoThread& t, tcp::acceptor& acc, ListenOptions opts) {
    net::steady_timer pause_timer(t.ioc);
    std::chrono::milliseconds pause = kFirstAcceptPause;
    for (;;) {
      auto [ec, sock] = co_await acc.async_accept(kAwait);
      if (stopping.load() || ec == net::error::operation_aborted) co_return;
      if (ec) {
        std::string shed;
        if (OutOfDescriptors(ec)) {
          int n = reserve.Shed(acc.native_handle(), kShedBatch);
          shed = global::Sprintf("; closed %d waiting connection%s", n, n == 1 ? "" : "s");
        }
        if (std::uint64_t held = 0; accept_warnings.Allow(std::chrono::steady_clock::now(), held)) {
          Log().Warnf("accept failed: %s%s%s", ec.message(), shed, HeldBack(held));
        }
        pause_timer.expires_after(pause);
        co_await pause_timer.async_wait(kAwait);
        pause = std::min(pause * 2, kLongestAcceptPause);
        continue;
      }
      pause = kFirstAcceptPause;
      beast::error_code oec;
      auto ep = sock.remote_endpoint(oec);
      std::string remote = oec ? std::string() : AddressText(ep);
      ConnectionLimits::Slot place;
      const ConnectionLimits::Admission admission = limits.Admit(remote, place, t.index);
      const ConnectionLimits::Verdict verdict = admission.verdict;
      if (admission.evicted) {
        // Full: a stalled connection of an address over its share (or of
        // the newcomer's own) makes room, so connections that trickle their
        // headers from many addresses cannot keep everyone else out.
        CloseOnItsThread(*admission.evicted);
        if (std::uint64_t held = 0; eviction_warnings.Allow(std::chrono::steady_clock::now(), held)) {
          Log().Warnf("%d connections are open: closed a stalled connection from %s to admit %s%s", limits.TotalCap(),
                      admission.evicted->address, remote, HeldBack(held));
        }
      }
      if (verdict != ConnectionLimits::Verdict::kAdmitted) {
        if (std::uint64_t held = 0; refusal_warnings.Allow(std::chrono::steady_clock::now(), held)) {
          if (verdict == ConnectionLimits::Verdict::kAddressFull) {
            Log().Warnf("refused a connection from %s: %d connections from that address are open%s", remote,
                        limits.PerAddressCap(), HeldBack(held));
          } else {
            Log().Warnf("refused a connection from %s: %d connections are open%s", remote, limits.TotalCap(),
                        HeldBack(held));
          }
        }
        sock.close(oec);
        continue;
      }
      sock.set_option(tcp::no_delay(true), oec);
      if (opts.tls) {
        std::shared_ptr<ssl::context> ctx = opts.tls();
        if (!ctx) {
          sock.close(oec);
          continue;
        }
        net::co_spawn(t.ioc, TlsSession(t, std::move(sock), std::move(remote), std::move(ctx), std::move(place)),
                      LogTaskFailure);
      } else {
        net::co_spawn(t.ioc, PlainSession(t, std::move(sock), std::move(remote), std::move(place)), LogTaskFailure);
      }
    }
  }

  global::Result<tcp::endpoint> Resolve(std::string_view address) {
    std::string host, port;
    std::string_view a = address;
    if (a.starts_with("[")) {
      auto close = a.find(']');
      if (close == std::string_view::npos) return global::Errorf("invalid address %q", address);
      host = std::string(a.substr(1, close - 1));
      std::string_view rest = a.substr(close + 1);
      if (!rest.starts_with(":")) return global::Errorf("invalid address %q", address);
      port = std::string(rest.substr(1));
    } else if (auto colon = a.rfind(':'); colon != std::string_view::npos) {
      host = std::string(a.substr(0, colon));
      port = std::string(a.substr(colon + 1));
    } else {
      port = std::string(a);
    }
    if (port.empty()) return global::Errorf("invalid address %q: missing port", address);
    if (host.empty()) host = "0.0.0.0";
    net::io_context tmp;
    tcp::resolver resolver(tmp);
    beast::error_code ec;
    auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      return global::Errorf("listen %s: cannot resolve address: %s", address, ec ? ec.message() : "no result");
    }
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) return r.endpoint();
    }
    return results.begin()->endpoint();
  }

  global::Result<std::uint16_t> Listen(std::string_view address, ListenOptions options) {
    if (stopping.load()) return global::Errorf("listen %s: server is shutting down", address);
    auto ep = Resolve(address);
    if (!ep.ok()) return ep.error();
    tcp::endpoint endpoint = *ep;
    std::vector<std::unique_ptr<tcp::acceptor>> made;
    for (auto& t : io) {
      auto acc = std::make_unique<tcp::acceptor>(t->ioc);
      beast::error_code ec;
      if (made.empty()) {
        // The one bind: a port another process holds is refused here.
        acc->open(endpoint.protocol(), ec);
        if (!ec) acc->set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acc->bind(endpoint, ec);
        if (!ec) acc->listen(net::socket_base::max_listen_connections, ec);
        if (!ec) endpoint = acc->local_endpoint(ec);
      } else {
        // The other threads accept on copies of the same socket.
        int fd = ::dup(made.front()->native_handle());
        if (fd < 0) ec.assign(errno, boost::system::system_category());
        if (!ec) acc->assign(endpoint.protocol(), fd, ec);
        if (ec && fd >= 0) ::close(fd);
      }
      // The reserve descriptor's accept must not block on an empty queue.
      if (!ec) acc->non_blocking(true, ec);
      if (ec) return global::Errorf("listen tcp %s: %s", address, ec.message());
      made.push_back(std::move(acc));
    }
    for (std::size_t i = 0; i < io.size(); ++i) {
      IoThread& t = *io[i];
      tcp::acceptor* acc = made[i].get();
      net::post(t.ioc, [this, &t, acc, options, owned = std::make_shared<std::unique_ptr<tcp::acceptor>>(
                                                      std::move(made[i]))]() mutable {
        t.acceptors.push_back(std::move(*owned));
        if (stopping.load()) {
          beast::error_code ec;
          acc->close(ec);
          return;
        }
        net::co_spawn(t.ioc, AcceptLoop(t, *acc, std::move(options)), LogTaskFailure);
      });
    }
    return endpoint.port();
  }

  // Posts `fn(thread)` to every I/O thread and waits until all have run it.
  void OnEveryIoThread(const std::function<void(IoThread&)>& fn) {
    std::mutex m;
    std::condition_variable c;
    std::size_t left = io.size();
    for (auto& t : io) {
      IoThread* raw = t.get();
      net::post(raw->ioc, [&, raw] {
        fn(*raw);
        std::lock_guard lk(m);
        if (--left == 0) c.notify_all();
      });
    }
    std::unique_lock lk(m);
    c.wait(lk, [&] { return left == 0; });
  }

  global::Error Shutdown(std::chrono::milliseconds deadline) {
    {
      std::unique_lock lk(mu);
      if (shutdown_started) {
        cv.wait(lk, [&] { return done; });
        return {};
      }
      shutdown_started = true;
    }
    stopping.store(true);
    const auto until = std::chrono::steady_clock::now() + deadline;
    OnEveryIoThread([](IoThread& t) {
      for (auto& acc : t.acceptors) {
        beast::error_code ec;
        acc->close(ec);
      }
      // Copy: a close may end a session, which unregisters itself.
      std::vector<Tracked*> conns;
      for (const auto& [id, c] : t.conns) conns.push_back(c);
      for (Tracked* c : conns)
        if (c->close) c->close(false);
    });
    int cut = 0;
    {
      std::unique_lock lk(mu);
      cv.wait_until(lk, until, [&] { return active == 0; });
      cut = active;
    }
    // Requests still running at the deadline are told to give up: waits on
    // their behalf (rate limits, outbound calls, database locks) end now.
    cancel_requests();
    if (cut > 0) {
      OnEveryIoThread([](IoThread& t) {
        std::vector<Tracked*> conns;
        for (const auto& [id, c] : t.conns) conns.push_back(c);
        for (Tracked* c : conns)
          if (c->close) c->close(true);
      });
    }
    // Handlers still running finish here; their sessions then end on the
    // (still running) I/O threads.
    pool->Stop();
    {
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::seconds(2), [&] { return active == 0; });
    }
    for (auto& t : io) {
      t->guard.reset();
      t->ioc.stop();
    }
    for (auto& t : io) {
      if (t->thread.joinable()) t->thread.join();
    }
    {
      std::lock_guard lk(mu);
      done = true;
    }
    cv.notify_all();
    if (cut > 0) return global::Errorf("%d connections were still open at the deadline and were cut", cut);
    return {};
  }

  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  }
};

Server::Server(AppCore& core) : impl_(std::make_unique<Impl>(core)) { impl_->Start(); }

Server::~Server() {
  impl_->Shutdown(std::chrono::milliseconds(0));
  // Sessions still suspended are destroyed with their event loops here.
  impl_->io.clear();
}

global::Result<std::uint16_t> Server::Listen(std::string_view address, ListenOptions options) {
  return impl_->Listen(address, std::move(options));
}

void Server::Wait() { impl_->Wait(); }

global::Error Server::Shutdown(std::chrono::milliseconds deadline) { return impl_->Shutdown(deadline); }

}  // namespace web::internal
