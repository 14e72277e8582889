#include "webcli/cmdonlineservices/cmdonlineservices.hpp"

#include <mutex>
#include <utility>

#include "conf/config.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "webcli/helpers/command_tree.hpp"

namespace webcli::cmdonlineservices {

namespace internal {
struct State {
  std::mutex mu;
  ClientFactory factory;
};
}  // namespace internal

namespace {

internal::State& St() { return global::SlotOf<internal::State>().Get(); }

ClientFactory Factory() {
  auto& st = St();
  std::lock_guard lock(st.mu);
  return st.factory;
}

// The user sentence of a failed unlink (the cause when it carries none).
std::string Sentence(const global::Error& err) {
  if (const auto* ext = global::AsExtError(err); ext != nullptr && !ext->UserMessage.empty()) {
    return ext->UserMessage;
  }
  return err.Text();
}

global::Error RequestUnlink(std::uint64_t user_id) {
  auto factory = Factory();
  std::unique_ptr<Client> client = factory ? factory(user_id) : nullptr;
  if (!client) {
    return global::NewExtError(global::kCodeInternal, global::Errorf("no online-services client is available"),
                               kNoAnswerSentence);
  }
  return client->Unlink();
}

global::Error UnlinkAction(std::ostringstream& out, std::uint64_t user_id, bool force) {
  if (auto err = RequestUnlink(user_id); err) {
    if (const auto* ext = global::AsExtError(err)) ext->Log("unlink");
    if (!force) {
      out << global::Sprintf(
          "Failed to unlink from online services: %s\nUse --force / -f to clear the local connection without "
          "contacting the online services.\n",
          Sentence(err));
      return {};
    }
    out << "Could not contact online services. Forcing local unlink...\n";
  }
  auto& cfg = conf::Instance(conf::kCoreAppID);
  if (auto err = cfg.Set(user_id, kTokenKey, ""); err) return err;
  if (auto err = cfg.Set(user_id, kUUIDKey, ""); err) return err;
  // As the unlink route does: no wait for a verification stays, and the
  // parts that hang on the link (the dynamic DNS registration) hear of it.
  (void)cfg.Set(user_id, kWaitingKey, false);
  events::Default().Publish(events::OnlineServicesUnlinked{.UserID = user_id});
  out << "Successfully unlinked from online services.\n";
  return {};
}

}  // namespace

global::Installed<internal::State> InstallState() { return global::Install<internal::State>(); }

void SetClientFactory(ClientFactory factory) {
  auto& st = St();
  std::lock_guard lock(st.mu);
  st.factory = std::move(factory);
}

std::string Run(std::string_view line, std::uint64_t user_id) {
  helpers::CommandTree tree("online-services", "Online services management.", "v1.0.0");
  bool force = false;
  auto& unlink = tree.Command("unlink", "Unlinks the online services account.",
                              [&] { return UnlinkAction(tree.Out(), user_id, force); });
  unlink.add_flag("-f,--force", force,
                  "Force unlinking the online services account even if connection to online services is not "
                  "possible.");
  return tree.Run(line);
}

}  // namespace webcli::cmdonlineservices
