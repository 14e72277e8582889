// Deactivating or deleting a user closes that user's browser sockets at
// once, through the administration routes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "accessctl/access.hpp"
#include "user/accounts_fixture.hpp"
#include "web/ws_client.hpp"
#include "ws/ws.hpp"

namespace usertest {
namespace {

using namespace std::chrono_literals;

class AdminSocketTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Tokens are not under test here; the socket's own tests cover them.
    ws::Start(*app_, accessctl::CheckAclAccess, {.verify_token = [](std::string_view) { return global::Error{}; }});
    auto port = app_->Listen("127.0.0.1:0");
    ASSERT_TRUE(port.ok()) << port.error().Text();
    url_ = "ws://127.0.0.1:" + std::to_string(*port) + "/echo?token=t";
  }
  void TearDown() override {
    sockets_.clear();
    if (app_) app_->Shutdown(2s);
    registry_.Reset();
    AccountsTest::TearDown();
  }

  global::Installed<ws::Registry> registry_ = ws::InstallRegistry();

  /// A socket of `user`, connected to the namespace.
  web::WsClient* OpenSocket(std::uint64_t user, std::uint64_t role) {
    web::TestClient browser(*app_);
    accesstest::SignedIn::SignIn(browser, user, role, "dev-" + std::to_string(user));
    std::string cookie = std::string(accesstest::kCookieName) + "=" + browser.Cookie(accesstest::kCookieName);
    auto c = web::WsClient::Connect(url_, {.headers = {{"Cookie", cookie}}});
    EXPECT_TRUE(c.ok()) << c.error().Text();
    if (!c.ok()) return nullptr;
    EXPECT_TRUE((*c)->Send("1;default;;_OnNamespaceConnect;0;0;"));
    auto ack = (*c)->Receive(5s);
    EXPECT_TRUE(ack.ok() && ack->data == "1;;;;;;");
    sockets_.push_back(std::move(*c));
    return sockets_.back().get();
  }

  static bool ClosedSoon(web::WsClient& socket) {
    auto m = socket.Receive(5s);
    return !m.ok() && m.error().Is(global::errs::kClosed);
  }

  std::string url_;
  std::vector<std::unique_ptr<web::WsClient>> sockets_;
};

TEST_P(AdminSocketTest, DeactivatingOrDeletingAUserClosesItsSockets) {
  const auto root = AddAccount("root", "Secret-123", admin_role_);
  const auto ann = AddAccount("ann", "Secret-123", user_role_);
  const auto bob = AddAccount("bob", "Secret-123", user_role_);
  ASSERT_EQ(SignIn("root", "Secret-123"), OkNull());
  web::WsClient* ann_p = OpenSocket(ann, user_role_);
  web::WsClient* bob_p = OpenSocket(bob, user_role_);
  web::WsClient* root_p = OpenSocket(root, admin_role_);
  ASSERT_TRUE(ann_p && bob_p && root_p);
  web::WsClient& ann_socket = *ann_p;
  web::WsClient& bob_socket = *bob_p;
  web::WsClient& root_socket = *root_p;

  // A role change alone leaves the socket open.
  ASSERT_EQ(Post("/api/user/admin/save", {{"id", ann}, {"roleId", admin_role_}}), OkNull());
  ASSERT_TRUE(ann_socket.Send(";default;;ping;0;0;"));
  auto pong = ann_socket.Receive(5s);
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ(pong->data, ";default;;pong;0;0;");

  ASSERT_EQ(Post("/api/user/admin/save", {{"id", ann}, {"active", false}}), OkNull());
  EXPECT_TRUE(ClosedSoon(ann_socket));
  ASSERT_EQ(Post("/api/user/admin/delete", {{"id", bob}}), OkNull());
  EXPECT_TRUE(ClosedSoon(bob_socket));

  // The administrator's own socket stays.
  ASSERT_TRUE(root_socket.Send(";default;;ping;0;0;"));
  auto still = root_socket.Receive(5s);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still->data, ";default;;pong;0;0;");
}

INSTANTIATE_TEST_SUITE_P(Engines, AdminSocketTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
}  // namespace usertest
