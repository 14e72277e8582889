#include "ws/ws.hpp"

namespace ws {
namespace internal {

// Event names known when the program starts; other packages add theirs at
// their start through RegisterEvents.
const std::vector<std::string>& InitialEvents() {
  static const std::vector<std::string> kNames = {
      "user-updated", "users-changed", "app-enabled", "app-disabled", "apps-changed", "setting-changed",
      "app-log", "show-desktop-notification", "metrics-sample", "data-sources-changed",
      "datasrc-command-result", "datasrc-stream-chunk", "notification-services-changed", "plugin-installed",
      "plugin-updated", "plugin-uninstalled", "bias-updated", "tags-updated", "events-imported",
      "calendar-updated", "event-updated", "global-reminders-updated", "planner-plugin-created",
      "planner-plugin-deleted", "planner-plugin-updated", "blueprint-created", "blueprint-updated",
      "blueprint-deleted", "pipe-instance-state-changed", "pipe-signal-trace", "pipe-stopped",
      "pipe-instance-created", "pipe-instance-deleted", "pipe-plugin-created", "pipe-plugin-deleted",
      "pipe-plugin-updated", "pipe-confirmation-request", "scheduler-task-created", "scheduler-task-updated",
      "scheduler-task-deleted", "scheduler-task-status-changed", "candle-alerts-updated",
      "staking-payouts-updated", "staking-discovery-result", "market-proxy-state-changed",
      "market-proxy-config-updated", "market-proxy-data-updated", "bgjob-created", "bgjob-updated",
      "bgjob-removed", "ai-job-run-completed", "ai-job-run-stream", "backend-log-added",
      "taxes-trades-updated", "taxes-transfers-updated", "taxes-snapshot-created", "taxes-snapshot-restored",
      "taxes-records-updated", "taxes-import-configs-updated", "taxes-report-progress",
      "taxes-report-runs-updated", "taxes-price-routes-updated", "taxes-notes-updated",
      "tg-bot-bindings-updated", "aichat-tool-confirm", "agents-stream-chunk", "agents-tool-event",
      "agents-run-started", "agents-run-completed", "agents-confirm-requested", "agents-confirm-decided",
      "agents-session-status", "agents-queue-updated", "agents-todos-updated", "journal-positions-updated",
      "journal-executions-updated", "journal-tags-updated", "journal-screenshots-updated",
      "journal-sync-accounts-updated", "journal-sync-started", "journal-sync-completed",
      "journal-strategies-updated", "journal-strategy-versions-updated", "journal-setup-patterns-updated",
      "journal-execution-variables-updated", "journal-strategy-evaluations-updated",
      "journal-checklist-updated", "journal-setups-updated", "journal-reviews-updated",
      "journal-order-events-updated", "journal-saved-views-updated", "secrets-vault-changed",
      "secrets-vault-member-changed", "chat-server-created", "chat-server-updated", "chat-server-deleted",
      "chat-channel-created", "chat-channel-updated", "chat-channel-deleted", "chat-permissions-updated",
      "chat-invites-updated", "chat-message-received", "chat-message-denied", "chat-presence-update",
      "chat-member-joined", "chat-member-left", "chat-dm-received", "chat-dm-created",
      "chat-connection-status-changed", "chat-dm-request", "chat-dm-request-result", "chat-friend-request",
      "chat-friend-request-result", "chat-call-event", "chat-bans-updated", "chat-audit-updated",
      "chat-typing", "chat-typing-clear", "chat-read-update", "chat-dm-read", "whiteboard-boards-updated",
      "whiteboard-changes", "whiteboard-agent-run", "whiteboard-presence", "whiteboard-checkpoints-updated",
      "charts-layouts-updated",
  };
  return kNames;
}

}  // namespace internal
}  // namespace ws
