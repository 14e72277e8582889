#include "apps/welcome/welcome.hpp"

#include "appcore/maker.hpp"

namespace welcome {

std::string WelcomeApp::Author() const { return std::string(apps::kBuiltInAuthor); }

}  // namespace welcome
