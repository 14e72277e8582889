// The friend request cards in the friends room: the handler behind a
// card's buttons, which answers the request here or through its host, and
// the cards of the pending requests shown again at every start. The cards
// themselves are kept by cards.hpp.
#include "apps/chat/dm/records.hpp"
#include "apps/chat/friends/cards.hpp"
#include "apps/chat/friends/room.hpp"
#include "bgjobs/bgjobs.hpp"

namespace chat::friends {
namespace {

constexpr const char* kUnreachable = "Could not reach the chat server \xe2\x80\x94 try again.";

}  // namespace

std::function<global::Error(const std::string&, const std::string&)> Room::FriendRequestCardHandler(
    const std::string& request_id) {
  return [this, request_id](const std::string& action, const std::string&) -> global::Error {
    const std::string status = action == "accept" ? "accepted" : "denied";
    auto req = store_.First<ChatFriendRequest>("id = ?", {request_id});
    if (!req.ok() && !req.error().Is(global::errs::kNotFound)) return req.error();
    if (!req.ok() || req->Status != "pending") {
      // Answered or gone meanwhile: the card has nothing left to do.
      friends::DismissFriendRequestCard(request_id);
      return {};
    }
    if (env_.server_remote(req->ServerID)) {
      // The host decides; its result removes the card.
      if (SendFriendRequestRespond(env_.user_for_pubkey(store_, req->RecipientPubkey), req->ServerID, request_id,
                                   action == "accept" ? "accept" : "deny")) {
        return {};
      }
      (void)bgjobs::Update(friends::FriendRequestCardID(request_id)).Description(kUnreachable).Apply();
      return global::Error::New("not connected to the chat server");
    }
    auto r = ResolveFriendRequest(request_id, status, req->RecipientPubkey);
    return r.ok() ? global::Error{} : r.error();
  };
}

void Room::NotifyFriendRequestCard(const std::string& initiator_handle, const ChatFriendRequest& r) {
  if (!bgjobs::GetManager() || r.ID.empty()) return;
  // Only the recipient's own instance shows one.
  if (env_.user_for_pubkey(store_, r.RecipientPubkey) == 0) return;
  friends::ShowFriendRequestCard(initiator_handle, r, FriendRequestCardHandler(r.ID));
}

void Room::ReclaimFriendRequestCards() {
  if (!bgjobs::GetManager()) return;
  auto pending = store_.Find<ChatFriendRequest>("status = ?", {"pending"});
  if (!pending.ok()) return;
  for (const ChatFriendRequest& r : *pending) {
    // Requests of contact invites are answered on the friends page only.
    if (r.ServerID != "contact") NotifyFriendRequestCard(env_.handle_for(r.InitiatorPubkey), r);
  }
  // Cards kept from before the restart get a live handler again.
  friends::RebindFriendRequestCards([this](const std::string& id) { return FriendRequestCardHandler(id); });
}

}  // namespace chat::friends
