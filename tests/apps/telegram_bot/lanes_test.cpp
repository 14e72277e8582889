// A chat's updates run in the order they came, whatever order the pool
// runs its tasks in; other chats' run beside them.
#include "apps/telegram_bot/core/lanes.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using telegram_bot::core::ChatLanes;

// A pool whose tasks run only when the test runs them.
struct FakePool {
  std::deque<std::function<void()>> tasks;
  bool refuse = false;

  ChatLanes::Submit Submitter() {
    return [this](std::function<void()> task) {
      if (refuse) return false;
      tasks.push_back(std::move(task));
      return true;
    };
  }
  // Runs the task handed over `index`-th among those waiting.
  void RunAt(std::size_t index) {
    auto task = std::move(tasks.at(index));
    tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(index));
    task();
  }
};

class ChatLanesTest : public ::testing::Test {
 protected:
  std::function<void()> Note(std::string what) {
    return [this, what] { log.push_back(what); };
  }
  FakePool pool;
  std::vector<std::string> log;
};

TEST_F(ChatLanesTest, AChatsUpdatesRunInTurnWhileOtherChatsRunBeside) {
  ChatLanes lanes(pool.Submitter(), 8);
  ASSERT_TRUE(lanes.Run({1, 10}, Note("a")));
  ASSERT_TRUE(lanes.Run({1, 10}, Note("b")));
  ASSERT_TRUE(lanes.Run({1, 20}, Note("c")));
  // The same chat ID under another user's bot is another chat.
  ASSERT_TRUE(lanes.Run({2, 10}, Note("d")));
  // "b" waits in its lane, not on the pool.
  ASSERT_EQ(pool.tasks.size(), 3u);
  EXPECT_EQ(lanes.Waiting(), 1u);

  pool.RunAt(2);  // d
  pool.RunAt(1);  // c
  EXPECT_EQ(pool.tasks.size(), 1u) << "b is handed over only once a has run";
  pool.RunAt(0);  // a, which hands b over
  ASSERT_EQ(pool.tasks.size(), 1u);
  EXPECT_EQ(lanes.Waiting(), 0u);
  pool.RunAt(0);
  EXPECT_EQ(log, (std::vector<std::string>{"d", "c", "a", "b"}));

  // Every lane is free again: the next update starts at once.
  ASSERT_TRUE(lanes.Run({1, 10}, Note("e")));
  EXPECT_EQ(pool.tasks.size(), 1u);
}

TEST_F(ChatLanesTest, AReleasedUpdateLetsTheNextRunBesideIt) {
  ChatLanes lanes(pool.Submitter(), 8);
  // Outside a lane's task a release does nothing.
  ChatLanes::Release();
  ASSERT_TRUE(lanes.Run({1, 10}, [&] {
    log.push_back("turn starts");
    ChatLanes::Release();
    ChatLanes::Release();  // once is enough
    // The next update of the chat runs while this one still does.
    EXPECT_EQ(pool.tasks.size(), 1u);
    pool.RunAt(0);
    log.push_back("turn ends");
  }));
  ASSERT_TRUE(lanes.Run({1, 10}, Note("meanwhile")));
  pool.RunAt(0);
  EXPECT_EQ(log, (std::vector<std::string>{"turn starts", "meanwhile", "turn ends"}));
  // The released update's end hands nothing over twice, and the lane is
  // free.
  EXPECT_TRUE(pool.tasks.empty());
  ASSERT_TRUE(lanes.Run({1, 10}, Note("next")));
  EXPECT_EQ(pool.tasks.size(), 1u);
}

TEST_F(ChatLanesTest, APoolThatRefusesKeepsTheOrder) {
  ChatLanes lanes(pool.Submitter(), 8);
  // A free lane whose pool refuses runs the update on the caller's thread.
  pool.refuse = true;
  ASSERT_TRUE(lanes.Run({1, 10}, Note("inline")));
  EXPECT_EQ(log, (std::vector<std::string>{"inline"}));

  // Refused at a release, the next update runs when the releasing one ends;
  // refused at an end, it runs on the same thread.
  pool.refuse = false;
  ASSERT_TRUE(lanes.Run({1, 10}, [&] {
    pool.refuse = true;
    ChatLanes::Release();
    log.push_back("released");
  }));
  ASSERT_TRUE(lanes.Run({1, 10}, Note("second")));
  ASSERT_TRUE(lanes.Run({1, 10}, Note("third")));
  pool.RunAt(0);
  EXPECT_EQ(log, (std::vector<std::string>{"inline", "released", "second", "third"}));
  EXPECT_TRUE(pool.tasks.empty());
  EXPECT_EQ(lanes.Waiting(), 0u);
}

TEST_F(ChatLanesTest, TheWaitingUpdatesAreBoundedAndAFailingUpdateFreesItsLane) {
  ChatLanes lanes(pool.Submitter(), 1);
  ASSERT_TRUE(lanes.Run({1, 10}, [] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(lanes.Run({1, 10}, Note("b")));
  // Full: the update is left to the caller, untouched.
  std::function<void()> c = Note("c");
  EXPECT_FALSE(lanes.Run({1, 10}, std::move(c)));
  ASSERT_TRUE(c);
  c();
  // A free lane takes an update however many wait elsewhere.
  ASSERT_TRUE(lanes.Run({1, 20}, Note("other")));

  // The failure reaches the pool, and the lane goes on.
  EXPECT_THROW(pool.RunAt(0), std::runtime_error);
  ASSERT_EQ(pool.tasks.size(), 2u);
  pool.RunAt(1);
  pool.RunAt(0);
  EXPECT_EQ(log, (std::vector<std::string>{"c", "b", "other"}));
  EXPECT_EQ(lanes.Waiting(), 0u);
}

}  // namespace
