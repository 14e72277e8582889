// One services::Services for the whole test program, filled as start-up
// fills the server's, made before its first test and ended after its last.
// A program links this (DEPS testsupport_services) when its tests read
// package state the way the running server does without each installing
// its own; a program that does not link it stops at the first read of state
// nobody installed.
#include <gtest/gtest.h>

#include <memory>

#include "server/fill.hpp"
#include "services/services.hpp"

namespace {

class ServicesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    services_ = std::make_unique<services::Services>();
    server::FillServices(*services_);
  }
  void TearDown() override { services_.reset(); }

 private:
  std::unique_ptr<services::Services> services_;
};

[[maybe_unused]] const ::testing::Environment* const kServices =
    ::testing::AddGlobalTestEnvironment(new ServicesEnvironment);

}  // namespace
