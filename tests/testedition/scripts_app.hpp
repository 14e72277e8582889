#pragma once
// A test app that keeps user scripts: the five script routes under
// /api/userscripts/, one category "demo" on the preferred JavaScript engine,
// and POST /api/userscripts/run {"id"} that runs the user's stored script
// with a 2-second limit and answers its value (or the failure's text).

#include <memory>

#include "appcore/app.hpp"
#include "testedition/test_app.hpp"
#include "server/this_program.hpp"
#include "userscripts/manager.hpp"

namespace testedition {

class ScriptsApp : public TestApp {
 public:
  std::string ID() const override { return "scripts_app"; }
  std::string ApiPrefix() const override { return "userscripts"; }
  std::string Description() const override { return "Keeps and runs user scripts."; }
  std::string Icon() const override { return "code"; }
  std::string Name() const override { return "Scripts"; }
  global::Error Setup(apps::SetupContext& s) override;

 private:
  std::shared_ptr<userscripts::AppScriptManager> scripts_;
};

/// `p` with the scripts app listed in its edition and registered.
server::Program WithScriptsApp(server::Program p);

}  // namespace testedition
