#include "user/internal/profile_cache.hpp"

#include <mutex>

#include "accessctl/access.hpp"
#include "global/rec.hpp"
#include "user/user.hpp"

namespace user::internal {

std::shared_ptr<web::EncodedForms> KeptProfile::FormsFor(const std::shared_ptr<const void>& acl,
                                                        const std::shared_ptr<const void>& settings) const {
  std::lock_guard lock(forms_mu_);
  if (!forms_ || forms_acl_ != acl || forms_settings_ != settings) {
    forms_acl_ = acl;
    forms_settings_ = settings;
    forms_ = std::make_shared<web::EncodedForms>();
  }
  return forms_;
}

std::shared_ptr<const KeptProfile> ProfileCache::Find(std::uint64_t user_id) const {
  std::shared_lock lock(mu_);
  auto it = rows_.find(user_id);
  if (it == rows_.end()) return nullptr;
  return it->second;
}

std::uint64_t ProfileCache::Generation() const {
  std::shared_lock lock(mu_);
  return generation_;
}

std::size_t ProfileCache::Size() const {
  std::shared_lock lock(mu_);
  return rows_.size();
}

std::shared_ptr<const KeptProfile> ProfileCache::Keep(std::uint64_t user_id, std::uint64_t generation,
                                                      types::User row) {
  auto kept = std::make_shared<KeptProfile>();
  kept->row = std::move(row);
  rec::AppendJSON(kept->json, kept->row);
  // "acl" is the record's last member; written empty, it is cut off here
  // and the role's kept paths are written after its name.
  constexpr std::string_view kEmptyAcl = R"([]})";
  if (kept->row.Acl.empty() && kept->json.ends_with(std::string_view(R"("acl":[]})"))) {
    kept->json.resize(kept->json.size() - kEmptyAcl.size());
    kept->acl_last = true;
  }
  std::shared_ptr<const KeptProfile> out = std::move(kept);
  std::unique_lock lock(mu_);
  if (generation != generation_) return out;
  if (rows_.size() >= kMaxUsers && !rows_.contains(user_id)) rows_.clear();
  rows_[user_id] = out;
  return out;
}

void ProfileCache::Forget(std::uint64_t user_id) {
  std::unique_lock lock(mu_);
  rows_.erase(user_id);
  ++generation_;
}

}  // namespace user::internal

namespace user {

void ForgetUser(std::uint64_t user_id) {
  internal::Profiles().Forget(user_id);
  accessctl::ForgetUserStanding(user_id);
}

}  // namespace user
