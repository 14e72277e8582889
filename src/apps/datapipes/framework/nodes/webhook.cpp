#include "apps/datapipes/framework/nodes/sinks.hpp"
#include "apps/datapipes/logging/instance_logs.hpp"
#include "apps/datapipes/settings.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "global/mapstruct.hpp"
#include "httpclient/client.hpp"

namespace datapipes::nodes {

void WebhookOutConfig::Describe(rec::Record<WebhookOutConfig>& r) {
  r.Name("webhook.WebhookOutConfig");
  r.Field("URL", &WebhookOutConfig::URL).Json("url").Map("url").Rules("required,url");
  r.Field("Method", &WebhookOutConfig::Method).Json("method").Map("method");
  r.Field("Headers", &WebhookOutConfig::Headers).Json("headers").Map("headers");
}

types::ParseResult WebhookOutConfig::Parse(const json::Value& config) {
  if (auto err = global::MapToStruct(config, *this)) return {std::nullopt, err};
  if (Method.empty()) Method = "POST";
  return {};
}

WebhookOutProcessor::WebhookOutProcessor(std::uint64_t instance_id, WebhookOutConfig config)
    : instance_id_(instance_id), config_(std::move(config)) {}

namespace {

// A method is one HTTP token: letters only, as the methods in use are.
bool ValidMethod(const std::string& m) {
  if (m.empty() || m.size() > 16) return false;
  for (char ch : m) {
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'))) return false;
  }
  return true;
}

const httpclient::StdHTTPClient& Client() {
  // The URL is the user's: http and https only (the client refuses other
  // schemes on every hop), every address checked against the outbound policy.
  static const httpclient::StdHTTPClient client(
      {.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kWebhookTimeout),
       .max_redirects = 10,
       .max_response_bytes = 1 << 20,
       .public_addresses_only = true});
  return client;
}

}  // namespace

global::Error WebhookOutProcessor::Process(const context::Context& c, executer::Node& node) {
  const auto inputs = node.GetInputValues();
  auto it = inputs.find("input");
  if (it == inputs.end()) return {};
  // Encoding a value cannot fail: every kind has a JSON form.
  std::string body = it->second.JSON();
  if (!ValidMethod(config_.Method)) return global::Errorf("net/http: invalid method %q", config_.Method);

  httpclient::HTTPRequest req;
  req.method = config_.Method;
  req.url = config_.URL;
  req.body = std::move(body);
  req.headers.Set("Content-Type", "application/json");
  req.should_abort = [&c] { return c.IsDone(); };
  auto res = Client().Send(std::move(req));
  if (!res.ok()) {
    NoteInstance(instance_id_, global::Sprintf("WebhookOut: request failed: %v", res.error()));
    return res.error();
  }
  if (res->status_code >= 400) {
    NoteInstance(instance_id_, global::Sprintf("WebhookOut: received status %d from %s", res->status_code, config_.URL));
  }
  return {};
}

}  // namespace datapipes::nodes

// ---- factories of both sinks ----

namespace datapipes::nodes {

std::vector<std::pair<std::string, Built>> SinkBehaviours() {
  return {{"csvWriter", ConfigBuilt<types::CSVWriterConfig>(false, [](std::uint64_t id, types::CSVWriterConfig c) {
             if (c.Filename.empty()) c.Filename = "output.csv";
             return std::make_shared<CSVWriter>(id, std::move(c), files::AppDataDir(kAppID));
           })},
          {"webhookOut", ConfigBuilt<WebhookOutConfig>(false, [](std::uint64_t id, WebhookOutConfig c) {
             return std::make_shared<WebhookOutProcessor>(id, std::move(c));
           })}};
}

}  // namespace datapipes::nodes
