#pragma once
// A tool of the tests that reaches a URL the way the built-in request tool
// does: at once when the turn's list allows it, after the user's approval in
// a stored conversation, refused otherwise. It does not send anything.

#include <string>

#include "aichat/allowlist.hpp"
#include "aichat/confirm.hpp"
#include "aichat/registry.hpp"
#include "global/format.hpp"
#include "global/json.hpp"

namespace aichattest {

inline aichat::ScopeTool ProbeFetchTool() {
  return {
      .Name = "fetch_probe",
      .Label = "Fetch",
      .UIDescription = "Fetches a URL",
      .Description = "Fetch one URL.",
      .InputSchema = R"({"type":"object","properties":{"url":{"type":"string"}},"required":["url"]})",
      .Execute = [](const context::Context& c, std::uint64_t user_id, std::uint64_t conversation_id,
                    std::string_view input) -> global::Result<std::string> {
        auto doc = json::Parse(input);
        if (!doc.ok() || !doc->is_object() || !(*doc)["url"].is_string()) {
          return global::Error::New("invalid parameters");
        }
        const std::string url = (*doc)["url"].get<std::string>();
        if (!aichat::IsAllowedURL(c, url)) {
          if (conversation_id == 0) {
            return global::Errorf("URL %s is not in the allowed URLs list for this job", url);
          }
          auto ok = aichat::RequestConfirmation(c, user_id, conversation_id, "Fetch — allow?",
                                                {{.Label = "url", .Value = url}});
          if (!ok.ok()) return ok.error();
          if (!*ok) return global::Error::New("user denied the request");
        }
        return "fetched " + url;
      },
      .Scopes = {"ai"},
      .RequiresNetwork = true,
  };
}

}  // namespace aichattest
