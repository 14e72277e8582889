// The owner's notification of a finished or waiting run.

#include "apps/agents/notify.hpp"

#include <charconv>

#include "apps/agents/internal/log.hpp"
#include "apps/agents/settings.hpp"
#include "global/json.hpp"
#include "notifications/message/message_builder.hpp"
#include "notifications/registry.hpp"

namespace agents {

using internal::Log;

namespace {

std::string Trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

void Notifier::Send(const context::Context&, std::uint64_t user, const std::string& session, const std::string& kind,
                    const std::string& title, const std::string& body) const {
  const std::string raw = Trim(cfg_->Get(user, kNotifyServiceID));
  if (raw.empty()) return;
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), id);
  if (ec != std::errc() || end != raw.data() + raw.size()) {
    Log().Errorf("notify.serviceID %q is not a service id", raw);
    return;
  }
  if (kind == kNotifyCompletion) {
    if (!cfg_->Get(user, kNotifyOnCompletion)) return;
  } else if (kind == kNotifyNeedsAnswer) {
    if (!cfg_->Get(user, kNotifyOnNeedsAnswer)) return;
  } else {
    return;
  }
  auto svc = notifications::DefaultRegistry().GetForUser(user, id);
  if (!svc.ok()) {
    if (svc.error().Is(notifications::ErrServiceNotOwned)) {
      Log().Warnf("notification service %d not owned by user %d — dropped", id, user);
    } else {
      Log().Errorf("notification service %d unavailable: %v", id, svc.error());
    }
    return;
  }
  const notifications::BuiltMessage msg = notifications::NewMessage()
                                              .SetTitle(title)
                                              .SetMessage(body)
                                              .SetRcpt("")
                                              .SetContext({{"sessionID", session}, {"kind", kind}})
                                              .Build();
  // A webhook's message is the JSON body it posts, and it posts no title:
  // the notice goes as one JSON object, else no POST hook could take it.
  std::string message = msg.message;
  if ((*svc)->GetType() == notifications::kTypeWebhook)
    message = json::Dump(
        json::Value{{"title", msg.title}, {"message", msg.message}, {"sessionID", session}, {"kind", kind}});
  if (auto err = (*svc)->Send(msg.title, message, msg.rcpt)) Log().Errorf("notification send: %v", err);
}

}  // namespace agents
