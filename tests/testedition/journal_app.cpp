#include "testedition/journal_app.hpp"

#include "apps/journal/journal.hpp"

namespace testedition {

server::Program WithJournalApp(server::Program p) {
  if (!p.edition) p.edition = edition::Current();
  p.edition->AvailableApps.push_back(std::string(journal::kAppID));
  p.app_registrars.push_back(
      [](const server::RegisterAppFn& register_app) { register_app(std::make_shared<journal::JournalApp>()); });
  return p;
}

}  // namespace testedition
