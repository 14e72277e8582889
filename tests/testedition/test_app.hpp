#pragma once
// The parts of an app that the test edition's own apps leave empty or
// alike: no navigation or palette entries, nothing to do on enable or
// disable, author "Tests", version 0.0.1. An app overrides what it has.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "appcore/app.hpp"

namespace testedition {

class TestApp : public apps::App {
 public:
  std::vector<apps::AppNavEntry> AppNav(std::uint64_t) const override { return {}; }
  std::string Author() const override { return "Tests"; }
  std::string CatalogSlug() const override { return ""; }
  void ChangedToDisabled(std::uint64_t) override {}
  void ChangedToEnabled(std::uint64_t) override {}
  std::optional<std::vector<apps::AppCmdPaletteEntry>> CmdPalette() const override { return std::nullopt; }
  std::string Version() const override { return "0.0.1"; }
};

}  // namespace testedition
