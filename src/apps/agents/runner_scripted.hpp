#pragma once
// A scripted AI service for tests of the run engine: the service
// "scripted", whose connection {"script": name} picks a list of steps. Each
// model call plays the next step: its reasoning and text chunks, an optional
// hold on a latch (the call waits there until the latch is released or the
// call's context ends), then its tool calls, usage and finish reason, or its
// error. Every call is recorded. Built only with TERMINAL_AGENTS_TEST_SEAMS.
//
//   agents::scripted::Register();
//   agents::scripted::Define("two", {{.chunks = {"Hel", "lo"}}, {.calls = {{"c1", "ask", "{}"}}}});
//   // a task bound to a "scripted" connection with {"script":"two"} now answers "Hello"

#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "llm/llm.hpp"

namespace agents::scripted {

/// A point a step stops at: Reached tells that a call got there, Release
/// lets it go on.
class Latch {
 public:
  void Release();
  /// Blocks (real time) until a call waits here; false after `ms`.
  bool WaitReached(int ms = 5000);
  // The playing call's side.
  void Arrive();
  bool Released() const;
  std::mutex mu;
  std::condition_variable cv;

 private:
  bool reached_ = false;
  bool released_ = false;
};

struct Step {
  std::vector<std::string> reasoning;
  std::vector<std::string> chunks;
  std::shared_ptr<Latch> hold;
  std::vector<llm::ToolCall> calls;
  llm::Usage usage;
  std::string finish = "stop";
  /// Non-empty: the call fails with this text after its chunks.
  std::string error;
};

/// What one call carried.
struct Request {
  std::string model;
  std::string system;
  std::vector<llm::Message> messages;
  std::vector<std::string> tools;
  /// The limiter caller the call's context carried ("" kind when none).
  std::string caller_kind, caller_component, caller_class;
  std::uint64_t caller_connection = 0;
};

/// The service's ID.
inline constexpr const char* kService = "scripted";

/// Registers the service with aiproviders::registry once per installed
/// registry state; the scripts and recorded calls belong to the registered
/// service, so a fresh registry state starts without any.
void Register();
/// Replaces the script `name`; its call counter starts again at 0. A call
/// beyond the last step fails with "script %q has no step %d".
void Define(const std::string& name, std::vector<Step> steps);
std::vector<Request> Requests(const std::string& name);

}  // namespace agents::scripted
