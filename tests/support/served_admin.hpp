#pragma once
// One served server for a whole test suite, with two accounts signed in on
// it: an administrator (the first account signs up as one) and an ordinary
// user after it. For the suites that call administrator routes and check
// that a user whose role does not allow everything is kept out. Linked
// through testsupport_server.
//
//   class SystemRoutes : public testsupport::ServedAdminTest {};
//   TEST_F(SystemRoutes, OnlyAdministrators) {
//     EXPECT_EQ(user_->Send("GET", "/api/system/stats").status, 403);
//     EXPECT_EQ(admin_->Send("GET", "/api/system/stats").status, 200);
//   }
//
// A suite with state of its own to undo hides TearDownTestSuite, undoes it
// and then calls ServedAdminTest::TearDownTestSuite().

#include <gtest/gtest.h>

#include "support/running_server.hpp"

namespace testsupport {

class ServedAdminTest : public ::testing::Test {
 protected:
  /// Starts the server and signs both accounts up and in; a failure fails
  /// the suite's tests.
  static void SetUpTestSuite();
  /// Drops both clients, then stops the server.
  static void TearDownTestSuite();

  static inline RunningServer* server_ = nullptr;
  /// Signed in as "root@example.org" (user name "rootuser").
  static inline RawClient* admin_ = nullptr;
  /// Signed in as "ann@example.org" (user name "annsmith").
  static inline RawClient* user_ = nullptr;
};

}  // namespace testsupport
