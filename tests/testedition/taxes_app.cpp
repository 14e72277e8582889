#include "testedition/taxes_app.hpp"

#include "apps/taxes/aitools/aitools.hpp"
#include "apps/taxes/taxes.hpp"

namespace testedition {

server::Program WithTaxesApp(server::Program p) {
  if (!p.edition) p.edition = edition::Current();
  p.edition->AvailableApps.push_back(std::string(taxes::kAppID));
  p.app_registrars.push_back([](const server::RegisterAppFn& register_app) {
    taxes::aitools::Register();
    register_app(std::make_shared<taxes::TaxesApp>());
  });
  return p;
}

}  // namespace testedition
