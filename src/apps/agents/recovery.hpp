#pragma once
// Closing the logs of runs cut off by a stopped server (run once at start,
// before any run or route exists).

#include <functional>
#include <string>
#include <vector>

#include "apps/agents/store.hpp"

namespace agents {

/// Every task left "running" or "needs-answer" gets a "tool/result" for
/// each call without one, an "approval/decided" ("cancelled") for each
/// prompt without one, a closing "turn/end" ("interrupted") unless its log
/// ends with one, and the status "interrupted". On PostgreSQL only while
/// holding the recovery lock. Failures are logged and skip the task.
void RecoverInterruptedRuns(Store& st);

/// The closing "tool/result" and "approval/decided" events of the
/// session's open calls and prompts, in order of first appearance.
global::Result<std::vector<agentcore::Event>> DeadRunEvents(const Store& st, const context::Context& c,
                                                            const std::string& session);

/// PostgreSQL: runs `sweep` while one dedicated connection holds the
/// session-level lock on hashtext('brimel_agents_recovery'); false (and
/// `sweep` not run) when another holder has it or taking it failed.
bool WithRecoveryLock(const Store& st, const std::function<void()>& sweep);

/// "resume" when the log holds a "turn/end" or an "assistant/message",
/// else (and on a read failure) "initial".
std::string HeaderReason(const Store& st, const context::Context& c, const std::string& session);

}  // namespace agents
