// Plugin repository documents from outside: the index (rec::FromJSON into
// the index record, then ValidateRepoIndex, the choice of the latest release
// and the required-plugin match) and release tickets (into the ticket
// record, its canonical form and the signature check).
//
// Invariants: the canonical form of any JSON value is itself canonical (it
// parses, and its canonical form is the same text); a chosen latest release
// is one of the item's releases, stable and not yanked; a match names the
// plugin asked for.

#include <cstddef>
#include <cstdint>
#include <string>

#include "global/json.hpp"
#include "global/rec.hpp"
#include "pluginmgr/repo/listing.hpp"
#include "pluginmgr/repo/repo.hpp"
#include "pluginmgr/repo/ticket.hpp"
#include "support/check.hpp"

namespace {

// A valid Ed25519 key shape (32 zero bytes) and a signature of 64 zero
// bytes: the check runs to the end and refuses.
constexpr const char* kKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
constexpr const char* kSig = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";

void CheckCanonical(std::string_view text) {
  auto v = json::Parse(text);
  if (!v.ok()) return;
  const std::string once = pluginmgr::CanonicalJSON(*v);
  auto back = json::Parse(once);
  FUZZ_CHECK(back.ok(), once);
  FUZZ_CHECK(pluginmgr::CanonicalJSON(*back) == once, once);
}

void CheckIndex(std::string_view text) {
  pluginmgr::PluginRepoIndex index;
  if (rec::FromJSON(text, index)) return;
  (void)pluginmgr::ValidateRepoIndex(index);
  if (!index.Plugins) return;
  for (const auto& item : *index.Plugins) {
    if (auto latest = pluginmgr::PickLatestRelease(item.Releases)) {
      FUZZ_CHECK(!latest->Yanked && (latest->Channel.empty() || latest->Channel == "stable"), latest->Version);
      bool found = false;
      for (const auto& r : item.Releases) found = found || r.Version == latest->Version;
      FUZZ_CHECK(found, latest->Version);
      for (const auto& r : item.Releases) (void)pluginmgr::IsVersionNewer(latest->Version, r.Version);
      (void)pluginmgr::VerifyRelease(index, item.Meta.PluginID, latest->Version, std::nullopt, *latest);
    }
    auto match = pluginmgr::MatchRequiredPlugin(index, item.Meta.PluginID, "", "", item.Meta.AppID);
    if (match && match->Found) FUZZ_CHECK(match->PluginID == item.Meta.PluginID, match->PluginID);
  }
}

void CheckTicket(std::string_view text) {
  pluginmgr::Ticket t;
  if (rec::FromJSON(text, t)) return;
  const std::string canon = pluginmgr::CanonicalJSON(t);
  pluginmgr::Ticket back;
  auto err = rec::FromJSON(canon, back);
  FUZZ_CHECK(!err, canon + "\n" + err.Text());
  FUZZ_CHECK(pluginmgr::CanonicalJSON(back) == canon, canon);
  FUZZ_CHECK(pluginmgr::VerifyTicket(kKey, t, kSig), canon);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  CheckCanonical(text);
  CheckIndex(text);
  CheckTicket(text);
  return 0;
}
