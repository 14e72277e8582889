#include "apps/notes/notes.hpp"

#include "appcore/maker.hpp"
#include "global/readjson.hpp"
#include "web/routes.hpp"

namespace notes {
namespace {

// Answers from memory once the guard has passed.
void Hello(web::Ctx& c) { global::ReplyOK(c, std::string("Hello World!")); }

constexpr web::Route<> kRoutes[] = {
    {"GET", "/", &Hello, web::kQuick},
};

}  // namespace

conf::Setting KeepAliveSetting() {
  conf::Setting s;
  s.Key = "component.keepAlive";
  s.Label = "Keep In Memory";
  s.Type = conf::kTypeBool;
  s.Value = false;
  s.DefaultValue = false;
  s.Category = "Performance";
  s.IsUserSpecific = true;
  s.Advanced = true;
  s.Description =
      "If enabled, the Notes app will be kept in memory for faster subsequent access. This is useful if you use the "
      "app frequently but it uses more system memory.";
  return s;
}

std::string NotesApp::Author() const { return std::string(apps::kBuiltInAuthor); }

void NotesApp::ChangedToEnabled(std::uint64_t) {
  if (conf::Config* cfg = cfg_.load()) cfg->EnsureSettings({KeepAliveSetting()});
}

global::Error NotesApp::Setup(apps::SetupContext& s) {
  conf::Config& cfg = conf::Instance(kAppID);
  cfg_.store(&cfg);
  cfg.EnsureSettings({KeepAliveSetting()});
  return web::Mount(s.api, kRoutes);
}

}  // namespace notes
