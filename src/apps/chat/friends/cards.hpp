#pragma once
// Friend request cards: an incoming request is also a notification card on
// the background-job service, with Accept and Deny buttons. Cards outlive a
// restart in the job store while their handlers live in memory; the
// friends room gives the kept cards a handler again at every start. Each
// call does nothing while the service is not running.
#include <functional>
#include <string>

#include "apps/chat/dm/records.hpp"
#include "global/error.hpp"

namespace chat::friends {

/// What a card's button does: `action` is "accept" or "deny".
using CardHandler = std::function<global::Error(const std::string& action, const std::string& data)>;

/// The card id of a friend request on the background-job service.
std::string FriendRequestCardID(const std::string& request_id);
/// Shows the card of the pending request `r` from `initiator_handle`,
/// answered by `handler`; a failure is logged.
void ShowFriendRequestCard(const std::string& initiator_handle, const ChatFriendRequest& r, CardHandler handler);
void DismissFriendRequestCard(const std::string& request_id);
/// Gives every kept card of a friend request the handler `handler_for`
/// makes for its request id.
void RebindFriendRequestCards(const std::function<CardHandler(const std::string& request_id)>& handler_for);

}  // namespace chat::friends
