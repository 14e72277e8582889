#include "apps/dashboard/staking_payouts/provider/datasrc/provider.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <unordered_map>

#include "datasrc/manager.hpp"
#include "global/format.hpp"
#include "global/rec.hpp"
#include "types/sqldecimal/sqldecimal.hpp"

namespace dashboard::staking::dsprovider {

namespace {

// ---- the answer shapes read from the plugin ----

struct EpochInfo {
  std::uint64_t Epoch = 0;
  static void Describe(rec::Record<EpochInfo>& r) {
    r.Name("dsprovider.EpochInfo");
    r.Field("Epoch", &EpochInfo::Epoch).Json("epoch");
  }
};

struct RewardEntry {
  std::uint64_t Epoch = 0;
  std::uint64_t EffectiveSlot = 0;
  // Lamports, read from the number's own digits.
  ::types::SqlDecimal Amount;
  std::uint64_t PostBalance = 0;
  std::optional<std::uint8_t> Commission;
  static void Describe(rec::Record<RewardEntry>& r) {
    r.Name("dsprovider.RewardEntry");
    r.Field("Epoch", &RewardEntry::Epoch).Json("epoch");
    r.Field("EffectiveSlot", &RewardEntry::EffectiveSlot).Json("effectiveSlot");
    r.Field("Amount", &RewardEntry::Amount).Json("amount");
    r.Field("PostBalance", &RewardEntry::PostBalance).Json("postBalance");
    r.Field("Commission", &RewardEntry::Commission).Json("commission");
  }
};

struct RewardList {
  std::vector<std::optional<RewardEntry>> Entries;
  static void Describe(rec::Record<RewardList>& r) {
    r.Name("dsprovider.RewardList");
    r.Field("Entries", &RewardList::Entries).Json("entries");
  }
};

struct Delegation {
  std::string ActivationEpoch;
  std::string DeactivationEpoch;
  static void Describe(rec::Record<Delegation>& r) {
    r.Name("dsprovider.Delegation");
    r.Field("ActivationEpoch", &Delegation::ActivationEpoch).Json("activationEpoch");
    r.Field("DeactivationEpoch", &Delegation::DeactivationEpoch).Json("deactivationEpoch");
  }
};

struct Stake {
  Delegation Delegation_;
  static void Describe(rec::Record<Stake>& r) {
    r.Name("dsprovider.Stake");
    r.Field("Delegation", &Stake::Delegation_).Json("delegation");
  }
};

struct Authorized {
  std::string Staker;
  static void Describe(rec::Record<Authorized>& r) {
    r.Name("dsprovider.Authorized");
    r.Field("Staker", &Authorized::Staker).Json("staker");
  }
};

struct StakeMeta {
  Authorized Authorized_;
  static void Describe(rec::Record<StakeMeta>& r) {
    r.Name("dsprovider.StakeMeta");
    r.Field("Authorized", &StakeMeta::Authorized_).Json("authorized");
  }
};

struct StakeInfo {
  StakeMeta Meta;
  Stake Stake_;
  static void Describe(rec::Record<StakeInfo>& r) {
    r.Name("dsprovider.StakeInfo");
    r.Field("Meta", &StakeInfo::Meta).Json("meta");
    r.Field("Stake", &StakeInfo::Stake_).Json("stake");
  }
};

struct Parsed {
  std::string Type;
  StakeInfo Info;
  static void Describe(rec::Record<Parsed>& r) {
    r.Name("dsprovider.Parsed");
    r.Field("Type", &Parsed::Type).Json("type");
    r.Field("Info", &Parsed::Info).Json("info");
  }
};

struct AccountData {
  std::string Program;
  Parsed Parsed_;
  static void Describe(rec::Record<AccountData>& r) {
    r.Name("dsprovider.AccountData");
    r.Field("Program", &AccountData::Program).Json("program");
    r.Field("Parsed", &AccountData::Parsed_).Json("parsed");
  }
};

struct AccountInfo {
  std::uint64_t Lamports = 0;
  json::Value Data;
  static void Describe(rec::Record<AccountInfo>& r) {
    r.Name("dsprovider.AccountInfo");
    r.Field("Lamports", &AccountInfo::Lamports).Json("lamports");
    r.Field("Data", &AccountInfo::Data).Json("data");
  }
};

struct ProgramAccount {
  std::string Address;
  std::uint64_t Lamports = 0;
  std::string Staker;
  std::string Voter;
  bool Active = false;
  std::string ActivationEpoch;
  static void Describe(rec::Record<ProgramAccount>& r) {
    r.Name("dsprovider.ProgramAccount");
    r.Field("Address", &ProgramAccount::Address).Json("address");
    r.Field("Lamports", &ProgramAccount::Lamports).Json("lamports");
    r.Field("Staker", &ProgramAccount::Staker).Json("staker");
    r.Field("Voter", &ProgramAccount::Voter).Json("voter");
    r.Field("Active", &ProgramAccount::Active).Json("active");
    r.Field("ActivationEpoch", &ProgramAccount::ActivationEpoch).Json("activationEpoch");
  }
};

struct ProgramAccounts {
  std::vector<ProgramAccount> Accounts;
  static void Describe(rec::Record<ProgramAccounts>& r) {
    r.Name("dsprovider.ProgramAccounts");
    r.Field("Accounts", &ProgramAccounts::Accounts).Json("accounts");
  }
};

// Writes the answer as JSON text and reads it back into `out`, so numbers
// keep their own digits and missing keys stay zero. A list answer is read
// as the one field of a wrapper.
template <class T>
global::Error Decode(const json::Value& data, T& out) {
  std::string text;
  try {
    text = json::Dump(data);
  } catch (const std::exception& e) {
    return global::Errorf("failed to marshal response data: %w", global::Error::New(e.what()));
  }
  return rec::FromJSON(text, out);
}

// A list answer, read as the one field `key` of a wrapper record.
template <class Wrapper>
global::Error DecodeList(const json::Value& data, std::string_view key, Wrapper& out) {
  std::string text;
  try {
    text = json::Dump(data);
  } catch (const std::exception& e) {
    return global::Errorf("failed to marshal response data: %w", global::Error::New(e.what()));
  }
  return rec::FromJSON("{\"" + std::string(key) + "\":" + text + "}", out);
}

// A decimal integer written as text; 0 when empty or not a number.
std::uint64_t EpochText(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

constexpr std::string_view kNeverDeactivated = "18446744073709551615";

// lamports / 10^9, exact: the same digits with the exponent moved.
decimal::Decimal Lamports(const decimal::Decimal& lamports) {
  return decimal::Decimal::FromParts(lamports.IsNegative(), lamports.CoefficientDigits(), lamports.Exponent() - 9);
}

}  // namespace

bool IsAddressForm(std::string_view address) {
  if (address.size() < 32 || address.size() > 44) return false;
  return std::all_of(address.begin(), address.end(),
                     [](char ch) { return kBase58Alphabet.find(ch) != std::string_view::npos; });
}

bool IsTransientError(const global::Error& err) {
  if (!err) return false;
  std::string text = err.Text();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return text.find("429") != std::string::npos || text.find("too many requests") != std::string::npos ||
         text.find("rate limit") != std::string::npos;
}

global::Result<json::Value> Provider::Request(const std::string& command, json::Value params) const {
  std::shared_ptr<::datasrc::DataSourceManager> m = ::datasrc::Manager();
  ::datasrc::Response r;
  if (m == nullptr) {
    r.Error = "datasrc not initialized";
  } else {
    // A single command is bounded by the manager's own limits; the
    // caller's context bounds the loops around it.
    r = m->Request(context::Background(), connection_id_, {.Name = command, .Params = std::move(params)});
  }
  if (!r.Result) return global::Errorf("datasrc %s: %s", command, r.Error);
  return std::move(r.Data);
}

global::Result<global::Time> Provider::BlockTime(std::uint64_t slot) const {
  auto data = Request("getBlockTime", {{"slot", slot}});
  if (!data.ok()) return data.error();
  if (!data->is_number_integer()) {
    return global::Errorf("failed to decode block time: %w",
                          global::Errorf("expected an integer, got %s", data->type_name()));
  }
  if (data->is_number_unsigned() && data->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return global::Errorf("failed to decode block time: %w", global::Error::New("out of range"));
  }
  return global::Time::FromUnix(data->get<std::int64_t>()).UTC();
}

global::Result<std::uint64_t> Provider::GetCurrentEpoch(const context::Context&) {
  auto data = Request("getEpochInfo", nullptr);
  if (!data.ok()) return data.error();
  EpochInfo info;
  if (auto err = Decode(*data, info)) return global::Errorf("failed to decode epoch info: %w", err);
  return info.Epoch;
}

global::Result<StakingProvider::Fetched> Provider::FetchPayouts(const context::Context& c,
                                                                const std::vector<std::string>& addresses,
                                                                std::uint64_t since) {
  auto current = GetCurrentEpoch(c);
  if (!current.ok()) return current.error();
  // Only finished epochs: the last is current - 1.
  if (*current == 0 || since >= *current - 1) return Fetched{.last_epoch = since};
  const std::uint64_t last = *current - 1;
  Fetched out;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_slot;
  json::Value accounts = json::Value::array();
  for (const auto& a : addresses) accounts.push_back(a);
  std::uint64_t e = since + 1;
  for (; e <= last && !c.IsDone(); ++e) {
    auto data = Request("getInflationReward", {{"accounts", accounts}, {"epoch", e}});
    if (!data.ok()) {
      if (IsTransientError(data.error()) && e - 1 > since) break;
      return global::Errorf("getInflationReward epoch %d: %w", e, data.error());
    }
    RewardList list;
    if (auto err = DecodeList(*data, "entries", list)) return global::Errorf("failed to decode inflation rewards: %w", err);
    for (std::size_t i = 0; i < list.Entries.size() && i < addresses.size(); ++i) {
      if (!list.Entries[i]) continue;
      const RewardEntry& r = *list.Entries[i];
      // Lamports are whole and positive; anything else is no reward.
      if (!r.Amount.IsPositive()) continue;
      Payout p{.Chain = "solana",
               .Address = addresses[i],
               .TxHash = global::Sprintf("inflation-%d", r.Epoch),
               .Slot = r.EffectiveSlot,
               .Epoch = r.Epoch,
               .Amount = Lamports(r.Amount.AsDecimal()),
               .Meta = {{"postBalance", r.PostBalance}}};
      if (r.Commission) p.Meta["commission"] = *r.Commission;
      by_slot[p.Slot].push_back(out.payouts.size());
      out.payouts.push_back(std::move(p));
    }
  }
  // One block time per distinct slot; an unreadable one leaves the zero time.
  for (const auto& [slot, indexes] : by_slot) {
    auto t = BlockTime(slot);
    if (!t.ok()) continue;
    for (std::size_t i : indexes) out.payouts[i].Time = *t;
  }
  out.last_epoch = e - 1;
  return out;
}

global::Result<std::map<std::string, AccountBalance>> Provider::GetAccountBalances(
    const context::Context&, const std::vector<std::string>& addresses) {
  std::map<std::string, AccountBalance> out;
  for (const auto& a : addresses) {
    auto data = Request("getAccountInfo", {{"address", a}});
    if (!data.ok()) continue;
    AccountInfo info;
    if (Decode(*data, info)) continue;
    AccountBalance b{.Lamports = info.Lamports, .Active = true};
    AccountData parsed;
    if (!Decode(info.Data, parsed)) {
      const Delegation& d = parsed.Parsed_.Info.Stake_.Delegation_;
      if (!d.ActivationEpoch.empty()) b.ActivationEpoch = EpochText(d.ActivationEpoch);
      if (!d.DeactivationEpoch.empty()) {
        b.DeactivationEpoch = EpochText(d.DeactivationEpoch);
        b.Active = d.DeactivationEpoch == kNeverDeactivated;
      }
    }
    out[a] = b;
  }
  return out;
}

global::Result<StakingProvider::Discovery> Provider::DiscoverAccounts(const context::Context&,
                                                                      const std::string& wallet) {
  auto data = Request("getProgramAccounts", {{"authority", wallet}});
  if (!data.ok()) return global::Errorf("getProgramAccounts failed: %w", data.error());
  ProgramAccounts list;
  if (auto err = DecodeList(*data, "accounts", list)) return global::Errorf("failed to decode discovered accounts: %w", err);
  Discovery out{.authority = wallet};
  for (const auto& a : list.Accounts) {
    out.accounts.push_back({.Address = a.Address,
                            .Active = a.Active,
                            .Balance = std::to_string(a.Lamports),
                            .Validator = a.Voter,
                            .ActivationEpoch = EpochText(a.ActivationEpoch)});
  }
  return out;
}

global::Result<StakingProvider::Validation> Provider::ValidateAddress(const context::Context&,
                                                                      const std::string& address) {
  if (!IsAddressForm(address)) return Validation{.valid = false, .kind = "invalid"};
  auto data = Request("getAccountInfo", {{"address", address}});
  if (!data.ok()) return Validation{.valid = true, .kind = "unknown"};
  AccountInfo info;
  if (!data->is_null() && (!data->is_object() || Decode(*data, info))) {
    return Validation{.valid = true, .kind = "unknown"};
  }
  AccountData parsed;
  if (!info.Data.is_null() && !Decode(info.Data, parsed) && parsed.Program == "stake" &&
      (parsed.Parsed_.Type == "delegated" || parsed.Parsed_.Type == "initialized")) {
    return Validation{.valid = true, .kind = "stakeAccount"};
  }
  return Validation{.valid = true, .kind = "authority"};
}

global::Result<std::string> Provider::GetStakeAuthority(const context::Context&, const std::string& account) {
  auto data = Request("getAccountInfo", {{"address", account}});
  if (!data.ok()) return global::Errorf("getAccountInfo failed: %w", data.error());
  AccountInfo info;
  if (auto err = Decode(*data, info)) return global::Errorf("failed to decode account info: %w", err);
  AccountData parsed;
  if (auto err = Decode(info.Data, parsed)) return global::Errorf("failed to parse stake account data: %w", err);
  return parsed.Parsed_.Info.Meta.Authorized_.Staker;
}

StakingProviderFactory Factory() {
  return [](const ProviderOpts& o) -> std::unique_ptr<StakingProvider> {
    return std::make_unique<Provider>(o.ConnectionID);
  };
}

}  // namespace dashboard::staking::dsprovider
