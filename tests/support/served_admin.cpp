#include "support/served_admin.hpp"

namespace testsupport {

void ServedAdminTest::SetUpTestSuite() {
  server_ = new RunningServer();
  ASSERT_TRUE(server_->WaitReady()) << "the server did not start";
  admin_ = new RawClient(server_->Port());
  admin_->SignUpAndIn("root@example.org", "rootuser", "Secret-123");
  user_ = new RawClient(server_->Port());
  user_->SignUpAndIn("ann@example.org", "annsmith", "Secret-456");
}

void ServedAdminTest::TearDownTestSuite() {
  delete user_;
  delete admin_;
  delete server_;
  user_ = nullptr;
  admin_ = nullptr;
  server_ = nullptr;
}

}  // namespace testsupport
