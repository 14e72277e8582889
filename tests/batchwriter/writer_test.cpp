#include "batchwriter/writer.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Records every batch handed to the flush function.
class Recorder {
 public:
  global::Error Flush(std::vector<int> batch) {
    std::lock_guard lk(mu_);
    batches_.push_back(std::move(batch));
    return fail_next_-- > 0 ? global::Error::New("disk full") : global::Error();
  }
  std::vector<std::vector<int>> Batches() {
    std::lock_guard lk(mu_);
    return batches_;
  }
  void FailNext(int n) {
    std::lock_guard lk(mu_);
    fail_next_ = n;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<int>> batches_;
  int fail_next_ = 0;
};

class WriterTest : public ::testing::Test {
 protected:
  std::unique_ptr<batchwriter::Writer<int>> Make(std::size_t batch_size) {
    return batchwriter::New<int>([this](std::vector<int> b) { return rec_.Flush(std::move(b)); }, batch_size, 2s,
                                 ex_);
  }
  void Move(clk::Duration d) {
    fake_.Advance(d);
    ex_.WaitIdle();
  }
  static std::vector<int> Range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
  }
  clk::Fake fake_{clk::FromUnix(1'700'000'000)};
  concurrency::Executor ex_{fake_};
  Recorder rec_;
};

TEST_F(WriterTest, FullBatchIsFlushedWithoutWaitingForTheTimer) {
  auto w = Make(50);
  for (int i = 1; i <= 49; ++i) w->Write(i);
  ex_.WaitIdle();
  EXPECT_TRUE(rec_.Batches().empty());
  w->Write(50);
  ex_.WaitIdle();
  EXPECT_EQ(rec_.Batches(), (std::vector<std::vector<int>>{Range(1, 50)}));
  EXPECT_EQ(fake_.Now(), clk::FromUnix(1'700'000'000)) << "the clock never moved";
}

TEST_F(WriterTest, PartialBatchIsFlushedAtTheNextTick) {
  auto w = Make(50);
  for (int i = 1; i <= 3; ++i) w->Write(i);
  Move(1999ms);
  EXPECT_EQ(w->Buffered(), 3u);
  EXPECT_TRUE(rec_.Batches().empty());
  Move(1ms);
  EXPECT_EQ(rec_.Batches(), (std::vector<std::vector<int>>{Range(1, 3)}));
  Move(2s);  // an empty buffer is not flushed
  w->Write(4);
  Move(2s);
  EXPECT_EQ(rec_.Batches(), (std::vector<std::vector<int>>{Range(1, 3), {4}}));
}

TEST_F(WriterTest, CloseReturnsAfterTheFinalFlush) {
  auto w = Make(50);
  for (int i = 1; i <= 3; ++i) w->Write(i);
  EXPECT_TRUE(w->Close().Ok());
  EXPECT_EQ(rec_.Batches(), (std::vector<std::vector<int>>{Range(1, 3)}));
  EXPECT_FALSE(w->Write(4)) << "a closed writer refuses records";
  EXPECT_TRUE(w->Close().Ok());
  EXPECT_EQ(rec_.Batches().size(), 1u);
}

TEST_F(WriterTest, CloseWaitsForAFlushInProgressAndFlushesTheRestAfterIt) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> first_started;
  std::mutex mu;
  std::vector<std::vector<int>> got;
  auto w = batchwriter::New<int>(
      [&, gate](std::vector<int> b) {
        bool first = false;
        {
          std::lock_guard lk(mu);
          first = got.empty();
          got.push_back(std::move(b));
        }
        if (first) {
          first_started.set_value();
          gate.wait();
        }
        return global::Error();
      },
      2, 2s, ex_);
  w->Write(1);
  w->Write(2);
  ASSERT_EQ(first_started.get_future().wait_for(5s), std::future_status::ready);
  w->Write(3);
  auto closed = std::async(std::launch::async, [&] { return w->Close(); });
  EXPECT_EQ(closed.wait_for(20ms), std::future_status::timeout) << "Close must wait for the running flush";
  release.set_value();
  EXPECT_TRUE(closed.get().Ok());
  std::lock_guard lk(mu);
  EXPECT_EQ(got, (std::vector<std::vector<int>>{{1, 2}, {3}}));
}

TEST_F(WriterTest, DiscardDropsOnlyWaitingMatchesAndLaterWritesStay) {
  auto w = Make(50);
  for (int i = 1; i <= 10; ++i) w->Write(i);
  EXPECT_EQ(w->Discard([](int v) { return v % 2 == 0; }), 5u);
  EXPECT_EQ(w->Buffered(), 5u);
  w->Write(12);  // written after the discard: kept
  EXPECT_EQ(w->Discard([](int v) { return v > 100; }), 0u);
  Move(2s);
  EXPECT_EQ(rec_.Batches(), (std::vector<std::vector<int>>{{1, 3, 5, 7, 9, 12}}));
}

TEST_F(WriterTest, FailedBatchIsLostButLaterBatchesAreFlushed) {
  logging::Capture cap;
  auto w = Make(2);
  rec_.FailNext(1);
  w->Write(1);
  w->Write(2);
  ex_.WaitIdle();
  w->Write(3);
  w->Write(4);
  w->Close();
  EXPECT_EQ(rec_.Batches(), (std::vector<std::vector<int>>{{1, 2}, {3, 4}})) << "no retry of the failed batch";
  EXPECT_TRUE(cap.Contains(logging::Level::kError, "disk full")) << cap.Text();
}

TEST_F(WriterTest, ConcurrentWritersLoseNothingAndKeepTheirOrder) {
  auto w = Make(50);
  constexpr int kThreads = 4, kEach = 1000;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) w->Write(t * kEach + i);
      });
    }
  }
  w->Close();
  std::vector<int> last(kThreads, -1);
  std::size_t total = 0;
  for (const auto& batch : rec_.Batches()) {
    total += batch.size();
    for (int v : batch) {
      EXPECT_GT(v, last[v / kEach]) << "out of order";
      last[v / kEach] = v;
    }
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
