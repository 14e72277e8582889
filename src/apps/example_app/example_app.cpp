#include "apps/example_app/example_app.hpp"

#include "appcore/maker.hpp"
#include "global/readjson.hpp"
#include "web/routes.hpp"

namespace example_app {
namespace {

// Answers from memory: nothing here blocks.
void Hello(web::Ctx& c) { global::ReplyOK(c, std::string("Hello World!")); }

constexpr web::Route<> kRoutes[] = {
    {"GET", "/", &Hello, web::kQuick},
};

}  // namespace

std::string ExampleApp::Author() const { return std::string(apps::kBuiltInAuthor); }

global::Error ExampleApp::Setup(apps::SetupContext& s) {
  return web::Mount(s.api, kRoutes);
}

std::vector<apps::RequiredPlugin> ExampleApp::RequiredPlugins() const {
  return {{.PluginID = "com.example.sample-datasource",
           .Category = "datasource",
           .AutoInstall = false,
           .Reason = "Example App uses this datasource to demonstrate the plugin pipeline."}};
}

}  // namespace example_app
