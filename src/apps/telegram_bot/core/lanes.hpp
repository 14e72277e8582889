#pragma once
// One lane per chat: the updates of a chat run one after another, in the
// order they came, while other chats' run side by side on the same pool.
// An update that has read what the next one depends on (the chat's mode,
// a built-in's change of it) and is left with only long work to do, an
// agent turn above all, lets the lane go on early (ChatLanes::Release):
// the next update then runs beside it, so a second message is answered
// while a turn runs and a button pressed for a running turn reaches it.
//
// Nothing waits on a thread: an update behind a busy lane waits in the
// lane, and the lane's next update is handed to the pool when the one
// before it ends or lets go.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace telegram_bot::core {

class ChatLanes {
 public:
  /// Hands a task to the pool; false when the pool refuses it (full or
  /// stopping).
  using Submit = std::function<bool(std::function<void()>)>;
  /// The lane of one chat of one user's bot.
  using Key = std::pair<std::uint64_t, std::int64_t>;

  /// At most `capacity` updates wait in all lanes together.
  ChatLanes(Submit submit, std::size_t capacity);
  ChatLanes(const ChatLanes&) = delete;
  ChatLanes& operator=(const ChatLanes&) = delete;

  /// Runs `task` after the earlier updates of its lane; false, with the
  /// task left to the caller, when `capacity` updates wait already. An
  /// update whose lane is free starts on the pool, or on the calling thread
  /// when the pool refuses it.
  bool Run(Key key, std::function<void()>&& task);

  /// Inside a task that a lane runs: lets the lane's next update start
  /// now, before this task ends. Once per task; does nothing elsewhere.
  static void Release();

  /// Updates waiting behind a busy lane, in all lanes.
  std::size_t Waiting() const;

 private:
  struct Lane {
    std::deque<std::function<void()>> queue;
  };
  // What the running task of a lane knows of it.
  struct Current;
  static thread_local Current *current_;

  // What became of a lane's next update that the pool refused.
  struct Next {
    // To run on this thread, after the update that ended.
    std::function<void()> run_here;
    // Put back at the head of the lane, for the releasing update to start
    // when it ends.
    bool put_back = false;
  };

  void Execute(Key key, std::function<void()> task);
  // Starts the lane's next update, or frees the lane when none waits. On a
  // task's end (`at_end`) a next update the pool refuses is returned to
  // run on this thread; on an early release it waits for the task's end.
  Next Advance(const Key& key, bool at_end);

  Submit submit_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  // Busy lanes only; a lane without a running update is not kept.
  std::map<Key, Lane> lanes_;
  std::size_t waiting_ = 0;
};

}  // namespace telegram_bot::core
