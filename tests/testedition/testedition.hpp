#pragma once
// The test edition: the edition that registers every app the program
// contains, plus apps that exist only in tests: one whose Setup fails, a
// probe that writes to the app log and declares an external endpoint, and
// (scripts_app.hpp, plugins_app.hpp) the scripts and plugins apps. The
// terminal_testedition program serves it with the terminal program's main;
// in-process tests hand `MakeProgram()` to server::Run.

#include "appcore/app.hpp"
#include "testedition/test_app.hpp"
#include "edition/edition.hpp"
#include "global/rec.hpp"
#include "server/this_program.hpp"

namespace testedition {

/// Setup fails with "store unavailable".
class FailingApp : public TestApp {
 public:
  std::string ID() const override { return "failing_app"; }
  std::string ApiPrefix() const override { return "failing"; }
  std::string Description() const override { return "An app whose set-up fails."; }
  std::string Icon() const override { return "alert"; }
  std::string Name() const override { return "Failing App"; }
  global::Error Setup(apps::SetupContext&) override;
};

/// POST /api/probe/log sends its body to the app log at "Info" with the
/// tags "probe" and "test"; GET /extapi/probe/v1/hello (scope "probe.read")
/// answers "hello <key owner's ID>".
/// The input of the probe app's MCP tool.
struct ProbeEchoInput {
  std::string Text;
  static void Describe(rec::Record<ProbeEchoInput>& r) {
    r.Name("testedition.ProbeEchoInput");
    r.Field("Text", &ProbeEchoInput::Text).Json("text").Doc("text to echo");
  }
};

class ProbeApp : public TestApp {
 public:
  std::string ID() const override { return "probe_app"; }
  std::string ApiPrefix() const override { return "/probe/"; }
  std::vector<apps::AppNavEntry> AppNav(std::uint64_t user_id) const override;
  std::string CatalogSlug() const override { return "probe"; }
  std::string Description() const override { return "Writes to the app log and serves an external endpoint."; }
  std::string Icon() const override { return "probe"; }
  std::string Name() const override { return "Probe"; }
  global::Error Setup(apps::SetupContext& s) override;

 private:
  global::Error DeclareMCP();
};

/// The all-apps edition with the two apps above added to AvailableApps.
edition::Edition Edition();

/// The edition and a registrar that offers the two apps above.
server::Program MakeProgram();

}  // namespace testedition
