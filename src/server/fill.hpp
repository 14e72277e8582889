#pragma once
// Fills one server's Services with every package's object, in the order
// the program needs them: each part's (its `state` hook, in the parts'
// order, server/parts.hpp; the first parts keep the objects nearly every
// part reads), then the apps' in the apps' order, so an object ends before
// those it uses.
//
//   services::Services services;
//   server::FillServices(services);   // what start-up and the commands run
//
//   server::ProgramServices services;  // the same in one line (tests)

#include "services/services.hpp"

namespace server {

/// Every core package's object, then every app's (FillAppServices in
/// server/apps.hpp).
void FillServices(services::Services& services);

/// The core packages' objects alone: the parts' in the parts' order.
void FillCoreServices(services::Services& services);

/// A Services filled by FillServices when made.
class ProgramServices : public services::Services {
 public:
  ProgramServices() { FillServices(*this); }
};

}  // namespace server
