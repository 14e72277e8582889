// Friend request cards: an incoming request is also a notification card
// with Accept and Deny buttons. Cards outlive a restart in the job store
// while their handlers live in memory, so every start gives the kept cards
// a handler again.
#include "apps/chat/chat.hpp"
#include "apps/chat/friends.hpp"
#include "apps/chat/host_requests.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/records.hpp"
#include "bgjobs/bgjobs.hpp"

namespace chat {
namespace {

using internal::Log;

constexpr std::string_view kCardPrefix = "chat-friendreq:";
constexpr const char* kUnreachable = "Could not reach the chat server \xe2\x80\x94 try again.";

}  // namespace

std::string FriendRequestCardID(const std::string& request_id) { return std::string(kCardPrefix) + request_id; }

std::function<global::Error(const std::string&, const std::string&)> ChatApp::FriendRequestCardHandler(const std::string& request_id) {
  return [this, request_id](const std::string& action, const std::string&) -> global::Error {
    const std::string status = action == "accept" ? "accepted" : "denied";
    auto req = store_.First<ChatFriendRequest>("id = ?", {request_id});
    if (!req.ok() && !req.error().Is(global::errs::kNotFound)) return req.error();
    if (!req.ok() || req->Status != "pending") {
      // Answered or gone meanwhile: the card has nothing left to do.
      DismissFriendRequestCard(request_id);
      return {};
    }
    if (ServerIsRemote(store_, req->ServerID)) {
      // The host decides; its result removes the card.
      if (SendFriendRequestRespond(UserIDForPubkey(store_, req->RecipientPubkey), req->ServerID, request_id,
                                   action == "accept" ? "accept" : "deny")) {
        return {};
      }
      (void)bgjobs::Update(FriendRequestCardID(request_id)).Description(kUnreachable).Apply();
      return global::Error::New("not connected to the chat server");
    }
    auto r = ResolveFriendRequest(request_id, status, req->RecipientPubkey);
    return r.ok() ? global::Error{} : r.error();
  };
}

void ChatApp::NotifyFriendRequestCard(const std::string& initiator_handle, const ChatFriendRequest& r) {
  auto jobs = bgjobs::GetManager();
  if (!jobs || r.ID.empty()) return;
  // Only the recipient's own instance shows one.
  if (UserIDForPubkey(store_, r.RecipientPubkey) == 0) return;
  bgjobs::JobBuilder card(FriendRequestCardID(r.ID), "@" + initiator_handle + " sent you a friend request");
  card.Icon("handshake")
      .Action("Accept", "accept", r.ID, "primary")
      .Action("Deny", "deny", r.ID)
      .Persistent()
      .Progress(0)
      .NeedsAttention()
      .Subject(r.ID);
  if (auto shown = jobs->Notify(card.Spec(), FriendRequestCardHandler(r.ID)); !shown.ok()) {
    Log().Warnf("friend request card for %s: %v", r.ID, shown.error());
  }
}

void ChatApp::DismissFriendRequestCard(const std::string& request_id) {
  auto jobs = bgjobs::GetManager();
  if (!jobs || request_id.empty()) return;
  (void)jobs->Remove(FriendRequestCardID(request_id));
}

void ChatApp::ReclaimFriendRequestCards() {
  auto jobs = bgjobs::GetManager();
  if (!jobs) return;
  auto pending = store_.Find<ChatFriendRequest>("status = ?", {"pending"});
  if (!pending.ok()) return;
  for (const ChatFriendRequest& r : *pending) {
    // Requests of contact invites are answered on the friends page only.
    if (r.ServerID != "contact") NotifyFriendRequestCard(HandleForPubkey(r.InitiatorPubkey), r);
  }
  // Cards kept from before the restart get a live handler again.
  for (const bgjobs::Job& j : jobs->ListByPrefix(kCardPrefix)) {
    jobs->RegisterActionHandler(j.ID, FriendRequestCardHandler(j.ID.substr(kCardPrefix.size())));
  }
}

}  // namespace chat
