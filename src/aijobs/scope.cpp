#include "aichat/registry.hpp"
#include "aijobs/aijobs.hpp"

namespace aijobs {

std::string_view StaticContext() {
  static constexpr std::string_view kText =
      "You are an automated AI agent running inside Brimel Terminal, a trading\n"
      "and portfolio-management platform for cryptocurrency and digital assets.\n"
      "\n"
      "You are executing a scheduled or on-demand task. Your output will be stored\n"
      "and may be compared with previous runs to detect changes. Be concise,\n"
      "data-driven, and factual.\n"
      "\n"
      "When visualizing data, output a fenced code block with the language tag\n"
      "\"echarts\" containing a valid ECharts option JSON object. The renderer will\n"
      "display it as an interactive chart inline. Example:\n"
      "\n"
      "```echarts\n"
      "{\n"
      "  \"xAxis\": { \"type\": \"category\", \"data\": [\"BTC\", \"ETH\", \"SOL\"] },\n"
      "  \"yAxis\": { \"type\": \"value\" },\n"
      "  \"series\": [{ \"type\": \"bar\", \"data\": [43000, 2600, 140] }]\n"
      "}\n"
      "```\n"
      "\n"
      "Do not set backgroundColor \u2014 the chart inherits the dark theme. Keep charts\n"
      "compact (max ~8 series, max ~20 data points per series) for readability.";
  return kText;
}

std::string_view CompleteToolDescription() {
  static constexpr std::string_view kText =
      "Signal completion metadata for this AI job run.\n"
      "\n"
      "Call this tool AFTER you have finished writing your full response. Your visible text output is what the user "
      "sees \u2014 do NOT include any JSON metadata in your response text.\n"
      "\n"
      "Parameters:\n"
      "- \"changed\": Set to true if your response contains information that is meaningfully different from the "
      "previous results (if provided). Set to false if the information is essentially the same.\n"
      "- \"changeReason\": Brief explanation of what changed, or \"no change\" if changed is false.\n"
      "- \"notification\": Optional. Plain text content formatted for a push notification. Write this as the final "
      "text the user will read in the notification \u2014 not JSON, not your full response, just the "
      "notification-specific format requested.";
  return kText;
}

namespace {

constexpr std::string_view kCompleteSchema =
    R"({"type":"object","properties":{)"
    R"("changed":{"type":"boolean","description":"Whether the output contains meaningful changes from the previous run"},)"
    R"("changeReason":{"type":"string","description":"Brief explanation of what changed"},)"
    R"("notification":{"type":"string","description":"Notification-specific content, if formatting instructions were given"}},)"
    R"("required":["changed"]})";

}  // namespace

void RegisterScope() {
  aichat::RegisterScope({.Key = std::string(kScopeKey),
                         .Label = "AI Jobs",
                         .AllTools = true,
                         .Hidden = true,
                         .StaticContext = std::string(StaticContext())});
  aichat::RegisterTool({.Name = std::string(kCompleteToolName),
                        .Label = "Complete Job",
                        .Description = std::string(CompleteToolDescription()),
                        .InputSchema = std::string(kCompleteSchema),
                        .Execute = [](const context::Context&, std::uint64_t, std::uint64_t,
                                      std::string_view) -> global::Result<std::string> {
                          return std::string(kCompleteToolReply);
                        },
                        .Scopes = {std::string(kScopeKey)},
                        .AlwaysOn = true});
}

}  // namespace aijobs
