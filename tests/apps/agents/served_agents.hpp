#pragma once
// The agents app switched on for both accounts of a served test edition:
// the ordinary user's role is granted the app, as an administrator grants
// it, then each account enables it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/served_edition.hpp"

namespace agentstest {

/// The served test edition with an administrator ("root@example.org") and
/// an ordinary user ("ann@example.org") signed in.
class AgentsServedTest : public testsupport::ServedEditionTest {
 protected:
  /// SignUpAccounts(name), then SwitchAgentsOn(); a caller checks
  /// IsSkipped() and HasFatalFailure() before going on.
  void StartAgents(const std::string& name) {
    SignUpAccounts(name);
    if (IsSkipped() || HasFatalFailure()) return;
    SwitchAgentsOn();
  }
  /// StartEdition(name) and the two accounts signed in, the app still off.
  void SignUpAccounts(const std::string& name) {
    StartEdition(name);
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = &SignUp("root@example.org", "rootuser", "Secret-123");
    user_ = &SignUp("ann@example.org", "annsmith", "Secret-456");
    root_ = UserID("root@example.org");
    ann_ = UserID("ann@example.org");
    ASSERT_NE(root_, 0u);
    ASSERT_NE(ann_, 0u);
  }
  /// The administrator grants the user's role the app; both switch it on.
  void SwitchAgentsOn() {
    ASSERT_NO_FATAL_FAILURE(GrantApps(*admin_, "ann@example.org", {"brimel_agents"}));
    for (testsupport::RawClient* who : {admin_, user_}) ASSERT_NO_FATAL_FAILURE(EnableApp(*who, "brimel_agents"));
  }

  testsupport::RawClient *admin_ = nullptr, *user_ = nullptr;
  std::uint64_t root_ = 0, ann_ = 0;
};

}  // namespace agentstest
