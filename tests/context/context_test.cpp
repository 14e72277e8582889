#include "context/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace errs = global::errs;

const clk::TimePoint kStart = clk::FromUnix(1'700'000'000);

TEST(Context, BackgroundIsNeverDone) {
  context::Context bg = context::Background();
  EXPECT_FALSE(bg.IsDone());
  EXPECT_TRUE(bg.Err().Ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.StopToken().stop_possible());
  bool ran = false;
  auto reg = bg.OnCancel([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(Context, CancelReachesDescendantsButNotAncestors) {
  auto [parent, cancel_parent] = context::WithCancel(context::Background());
  auto [child, cancel_child] = context::WithCancel(parent);
  static const context::Key kK("k");
  context::Context grandchild = context::WithValue(child, kK, 1);
  auto [sibling, cancel_sibling] = context::WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(grandchild.IsDone()) << "a value node shares its parent's cancellation";
  EXPECT_TRUE(grandchild.Err().Is(errs::kCanceled));
  EXPECT_FALSE(parent.IsDone());
  EXPECT_FALSE(sibling.IsDone());

  cancel_parent();
  EXPECT_TRUE(sibling.Err().Is(errs::kCanceled));
  cancel_parent();  // a second call changes nothing
  EXPECT_TRUE(parent.Err().Is(errs::kCanceled));
}

TEST(Context, ChildOfDoneParentIsDoneAtOnceWithParentsError) {
  clk::Fake fake(kStart);
  auto [parent, cancel] = context::WithTimeout(context::Background(), 1s, fake);
  fake.Advance(1s);
  ASSERT_TRUE(parent.Err().Is(errs::kDeadline));
  auto [child, cancel_child] = context::WithCancel(parent);
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(child.Err().Is(errs::kDeadline));
}

TEST(Context, DeadlineFiresWhenFakeClockPassesIt) {
  clk::Fake fake(kStart);
  clk::ScopedDefault use(fake);
  auto [c, cancel] = context::WithTimeout(context::Background(), 10s);
  auto [child, cancel_child] = context::WithCancel(c);
  ASSERT_EQ(c.Deadline(), kStart + 10s);
  EXPECT_EQ(child.Deadline(), kStart + 10s) << "children inherit the deadline";
  fake.Advance(9999ms);
  EXPECT_FALSE(c.IsDone());
  fake.Advance(1ms);
  EXPECT_TRUE(c.Err().Is(errs::kDeadline));
  EXPECT_TRUE(child.Err().Is(errs::kDeadline));
}

TEST(Context, CancelBeforeDeadlineKeepsCanceledAndDropsTimer) {
  clk::Fake fake(kStart);
  auto [c, cancel] = context::WithTimeout(context::Background(), 10s, fake);
  EXPECT_EQ(fake.PendingTimers(), 1u);
  cancel();
  EXPECT_EQ(fake.PendingTimers(), 0u);
  fake.Advance(1min);
  EXPECT_TRUE(c.Err().Is(errs::kCanceled));
  EXPECT_FALSE(c.Err().Is(errs::kDeadline));
}

TEST(Context, DroppedContextLeavesNoTimerBehind) {
  clk::Fake fake(kStart);
  { auto pair = context::WithTimeout(context::Background(), 10s, fake); }
  EXPECT_EQ(fake.PendingTimers(), 0u);
}

TEST(Context, LaterDeadlineThanParentKeepsParents) {
  clk::Fake fake(kStart);
  auto [parent, c1] = context::WithDeadline(context::Background(), kStart + 5s, fake);
  auto [later, c2] = context::WithDeadline(parent, kStart + 50s, fake);
  auto [earlier, c3] = context::WithDeadline(parent, kStart + 2s, fake);
  EXPECT_EQ(later.Deadline(), kStart + 5s);
  EXPECT_EQ(earlier.Deadline(), kStart + 2s);
  fake.Advance(2s);
  EXPECT_TRUE(earlier.IsDone());
  EXPECT_FALSE(parent.IsDone());
  fake.Advance(3s);
  EXPECT_TRUE(later.Err().Is(errs::kDeadline));
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  clk::Fake fake(kStart);
  auto [c, cancel] = context::WithDeadline(context::Background(), kStart, fake);
  EXPECT_TRUE(c.Err().Is(errs::kDeadline));
}

TEST(Context, ValuesShadowAndLookUpByKeyIdentity) {
  static const context::Key kUser("user");
  static const context::Key kOther("user");  // same name, different key
  context::Context a = context::WithValue(context::Background(), kUser, std::string("alice"));
  auto [b, cancel] = context::WithCancel(a);
  context::Context c = context::WithValue(b, kUser, std::string("bob"));
  ASSERT_NE(a.ValueAs<std::string>(kUser), nullptr);
  EXPECT_EQ(*a.ValueAs<std::string>(kUser), "alice");
  EXPECT_EQ(*b.ValueAs<std::string>(kUser), "alice");
  EXPECT_EQ(*c.ValueAs<std::string>(kUser), "bob");
  EXPECT_EQ(c.Value(kOther), nullptr);
  EXPECT_EQ(c.ValueAs<int>(kUser), nullptr) << "wrong type";
}

TEST(Context, OnCancelRunsOnceAndUnregistersOnDestruction) {
  auto [c, cancel] = context::WithCancel(context::Background());
  int kept = 0, dropped = 0;
  auto reg = c.OnCancel([&] { ++kept; });
  { auto gone = c.OnCancel([&] { ++dropped; }); }
  cancel();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = c.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on a done context runs the callback at once";
}

TEST(Context, StopTokenWakesAJthreadStyleWait) {
  auto [c, cancel] = context::WithCancel(context::Background());
  std::mutex mu;
  std::condition_variable_any cv;
  auto waited = std::async(std::launch::async, [&, tok = c.StopToken()] {
    std::unique_lock lk(mu);
    return cv.wait(lk, tok, [] { return false; });
  });
  cancel();
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waited.get());
}

TEST(Context, WaitReturnsOnCancelOrAfterDurationOnTheClock) {
  clk::Fake fake(kStart);
  auto [c, cancel] = context::WithCancel(context::Background());
  auto w = std::async(std::launch::async, [&, c = c] { return c.Wait(1h, fake); });
  ASSERT_TRUE(fake.WaitForSleepers(1));
  fake.Advance(1h);
  EXPECT_FALSE(w.get()) << "duration passed, not cancelled";

  auto w2 = std::async(std::launch::async, [&, c = c] { return c.Wait(1h, fake); });
  ASSERT_TRUE(fake.WaitForSleepers(1));
  cancel();
  EXPECT_TRUE(w2.get());
}

TEST(Context, ConcurrentCancelsAreSafe) {
  auto [root, cancel_root] = context::WithCancel(context::Background());
  std::atomic<int> callbacks{0};
  std::vector<context::Context> kids;
  std::vector<context::CancelFn> cancels;
  std::vector<context::Registration> regs;
  for (int i = 0; i < 50; ++i) {
    auto [k, c] = context::WithCancel(root);
    regs.push_back(k.OnCancel([&] { callbacks.fetch_add(1); }));
    kids.push_back(k);
    cancels.push_back(c);
  }
  std::vector<std::jthread> threads;
  for (int i = 0; i < 50; ++i) threads.emplace_back([&, i] { cancels[i](); });
  cancel_root();
  threads.clear();
  EXPECT_EQ(callbacks.load(), 50);
  for (auto& k : kids) EXPECT_TRUE(k.IsDone());
}

}  // namespace

namespace {

// Children dropped on one thread while their parent is cancelled on another:
// the cancellation must not touch a child that is being destroyed.
TEST(Context, DroppingChildrenWhileParentIsCancelledIsSafe) {
  clk::Fake fake(kStart);
  for (int round = 0; round < 200; ++round) {
    auto [parent, cancel] = context::WithCancel(context::Background());
    std::vector<std::pair<context::Context, context::CancelFn>> kids;
    for (int i = 0; i < 8; ++i) kids.push_back(context::WithTimeout(parent, 1h, fake));
    std::jthread dropper([&] { kids.clear(); });
    cancel();
  }
  EXPECT_EQ(fake.PendingTimers(), 0u);
}

}  // namespace

// Join: done when either parent is, with that parent's error, the values of
// the first, the earlier deadline; neither parent is touched.
TEST(Context, JoinEndsWithEitherParentAndKeepsItsError) {
  clk::Fake fake;
  static const context::Key kWho{"who"};
  struct Case {
    const char* name;
    int end;  // 0: the first parent is cancelled, 1: the second, 2: the second's deadline, 3: the join itself
    global::Error want;
  };
  const Case cases[] = {
      {"first cancelled", 0, global::errs::kCanceled},
      {"second cancelled", 1, global::errs::kCanceled},
      {"second's deadline", 2, global::errs::kDeadline},
      {"own cancel", 3, global::errs::kCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, cancel_a] = context::WithCancel(context::WithValue(context::Background(), kWho, std::string("a")));
    auto [b, cancel_b] = context::WithTimeout(context::Background(), std::chrono::seconds(5), fake);
    auto [j, cancel_j] = context::Join(a, b);
    ASSERT_TRUE(j.Deadline());
    EXPECT_EQ(*j.Deadline(), *b.Deadline());
    ASSERT_NE(j.Value(kWho), nullptr);
    EXPECT_FALSE(j.IsDone());
    switch (c.end) {
      case 0: cancel_a(); break;
      case 1: cancel_b(); break;
      case 2: fake.Advance(std::chrono::seconds(5)); break;
      default: cancel_j(); break;
    }
    EXPECT_TRUE(j.IsDone());
    EXPECT_TRUE(j.Err().Is(c.want)) << j.Err().Text();
    EXPECT_EQ(a.IsDone(), c.end == 0);
    EXPECT_EQ(b.IsDone(), c.end == 1 || c.end == 2);
    cancel_a();
    cancel_b();
  }
  // A parent that is done already ends the join at once.
  auto [done, cancel_done] = context::WithCancel(context::Background());
  cancel_done();
  auto [j, cancel_j] = context::Join(context::Background(), done);
  EXPECT_TRUE(j.IsDone());
  cancel_j();
}
