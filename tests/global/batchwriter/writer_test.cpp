#include "global/batchwriter/writer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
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
    cv_.notify_all();
    return fail_next_-- > 0 ? global::Error::New("disk full") : global::Error();
  }
  bool WaitBatches(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return batches_.size() >= n; });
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
  std::condition_variable cv_;
  std::vector<std::vector<int>> batches_;
  int fail_next_ = 0;
};

class WriterTest : public ::testing::Test {
 protected:
  std::unique_ptr<batchwriter::Writer<int>> Make(std::size_t batch_size) {
    return batchwriter::New<int>([this](std::vector<int> b) { return rec_.Flush(std::move(b)); }, batch_size, 2s,
                                 fake_);
  }
  static std::vector<int> Range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
  }
  clk::Fake fake_{clk::FromUnix(1'700'000'000)};
  Recorder rec_;
};

TEST_F(WriterTest, FullBatchIsFlushedWithoutWaitingForTheTimer) {
  auto w = Make(50);
  for (int i = 1; i <= 50; ++i) w->Write(i);
  ASSERT_TRUE(rec_.WaitBatches(1));
  EXPECT_EQ(rec_.Batches()[0], Range(1, 50));
  EXPECT_EQ(fake_.Now(), clk::FromUnix(1'700'000'000)) << "the clock never moved";
}

TEST_F(WriterTest, PartialBatchIsFlushedAtTheNextTick) {
  auto w = Make(50);
  ASSERT_TRUE(fake_.WaitForSleepers(1));
  for (int i = 1; i <= 3; ++i) w->Write(i);
  fake_.Advance(1999ms);
  EXPECT_EQ(w->Buffered(), 3u);
  fake_.Advance(1ms);
  ASSERT_TRUE(rec_.WaitBatches(1));
  EXPECT_EQ(rec_.Batches()[0], Range(1, 3));
  // The next tick comes one interval later and finds nothing to flush.
  w->Write(4);
  ASSERT_TRUE(fake_.WaitForSleepers(1));
  fake_.Advance(2s);
  ASSERT_TRUE(rec_.WaitBatches(2));
  EXPECT_EQ(rec_.Batches()[1], (std::vector<int>{4}));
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

TEST_F(WriterTest, FailedBatchIsLostButLaterBatchesAreFlushed) {
  logging::Capture cap;
  auto w = Make(2);
  rec_.FailNext(1);
  w->Write(1);
  w->Write(2);
  ASSERT_TRUE(rec_.WaitBatches(1));
  w->Write(3);
  w->Write(4);
  ASSERT_TRUE(rec_.WaitBatches(2));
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
