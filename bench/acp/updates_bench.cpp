// Session updates per second: agent_message_chunk lines written into a pipe
// and read by a connection (line framing, JSON decoding, the update
// callback) into a turn's dispatcher, which decodes the chunk and calls the
// text callback. The reference reads the same bytes through the same kind
// of pipe and only splits them into lines.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "acpclient/conn.hpp"
#include "acpruntime/turn.hpp"

namespace {

constexpr int kUpdates = 20000;

std::string Lines() {
  std::string out;
  for (int i = 0; i < kUpdates; ++i) {
    out += R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-1","update":{"sessionUpdate":"agent_message_chunk","messageId":"m1","content":{"type":"text","text":"a streamed piece of text )" +
           std::to_string(i) + R"("}}}})" "\n";
  }
  return out;
}

const std::string& Bytes() {
  static const std::string b = Lines();
  return b;
}

void Writer(int fd) {
  const std::string& b = Bytes();
  std::size_t off = 0;
  while (off < b.size()) {
    ssize_t n = write(fd, b.data() + off, b.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  close(fd);
}

void BM_ConnToCallbacks(benchmark::State& state) {
  for (auto _ : state) {
    int a[2], b[2];
    if (pipe2(a, O_CLOEXEC) != 0 || pipe2(b, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    acpruntime::ActiveTurn turn;
    std::atomic<int> seen{0};
    std::mutex mu;
    std::condition_variable cv;
    turn.events.TextDelta = [&](const std::string&) {
      if (++seen == kUpdates) {
        std::lock_guard lk(mu);
        cv.notify_all();
      }
    };
    auto conn = acpclient::Conn::New(acpclient::FdStream(a[0], b[1]),
                                     {acpclient::WithOnUpdate([&](const acpclient::SessionUpdate& u) {
                                       if (u.SessionID == "sess-1") turn.Dispatch(u);
                                     })});
    std::thread w(Writer, a[1]);
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return seen.load() == kUpdates; });
    }
    w.join();
    conn.reset();
    close(b[0]);
  }
  state.SetItemsProcessed(state.iterations() * kUpdates);
}
BENCHMARK(BM_ConnToCallbacks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_BareLineSplit(benchmark::State& state) {
  for (auto _ : state) {
    int a[2];
    if (pipe2(a, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    std::thread w(Writer, a[1]);
    std::string buf;
    std::vector<char> chunk(65536);
    int lines = 0;
    std::size_t start = 0;
    for (;;) {
      ssize_t n = read(a[0], chunk.data(), chunk.size());
      if (n <= 0) break;
      buf.append(chunk.data(), static_cast<std::size_t>(n));
      for (auto nl = buf.find('\n', start); nl != std::string::npos; nl = buf.find('\n', start)) {
        ++lines;
        start = nl + 1;
      }
      buf.erase(0, start);
      start = 0;
    }
    w.join();
    close(a[0]);
    benchmark::DoNotOptimize(lines);
    if (lines != kUpdates) state.SkipWithError("lost lines");
  }
  state.SetItemsProcessed(state.iterations() * kUpdates);
}
BENCHMARK(BM_BareLineSplit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
