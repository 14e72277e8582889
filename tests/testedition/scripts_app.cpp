#include "testedition/scripts_app.hpp"

#include <chrono>

#include "edition/edition.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"

namespace testedition {
namespace {

struct RunRequest {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<RunRequest>& r) {
    r.Name("testedition.RunRequest");
    r.Field("ID", &RunRequest::ID).Json("id").Rules("required");
  }
};

}  // namespace

global::Error ScriptsApp::Setup(apps::SetupContext& s) {
  scripts_ = userscripts::NewAppScriptManager(
      *this, {userscripts::WithRuntime({.AppID = ID(),
                                        .Category = "demo",
                                        .Language = userscripts::PreferredJSLanguage(),
                                        .Setup = [](userscripts::ExecutionContext& ctx, std::uint64_t user_id,
                                                    const userscripts::Variables&) {
                                          return ctx.SetGlobal("userId", userscripts::Value(user_id));
                                        }})});
  scripts_->RegisterRoutes(s.api);
  s.api.Post("/run", [this](web::Ctx& c) {
    RunRequest body;
    if (!global::ReadJSON(c, body)) return;
    auto out = scripts_->ExecuteWithDeadline(body.ID, session::GetUserID(c), {}, std::chrono::seconds(2));
    if (!out.ok()) {
      global::ReplyFail(c, logging::Default(), global::kCodeInternal, out.error().Text());
      return;
    }
    auto doc = json::Parse(userscripts::ToJSONText(*out));
    global::ReplyOK(c, doc.ok() ? *doc : json::Value());
  });
  return {};
}

server::Program WithScriptsApp(server::Program p) {
  if (!p.edition) p.edition = edition::Current();
  p.edition->AvailableApps.push_back("scripts_app");
  p.app_registrars.push_back(
      [](const server::RegisterAppFn& register_app) { register_app(std::make_shared<ScriptsApp>()); });
  return p;
}

}  // namespace testedition
