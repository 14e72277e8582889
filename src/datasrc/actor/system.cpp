#include "datasrc/actor/system.hpp"

#include <atomic>
#include <shared_mutex>
#include <vector>

#include "datasrc/internal/log.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"

namespace datasrc::actor {
namespace {

// "wasm error:" is a trap (the module's memory may be half-updated),
// "module is closed" a module closed under the instance, and "instance is
// closed:" an instance the runtime stopped for good (a call that ran past
// its deadline, a heap out of memory): none of them runs another call.
bool IsBrokenInstance(const core::Response& r) {
  return !r.Result && (r.Error.find("wasm error:") != std::string::npos ||
                       r.Error.find("module is closed") != std::string::npos ||
                       r.Error.find("instance is closed:") != std::string::npos);
}

core::Response Fail(std::string text) { return pluginmgr::types::FailureResponse(std::move(text)); }

}  // namespace

std::string StreamID(const core::Command& cmd) {
  std::string id = cmd.Name;
  if (cmd.Params.is_object()) {
    for (auto it = cmd.Params.begin(); it != cmd.Params.end(); ++it) {  // keys in byte order
      id += '_';
      id += it.key();
      id += '=';
      id += json::FormatV(it.value());
    }
  }
  return id;
}

bool IsNonIdempotent(const std::string& command) {
  return command == "createOrders" || command == "cancelOrders" || command == "modifyOrders";
}

// One upstream subscription and its subscribers.
struct Stream {
  std::string id;
  std::shared_ptr<Queue> source;
  std::function<void()> cancel;
  std::shared_mutex mu;
  std::vector<QueuePtr> subscribers;
  std::atomic<bool> stop{false};
  context::Context ctx = context::Background();
  context::CancelFn end_fan_out = [] {};
  // Joined by whoever ends the stream (Stop, JoinEnded), never by the task
  // itself: the manager keeps its streams until their tasks are joined, and
  // outlives them (see StreamManager::Subscribe).
  std::jthread fan_out;
};

class StreamManager : public std::enable_shared_from_this<StreamManager> {
 public:
  StreamManager(std::uint64_t id, core::DataSourcePtr ds) : connection_id_(id), data_source_(std::move(ds)) {}

  // `closed` when the manager was shut down before this call could add to
  // it: the caller takes the connection's current manager instead. A shut
  // down manager starts no task, so every task it started was joined by
  // ShutdownAll while its caller still held the manager, and no task ever
  // lets go of the manager's last reference (nor of its stream's) itself.
  global::Error Subscribe(const core::Command& cmd, const QueuePtr& queue, std::string& stream_id, bool& closed) {
    stream_id = StreamID(cmd);
    JoinEnded();
    std::lock_guard lk(mu_);
    closed = closed_;
    if (closed) return {};
    if (auto it = streams_.find(stream_id); it != streams_.end()) {
      std::unique_lock slk(it->second->mu);
      it->second->subscribers.push_back(queue);
      return {};
    }
    // The upstream outlives the subscriber's request.
    core::Response r = data_source_->HandleCommand(context::Background(), cmd);
    if (!r.Result) return global::Errorf("stream command failed: %s", r.Error);
    if (!r.Stream) return global::Error::New("datasource must return map with 'channel' and 'cancel'");
    if (!r.Stream->Channel) {
      Log().Debugf("failed to extract the stream's channel. Value type: %T", nullptr);
      return global::Error::New("datasource did not return valid stream channel");
    }
    if (!r.Stream->Cancel) {
      Log().Debugf("failed to extract the stream's cancel function. Value type: %T", nullptr);
      return global::Error::New("datasource did not return valid cancel function");
    }
    auto s = std::make_shared<Stream>();
    s->id = stream_id;
    s->source = r.Stream->Channel;
    s->cancel = r.Stream->Cancel;
    s->subscribers.push_back(queue);
    streams_[stream_id] = s;
    std::tie(s->ctx, s->end_fan_out) = context::WithCancel(context::Background());
    std::weak_ptr<StreamManager> self = weak_from_this();
    s->fan_out = std::jthread([self, s] { FanOut(self, s); });
    return {};
  }

  void Unsubscribe(const std::string& stream_id, const QueuePtr& queue) {
    std::shared_ptr<Stream> ended;
    {
      std::lock_guard lk(mu_);
      auto it = streams_.find(stream_id);
      if (it == streams_.end()) return;
      bool empty = false;
      {
        std::unique_lock slk(it->second->mu);
        std::erase(it->second->subscribers, queue);
        empty = it->second->subscribers.empty();
      }
      queue->Close();
      if (!empty) return;
      ended = it->second;
      streams_.erase(it);
    }
    Stop(ended);
  }

  void ShutdownAll() {
    std::map<std::string, std::shared_ptr<Stream>> all;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      all.swap(streams_);
    }
    for (auto& [id, s] : all) Stop(s);
    JoinEnded();
  }

  std::size_t Count() const {
    std::lock_guard lk(mu_);
    return streams_.size();
  }

  ~StreamManager() { ShutdownAll(); }

 private:
  // Cancels the upstream and ends the fan-out task, which closes the
  // subscribers still listed. Never called from the fan-out task itself.
  static void Stop(const std::shared_ptr<Stream>& s) {
    if (s->cancel) s->cancel();
    s->stop = true;
    s->end_fan_out();
    if (s->fan_out.joinable() && s->fan_out.get_id() != std::this_thread::get_id()) s->fan_out.join();
  }

  static void FanOut(std::weak_ptr<StreamManager> owner, std::shared_ptr<Stream> s) {
    for (;;) {
      auto item = s->source->Receive(s->ctx);
      if (!item.ok()) {
        if (!s->stop) {
          // The source ended: forget the stream, so the next subscription
          // opens a new upstream.
          // The manager keeps it until the task is joined, so the task
          // never ends as the stream's last owner, with the upstream's
          // clean-up still to run after the program moved on.
          if (auto m = owner.lock()) {
            std::lock_guard lk(m->mu_);
            if (auto it = m->streams_.find(s->id); it != m->streams_.end() && it->second == s) {
              m->ended_.push_back(s);
              m->streams_.erase(it);
            }
          }
        }
        break;
      }
      std::shared_lock slk(s->mu);
      for (const QueuePtr& q : s->subscribers) {
        core::StreamData copy = *item;
        q->TrySend(copy);  // a full queue misses this value
      }
    }
    std::vector<QueuePtr> left;
    {
      std::unique_lock slk(s->mu);
      left.swap(s->subscribers);
    }
    for (const QueuePtr& q : left) q->Close();
  }

  // Joins the tasks of streams whose source ended; each has left its loop,
  // so the wait is for its last closes only.
  void JoinEnded() {
    std::vector<std::shared_ptr<Stream>> ended;
    {
      std::lock_guard lk(mu_);
      ended.swap(ended_);
    }
    for (auto& s : ended) {
      if (s->fan_out.joinable() && s->fan_out.get_id() != std::this_thread::get_id()) s->fan_out.join();
    }
  }

  const std::uint64_t connection_id_;
  core::DataSourcePtr data_source_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<Stream>> ended_;  // source ended, task not joined yet
  bool closed_ = false;  // ShutdownAll ran (mu_)
};

System::~System() { Shutdown(); }

std::mutex& System::RecoveryLock(std::uint64_t connection_id) {
  std::lock_guard lk(recovery_mu_);
  auto& slot = recovery_locks_[connection_id];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

core::Response System::Request(const context::Context& c, std::uint64_t connection_id, const core::Command& cmd) {
  auto inst = registry_.GetInstance(connection_id);
  if (!inst.ok()) return Fail(global::Sprintf("failed to get data source instance: %v", inst.error()));
  const core::DataSourcePtr failed = std::move(*inst);
  core::Response first = failed->HandleCommand(c, cmd);
  if (!IsBrokenInstance(first)) return first;

  core::DataSourcePtr next;
  {
    std::lock_guard lk(RecoveryLock(connection_id));
    auto again = registry_.GetInstance(connection_id);
    if (!again.ok()) return Fail(global::Sprintf("failed to get data source instance after recovery: %v", again.error()));
    next = *again;
    if (next == failed) {
      Log().Warnf("WASM runtime error on connection %d, evicting instance and retrying: %s", connection_id,
                  first.Error);
      if (auto err = registry_.RemoveInstance(connection_id)) {
        Log().Errorf("Failed to remove corrupted instance for connection %d: %v", connection_id, err);
      }
      auto rebuilt = registry_.GetInstance(connection_id);
      if (!rebuilt.ok()) {
        return Fail(global::Sprintf("failed to recreate data source instance after WASM error: %v", rebuilt.error()));
      }
      next = *rebuilt;
    }
  }
  // The instance is healthy again, but an order command may have reached
  // the exchange before the module broke: resending it could place it twice.
  if (IsNonIdempotent(cmd.Name)) return first;
  return next->HandleCommand(c, cmd);
}

global::Result<std::pair<QueuePtr, std::string>> System::Subscribe(std::uint64_t connection_id,
                                                                   const core::Command& cmd) {
  auto queue = std::make_shared<Queue>(kSubscriberQueueSize);
  std::string id;
  // A manager taken here may be removed (and shut down) before the
  // subscription reaches it; the subscription then goes to the one that
  // follows it.
  for (bool closed = true; closed;) {
    std::shared_ptr<StreamManager> m;
    {
      std::lock_guard lk(mu_);
      auto it = managers_.find(connection_id);
      if (it != managers_.end()) {
        m = it->second;
      } else {
        auto inst = registry_.GetInstance(connection_id);
        if (!inst.ok()) return global::Errorf("failed to get data source instance: %w", inst.error());
        m = std::make_shared<StreamManager>(connection_id, *inst);
        managers_[connection_id] = m;
      }
    }
    if (auto err = m->Subscribe(cmd, queue, id, closed)) return err;
  }
  return std::make_pair(queue, id);
}

void System::Unsubscribe(std::uint64_t connection_id, const std::string& stream_id, const QueuePtr& queue) {
  std::shared_ptr<StreamManager> m;
  {
    std::lock_guard lk(mu_);
    auto it = managers_.find(connection_id);
    if (it == managers_.end()) return;
    m = it->second;
  }
  m->Unsubscribe(stream_id, queue);
}

void System::RemoveConnection(std::uint64_t connection_id) {
  std::shared_ptr<StreamManager> m;
  {
    std::lock_guard lk(mu_);
    auto it = managers_.find(connection_id);
    if (it == managers_.end()) return;
    m = std::move(it->second);
    managers_.erase(it);
  }
  m->ShutdownAll();
}

global::Error System::DropConnection(std::uint64_t connection_id) {
  std::shared_ptr<StreamManager> m;
  core::DataSourcePtr inst;
  {
    // Subscribe builds its stream manager under this lock: taking both the
    // manager and the instance here leaves it nothing old to start from.
    std::lock_guard lk(mu_);
    if (auto it = managers_.find(connection_id); it != managers_.end()) {
      m = std::move(it->second);
      managers_.erase(it);
    }
    inst = registry_.TakeInstance(connection_id);
  }
  // Streams first: their cancels may still call into the instance.
  if (m) m->ShutdownAll();
  if (inst) {
    if (auto err = inst->Shutdown()) return global::Errorf("failed to shutdown instance: %w", err);
  }
  return {};
}

void System::Shutdown() {
  std::map<std::uint64_t, std::shared_ptr<StreamManager>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(managers_);
  }
  for (auto& [id, m] : all) m->ShutdownAll();
}

std::size_t System::StreamCount(std::uint64_t connection_id) const {
  std::lock_guard lk(mu_);
  auto it = managers_.find(connection_id);
  return it == managers_.end() ? 0 : it->second->Count();
}

}  // namespace datasrc::actor
