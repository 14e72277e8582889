#include "aichat/resolve.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "aichat/allowlist.hpp"
#include "aichat/internal/registry.hpp"
#include "aichat/internal/tool_text.hpp"
#include "global/rec.hpp"
#include "ws/ws.hpp"

namespace aichat {
namespace {

// Everything one wrapped tool needs besides its record.
struct CallSite {
  std::uint64_t user_id = 0;
  std::uint64_t conversation_id = 0;
  std::string stream_id;
  std::shared_ptr<ToolUseCollector> collector;
  std::vector<std::string> allowed_urls;
  // Chat sessions only.
  bool session = false;
  std::string session_id;
  SessionConfirmFunc confirm;
};

// Written by hand so that the event keeps its declared key order.
void EmitToolUse(std::uint64_t user_id, const std::string& stream_id, const ToolUseEvent& ev) {
  std::string data = "{\"streamID\":";
  json::AppendString(data, stream_id);
  data += ",\"type\":\"tool-use\",\"toolUse\":";
  rec::AppendJSON(data, ev);
  data += '}';
  (void)ws::UserMsg{.UserIDs = {user_id}, .Event = "datasrc-stream-chunk", .RawData = json::Raw{std::move(data)}}
      .Send();
}

void Emit(const CallSite& site, const ToolUseEvent& ev) {
  // Set before the turn starts and not changed during it: read without the lock.
  if (const EmitFunc& emit = site.collector->Emitter()) {
    emit(ev);
  } else {
    EmitToolUse(site.user_id, site.stream_id, ev);
  }
}

global::Result<std::string> RunWrapped(const ScopeTool& tool, const CallSite& site, const context::Context& c,
                                       std::string_view input) {
  context::Context call = WithAllowedURLs(c, site.allowed_urls);
  if (site.session) call = WithSessionConfirm(call, site.user_id, site.session_id, site.confirm);

  ToolUseEvent ev{.Name = tool.Name,
                  .Label = tool.Label.empty() ? tool.Name : tool.Label,
                  .Title = internal::ExtractToolCallTitle(tool.Name, input),
                  .State = "running",
                  .Input = internal::TruncateJSON(input),
                  .Detail = internal::ExtractToolCallDetail(tool.Name, input)};
  Emit(site, ev);

  global::Result<std::string> result = tool.Execute
                                           ? tool.Execute(call, site.user_id, site.conversation_id, input)
                                           : global::Result<std::string>(global::Error::New("tool has no function"));
  site.collector->RecordInput(tool.Name, std::string(input));

  if (!result.ok()) {
    ev.State = "error";
    ev.Output = result.error().Text();
  } else {
    ev.State = "done";
    ev.Output = internal::TruncateStr(*result, 200);
  }
  Emit(site, ev);
  return result;
}

std::vector<ClientTool> Wrap(const std::vector<std::shared_ptr<const ScopeTool>>& kept, CallSite site) {
  auto shared_site = std::make_shared<const CallSite>(std::move(site));
  std::vector<ClientTool> out;
  out.reserve(kept.size());
  for (const auto& tool : kept) {
    out.push_back({.Name = tool->Name,
                   .Description = tool->Description,
                   .InputSchema = tool->InputSchema,
                   .Function = [tool, shared_site](const context::Context& c, std::string_view input) {
                     return RunWrapped(*tool, *shared_site, c, input);
                   }});
  }
  return out;
}

// The enabled (or wanted) names of a turn; a long list is looked up through
// a set, so a turn over many tools stays linear.
class NameFilter {
 public:
  explicit NameFilter(const ToolNames& names) : names_(names) {
    if (names_ && names_->size() > kLinearLimit) set_.insert(names_->begin(), names_->end());
  }
  bool Keeps(const ScopeTool& tool) const {
    if (!names_ || tool.AlwaysOn) return true;
    if (!set_.empty()) return set_.contains(tool.Name);
    return std::find(names_->begin(), names_->end(), tool.Name) != names_->end();
  }

 private:
  static constexpr std::size_t kLinearLimit = 8;
  const ToolNames& names_;
  std::unordered_set<std::string_view> set_;
};

std::vector<std::shared_ptr<const ScopeTool>> SelectForScope(std::string_view scope, const ToolNames& enabled,
                                                             std::uint64_t user_id) {
  const bool all_tools = internal::ScopeAllTools(scope);  // before the tool lock: never both
  const NameFilter named(enabled);
  return internal::SelectTools([&](const ScopeTool& t) {
    return named.Keeps(t) && internal::ToolMatchesScope(t, scope, all_tools) &&
           internal::AppGateOpen(t.AppID, user_id);
  });
}

}  // namespace

std::vector<ClientTool> ResolveTools(std::string_view scope, const ToolNames& enabled, const TurnOptions& turn) {
  return Wrap(SelectForScope(scope, enabled, turn.user_id),
              {.user_id = turn.user_id,
               .conversation_id = turn.conversation_id,
               .stream_id = turn.stream_id,
               .collector = turn.collector ? turn.collector : std::make_shared<ToolUseCollector>(),
               .allowed_urls = turn.allowed_urls});
}

std::vector<ClientTool> ResolveToolsForSession(std::string_view scope, const ToolNames& enabled,
                                               const SessionTurnOptions& turn) {
  return Wrap(SelectForScope(scope, enabled, turn.user_id),
              {.user_id = turn.user_id,
               .collector = turn.collector ? turn.collector : std::make_shared<ToolUseCollector>(),
               .allowed_urls = turn.allowed_urls,
               .session = true,
               .session_id = turn.session_id,
               .confirm = turn.confirm});
}

std::vector<ClientTool> ResolveToolsByName(const ToolNames& names, const TurnOptions& turn) {
  const NameFilter named(names);
  auto kept = internal::SelectTools([&](const ScopeTool& t) {
    return named.Keeps(t) && internal::AppGateOpen(t.AppID, turn.user_id);
  });
  return Wrap(kept, {.user_id = turn.user_id,
                     .conversation_id = turn.conversation_id,
                     .stream_id = turn.stream_id,
                     .collector = turn.collector ? turn.collector : std::make_shared<ToolUseCollector>(),
                     .allowed_urls = turn.allowed_urls});
}

}  // namespace aichat
