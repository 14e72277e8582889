#pragma once
// Asking the user before a tool acts on their behalf.
//
//   auto ok = aichat::RequestConfirmation(c, user_id, conversation_id, "HTTP request — allow?",
//                                         {{.Label = "url", .Value = url}});
//   if (!ok.ok()) return ok.error();
//   if (!*ok) return global::Error::New("user denied the request");
//
// Inside a chat session with its own confirmation mechanism the request goes
// to the session's function (WithSessionConfirm); otherwise the user's
// browsers get the card "aichat-tool-confirm" and the answer comes back
// through ResolveConfirmation, called from the front ends' own routes.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/slot.hpp"

namespace aichat {

/// One line of a confirmation card.
struct ConfirmField {
  std::string Label;
  std::string Value;
  /// Show the value verbatim in a monospaced block (request bodies).
  bool Code = false;

  static void Describe(rec::Record<ConfirmField>& r) {
    r.Name("aichat.ConfirmField");
    r.Field("Label", &ConfirmField::Label).Json("label");
    r.Field("Value", &ConfirmField::Value).Json("value");
    r.Field("Code", &ConfirmField::Code).Json("code").OmitEmpty();
  }
  bool operator==(const ConfirmField&) const = default;
};

/// A chat session's own confirmation: approved, or false for a refusal.
using SessionConfirmFunc = std::function<global::Result<bool>(
    const context::Context& c, std::uint64_t user_id, std::string_view session_id, std::string_view title,
    const std::vector<ConfirmField>& fields)>;

/// A context whose confirmations go to `confirm` with the given user and
/// session instead of the browsers.
context::Context WithSessionConfirm(const context::Context& c, std::uint64_t user_id, std::string session_id,
                                    SessionConfirmFunc confirm);

/// Asks the user and waits for the answer: true approved, false refused.
/// Waits at most one hour on the default clock ("confirmation timed out
/// after 1h0m0s") and ends with the context's error when `c` ends; both mark
/// a stored card "expired". A conversation ID other than 0 stores the card
/// in ai_messages (a failed insert is not reported). Inside a request task
/// the wait parks the task, not the thread.
global::Result<bool> RequestConfirmation(const context::Context& c, std::uint64_t user_id,
                                         std::uint64_t conversation_id, std::string_view title,
                                         std::vector<ConfirmField> fields);

/// Answers an open confirmation for its owner. Fails with "confirmation not
/// found or already resolved" (unknown, answered, expired or withdrawn) or
/// "not your confirmation" (it stays open). Never blocks.
global::Error ResolveConfirmation(std::string_view confirm_id, bool approved, std::uint64_t user_id);

/// One open confirmation (diagnostics and tests).
struct PendingConfirmation {
  std::string ConfirmID;
  std::uint64_t UserID = 0;
  std::uint64_t MessageID = 0;
};
/// The confirmations waiting for an answer, in no fixed order.
std::vector<PendingConfirmation> ListPendingConfirmations();

/// The pending table of one server. A fresh, empty one stays installed until
/// the returned owner ends.
struct ConfirmState;
global::Installed<ConfirmState> InstallConfirmState();

}  // namespace aichat
