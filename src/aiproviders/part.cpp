#include "aiproviders/part.hpp"

#include "aiproviders/catalog/catalog.hpp"
#include "aiproviders/descriptors.hpp"
#include "aiproviders/registry/registry.hpp"
#include "services/services.hpp"

namespace aiproviders {

server::Part StatePart() {
  return {.name = "AI providers",
          .state =
              [](services::Services& services) {
                services.Keep(aiproviders::registry::InstallState());
                // The catalogue's forced sync runs on its own worker, which
                // its end cancels and waits for.
                services.Keep(aiproviders::catalog::InstallState());
                services.Keep(aiproviders::InstallDescriptorState());
              },
          .settings = &aiproviders::catalog::DeclareSettings};
}

}  // namespace aiproviders
