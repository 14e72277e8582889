#include "apps/taxes/internal/jobs.hpp"

namespace taxes::internal {

global::Error MarkCancelled(const std::string& id) {
  return bgjobs::Update(id).Status(std::string(bgjobs::kStatusCancelled)).Description("Cancelled by user").Actions({}).Apply();
}

global::Result<CancellableJob> StartCancellableJob(bgjobs::JobBuilder card) {
  auto made = context::WithCancel(context::Background());
  CancellableJob job{.ctx = std::move(made.first), .cancel = std::move(made.second)};
  const std::string id = card.Spec().ID;
  auto started = card.Action("Cancel", "cancel", "", "danger")
                     .OnAction([cancel = job.cancel, id](const std::string& action, const std::string&) -> global::Error {
                       if (action != "cancel") return {};
                       cancel();
                       return MarkCancelled(id);
                     })
                     .Start();
  if (!started.ok()) {
    job.cancel();
    return started.error();
  }
  return job;
}

}  // namespace taxes::internal
