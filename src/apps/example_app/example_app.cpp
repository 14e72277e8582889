#include "apps/example_app/example_app.hpp"

#include "apps/maker.hpp"
#include "global/readjson.hpp"

namespace example_app {

std::string ExampleApp::Author() const { return std::string(apps::kBuiltInAuthor); }

global::Error ExampleApp::Setup(apps::SetupContext& s) {
  s.api.Get("/", web::kQuick, [](web::Ctx& c) { global::ReplyOK(c, std::string("Hello World!")); });
  return {};
}

std::vector<apps::RequiredPlugin> ExampleApp::RequiredPlugins() const {
  return {{.PluginID = "com.example.sample-datasource",
           .Category = "datasource",
           .AutoInstall = false,
           .Reason = "Example App uses this datasource to demonstrate the plugin pipeline."}};
}

}  // namespace example_app
