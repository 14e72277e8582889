#pragma once
// The app's jobs that a user may stop: a card with a "Cancel" button bound
// to a context of the job's own.

#include "bgjobs/bgjobs.hpp"
#include "context/context.hpp"
#include "global/error.hpp"

namespace taxes::internal {

struct CancellableJob {
  context::Context ctx;  // independent of any request
  context::CancelFn cancel;
};

/// Starts the card of `card` with a "Cancel" button (variant "danger"): its
/// click cancels the job's context and leaves the card "cancelled" with
/// "Cancelled by user" and no buttons; other actions are ignored. When the
/// card cannot start, the context is cancelled and the error returned.
global::Result<CancellableJob> StartCancellableJob(bgjobs::JobBuilder card);

/// Writes the card of `id` as the Cancel button leaves it. A job that stops
/// because it was cancelled writes it once more: an update of its own that
/// read the card before the click may have written "running" back over it.
global::Error MarkCancelled(const std::string& id);

}  // namespace taxes::internal
