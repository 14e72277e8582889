#include "apps/chat/friends/cards.hpp"

#include <string_view>
#include <utility>

#include "apps/chat/internal/log.hpp"
#include "bgjobs/bgjobs.hpp"

namespace chat::friends {
namespace {

constexpr std::string_view kCardPrefix = "chat-friendreq:";

}  // namespace

std::string FriendRequestCardID(const std::string& request_id) { return std::string(kCardPrefix) + request_id; }

void ShowFriendRequestCard(const std::string& initiator_handle, const ChatFriendRequest& r, CardHandler handler) {
  auto jobs = bgjobs::GetManager();
  if (!jobs || r.ID.empty()) return;
  bgjobs::JobBuilder card(FriendRequestCardID(r.ID), "@" + initiator_handle + " sent you a friend request");
  card.Icon("handshake")
      .Action("Accept", "accept", r.ID, "primary")
      .Action("Deny", "deny", r.ID)
      .Persistent()
      .Progress(0)
      .NeedsAttention()
      .Subject(r.ID);
  if (auto shown = jobs->Notify(card.Spec(), std::move(handler)); !shown.ok()) {
    internal::Log().Warnf("friend request card for %s: %v", r.ID, shown.error());
  }
}

void DismissFriendRequestCard(const std::string& request_id) {
  auto jobs = bgjobs::GetManager();
  if (!jobs || request_id.empty()) return;
  (void)jobs->Remove(FriendRequestCardID(request_id));
}

void RebindFriendRequestCards(const std::function<CardHandler(const std::string& request_id)>& handler_for) {
  auto jobs = bgjobs::GetManager();
  if (!jobs) return;
  for (const bgjobs::Job& j : jobs->ListByPrefix(kCardPrefix)) {
    jobs->RegisterActionHandler(j.ID, handler_for(j.ID.substr(kCardPrefix.size())));
  }
}

}  // namespace chat::friends
