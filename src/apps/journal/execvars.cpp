// Execution variables: the user's typed trade attributes, with nine
// defaults for a user who has none.

#include "apps/journal/internal/common.hpp"
#include "apps/journal/internal/handlers.hpp"
#include "apps/journal/journal.hpp"
#include "apps/journal/types/records.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"

namespace journal {
namespace {

using internal::IDBody;
using types::EVOption;
using types::ExecutionVariableDefinition;
using Options = std::optional<std::vector<EVOption>>;
using Roles = std::optional<std::vector<std::string>>;

constexpr std::string_view kUpdated = "journal-execution-variables-updated";

// The create and the update body: a create names the scope, strategy and
// key and must give the input type and capture points; an update names the
// variable and may archive it.
template <bool kUpdate>
struct VariableBodyT {
  std::uint64_t ID = 0;
  std::string Scope;
  std::uint64_t StrategyID = 0;
  std::string Key;
  std::string Label;
  std::string InputType;
  Options Opts;
  std::string CaptureOn;
  bool Required = false;
  Roles AnalyticsRoles;
  std::int64_t SortOrder = 0;
  bool Archived = false;
  static void Describe(rec::Record<VariableBodyT>& r) {
    using B = VariableBodyT;
    if constexpr (kUpdate) {
      r.Field("ID", &B::ID).Json("id").Rules("required");
    } else {
      r.Field("Scope", &B::Scope).Json("scope").Rules("required");
      r.Field("StrategyID", &B::StrategyID).Json("strategyId");
      r.Field("Key", &B::Key).Json("key").Rules("required");
    }
    // Only a create must give these.
    auto given_on_create = [](rec::FieldBuilder f) {
      if (!kUpdate) f.Rules("required");
    };
    r.Field("Label", &B::Label).Json("label").Rules("required");
    given_on_create(r.Field("InputType", &B::InputType).Json("inputType"));
    r.Field("Options", &B::Opts).Json("options");
    given_on_create(r.Field("CaptureOn", &B::CaptureOn).Json("captureOn"));
    r.Field("Required", &B::Required).Json("required");
    r.Field("AnalyticsRoles", &B::AnalyticsRoles).Json("analyticsRoles");
    r.Field("SortOrder", &B::SortOrder).Json("sortOrder");
    if constexpr (kUpdate) r.Field("Archived", &B::Archived).Json("archived");
  }
};
using CreateBody = VariableBodyT<false>;
using UpdateBody = VariableBodyT<true>;

db::Owned<ExecutionVariableDefinition> Variables(web::Ctx& c, const db::DB& h, std::uint64_t uid) {
  return internal::Own<ExecutionVariableDefinition>(c, h, uid, "Execution variable not found", kUpdated);
}

ExecutionVariableDefinition Seed(std::uint64_t uid, std::int64_t order, const char* key, const char* label,
                                 const char* input, Options opts, const char* capture, Roles roles) {
  return {.UserID = uid, .Scope = "global", .Key = key, .Label = label, .InputType = input,
          .Options = std::move(opts), .CaptureOn = capture, .AnalyticsRoles = std::move(roles), .SortOrder = order};
}

}  // namespace

global::Error SeedExecutionVariables(const db::DB& h, std::uint64_t user_id) {
  auto n = h.Count<ExecutionVariableDefinition>("user_id = ?", {user_id});
  if (!n.ok()) return n.error();
  if (*n > 0) return {};
  using V = std::vector<EVOption>;
  using R = std::vector<std::string>;
  const auto na = EVOption{"na", "N/A"};
  std::vector<ExecutionVariableDefinition> rows = {
      Seed(user_id, 1, "level_approach", "Level Approach", "enum",
           V{{"slow_grind", "Slow Grind"}, {"fast_spike", "Fast Spike"}, {"unclear", "Unclear"}, na},
           "setup,position", R{"filter", "group_by"}),
      Seed(user_id, 2, "volume", "Volume", "enum",
           V{{"increasing", "Increasing"}, {"decreasing", "Decreasing"}, {"flat", "Flat"}, {"unclear", "Unclear"}, na},
           "setup,position", R{"filter", "group_by"}),
      Seed(user_id, 3, "duration_of_regime", "Duration of Regime", "enum",
           V{{"lt_2h", "<2 hrs"},
             {"2_4h", "2\u20134 hrs"},
             {"4_8h", "4\u20138 hrs"},
             {"8_24h", "8\u201324 hrs"},
             {"gt_24h", "24 hrs+"},
             na},
           "setup,position", R{"filter", "group_by", "heatmap"}),
      Seed(user_id, 4, "early_exit", "Early Exit", "bool", std::nullopt, "position,review", R{"filter"}),
      Seed(user_id, 5, "exit_reason", "Reason for Exit", "enum",
           V{{"hit_sl", "Hit SL"},
             {"hit_tp", "Hit TP"},
             {"hit_trailed_sl", "Hit Trailed SL"},
             {"hit_time_limit", "Hit Time Limit"},
             {"broken_fta", "Broken FTA"},
             {"discretion", "Discretion"},
             {"other", "Other"}},
           "position,review", R{"filter", "group_by"}),
      Seed(user_id, 6, "excess_pnl_r", "Excess P&L (in R)", "number", std::nullopt, "review", R{"headline"}),
      Seed(user_id, 7, "followed_plan", "Followed Plan", "bool", std::nullopt, "review", std::nullopt),
      Seed(user_id, 8, "adherence_score", "Adherence Score (0\u2013100)", "number", std::nullopt, "review",
           R{"headline"}),
      Seed(user_id, 9, "reviewer_note", "Reviewer Note", "text", std::nullopt, "review", std::nullopt),
  };
  const global::Time now = global::Time::Now();
  for (auto& r : rows) r.Created = r.Updated = now;
  return h.InsertMany(rows);
}

void JournalApp::ListExecutionVariables(web::Ctx& c) {
  internal::ReplyRows<ExecutionVariableDefinition>(c, store_.WithContext(c.Context()), "user_id = ?",
                                                   {session::GetUserID(c)}, "sort_order ASC, label ASC",
                                                   "Failed to list execution variables");
}

void JournalApp::CreateExecutionVariable(web::Ctx& c) {
  CreateBody b;
  if (!global::ReadJSON(c, b)) return;
  const std::uint64_t uid = session::GetUserID(c);
  const global::Time now = global::Time::Now();
  ExecutionVariableDefinition d{.UserID = uid, .Scope = b.Scope, .StrategyID = b.StrategyID, .Key = b.Key,
                                .Label = b.Label, .InputType = b.InputType, .Options = b.Opts,
                                .CaptureOn = b.CaptureOn, .Required = b.Required,
                                .AnalyticsRoles = b.AnalyticsRoles, .SortOrder = b.SortOrder, .Created = now,
                                .Updated = now};
  internal::ReplyCreated(c, Variables(c, store_.WithContext(c.Context()), uid), d,
                         "Failed to create execution variable");
}

void JournalApp::UpdateExecutionVariable(web::Ctx& c) {
  UpdateBody b;
  if (!global::ReadJSON(c, b)) return;
  auto d = Variables(c, store_.WithContext(c.Context()), session::GetUserID(c))
               .Patch(b.ID,
                      {"Label", "InputType", "CaptureOn", "Options", "Required", "AnalyticsRoles", "SortOrder",
                       "Archived", "Updated"},
                      [&](ExecutionVariableDefinition& d) {
                        d.Label = b.Label;
                        if (!b.InputType.empty()) d.InputType = b.InputType;
                        if (!b.CaptureOn.empty()) d.CaptureOn = b.CaptureOn;
                        d.Options = b.Opts;
                        d.Required = b.Required;
                        d.AnalyticsRoles = b.AnalyticsRoles;
                        d.SortOrder = b.SortOrder;
                        d.Archived = b.Archived;
                        d.Updated = global::Time::Now();
                      });
  if (!d.ok()) return internal::ReplyOwnedError(c, d.error(), "Failed to update execution variable");
  global::ReplyOK(c, *d);
}

void JournalApp::DeleteExecutionVariable(web::Ctx& c) {
  IDBody b;
  if (!global::ReadJSON(c, b)) return;
  auto d = Variables(c, store_.WithContext(c.Context()), session::GetUserID(c)).Delete(b.ID);
  if (!d.ok()) return internal::ReplyOwnedError(c, d.error(), "Failed to delete execution variable");
  global::ReplyOK(c);
}

}  // namespace journal
