#include "webcli/webcli.hpp"

#include <vector>

#include "conf/config.hpp"
#include "files/files.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"
#include "webcli/cmddb/cmddb.hpp"
#include "webcli/cmdonlineservices/cmdonlineservices.hpp"

namespace webcli {
namespace {

constexpr std::string_view kBlanks = " \t\n\r\f\v";

std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

void CommandRoute(web::Ctx& c) {
  Cmd body;
  if (!global::ReadJSON(c, body)) return;
  const Caller caller{.user_id = session::GetUserID(c),
                      .ctx = &c.Context(),
                      .backup_root = files::AppDataDir(conf::kCoreAppID)};
  global::ReplyOK(c, std::vector<std::string>{Dispatch(body.Input, caller)});
}

constexpr web::Route<> kRoutes[] = {
    {"POST", "/cmd", &CommandRoute},
};

}  // namespace

void Cmd::Describe(rec::Record<Cmd>& r) {
  r.Name("webcli.Cmd");
  r.Field("Input", &Cmd::Input).Json("input");
}

std::string Dispatch(std::string_view input, const Caller& caller) {
  const std::string_view line = Trim(input);
  const std::string_view first = line.substr(0, line.find_first_of(kBlanks));
  if (first == "help") return std::string(kHelpText);
  if (first == "db") return cmddb::Run(line, {.backup_root = caller.backup_root, .ctx = caller.ctx});
  if (first == "online-services") return cmdonlineservices::Run(line, caller.user_id);
  return std::string(kUnknownCommand);
}

global::Error Start(web::RouteGroup& api) {
  auto cli = api.Group("/cli");
  return web::Mount(cli, kRoutes);
}

}  // namespace webcli
