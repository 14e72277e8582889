#include "server/fill.hpp"

#include "server/apps.hpp"
#include "server/parts.hpp"
#include "services/services.hpp"

namespace server {

void FillCoreServices(services::Services& services) {
  // Each part keeps its objects after those of the parts above it, which it
  // may use: the later ones end first. The first parts keep the objects of
  // the low packages that nearly every part reads.
  for (const Part& part : Parts()) {
    if (part.state) part.state(services);
  }
}

void FillServices(services::Services& services) {
  FillCoreServices(services);
  FillAppServices(services);
}

}  // namespace server
