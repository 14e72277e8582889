#include "user/twofa.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "auth/password.hpp"
#include "codec/percent.hpp"
#include "conf/rotation.hpp"
#include "crypto/compare.hpp"
#include "crypto/digest.hpp"
#include "db/store.hpp"
#include "global/json.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/random.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "types/types.hpp"
#include "user/internal.hpp"
#include "user/internal/profile_cache.hpp"
#include "user/user.hpp"

namespace user {

namespace {

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kRecoveryAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr std::int64_t kStepSeconds = 30;

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The label of an otpauth URI keeps ":" and "@" as authenticator apps show
// them; the issuer parameter is form-encoded.
constexpr codec::PercentEncoding kLabel{.keep = ":@"};

global::ExtError Fail(int code, std::string_view sentence, global::Error cause) {
  auto e = global::NewExtError(code, std::move(cause), sentence);
  e.Log();
  return e;
}

}  // namespace

std::string Base32Encode(std::string_view bytes) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char ch : bytes) {
    buffer = (buffer << 8) | ch;
    bits += 8;
    while (bits >= 5) {
      out += kBase32Alphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kBase32Alphabet[(buffer << (5 - bits)) & 31];
  return out;
}

std::optional<std::string> Base32Decode(std::string_view text) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char raw : text) {
    if (raw == '=' || raw == ' ') continue;
    char ch = static_cast<char>(std::toupper(static_cast<unsigned char>(raw)));
    auto pos = kBase32Alphabet.find(ch);
    if (pos == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(pos);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

global::Result<TotpKey> GenerateSecret(std::string_view issuer, std::string_view account) {
  if (issuer.empty()) return global::Error::New("Issuer must be set");
  if (account.empty()) return global::Error::New("AccountName must be set");
  auto bytes = global::GenerateRandomBytes(20);
  if (!bytes.ok()) return bytes.error();
  TotpKey key;
  key.secret = Base32Encode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  key.url = "otpauth://totp/" + codec::PercentEncode(issuer, kLabel) + ":" + codec::PercentEncode(account, kLabel) +
            "?algorithm=SHA1&digits=6&issuer=" + codec::PercentEncode(issuer, codec::kForm) +
            "&period=30&secret=" + key.secret;
  return key;
}

std::optional<std::string> TotpCodeAt(std::string_view secret, std::uint64_t step) {
  auto key = Base32Decode(secret);
  if (!key || key->empty()) return std::nullopt;
  char msg[8];
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<char>(step & 0xff);
    step >>= 8;
  }
  const std::string digest = crypto::HmacSha1(*key, std::string_view(msg, sizeof msg));
  if (digest.size() != crypto::kSha1Size) return std::nullopt;
  const auto* mac = reinterpret_cast<const unsigned char*>(digest.data());
  // Dynamic truncation of RFC 4226.
  const int offset = mac[digest.size() - 1] & 0x0f;
  const std::uint32_t bin = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                            (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                            (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  return global::Sprintf("%06d", static_cast<std::int64_t>(bin % 1000000));
}

bool CheckTotp(std::string_view secret, std::string_view code, clk::TimePoint now) {
  const auto unix_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (unix_seconds < 0) return false;
  const auto step = static_cast<std::uint64_t>(unix_seconds / kStepSeconds);
  // Current step first, then the next, then the previous.
  const std::uint64_t steps[] = {step, step + 1, step - 1};
  bool ok = false;
  for (std::size_t i = 0; i < 3; ++i) {
    if (i == 2 && step == 0) break;
    auto want = TotpCodeAt(secret, steps[i]);
    if (!want) return false;
    ok |= crypto::ConstantTimeEqual(*want, code);
  }
  return ok;
}

global::Result<std::string> SealSecret(std::uint64_t user_id, std::string_view secret) {
  return enc::ForUser(user_id)->Encrypt(secret);
}

global::Result<std::string> OpenSecret(std::uint64_t user_id, std::string_view stored) {
  const bool plain = stored.size() == 32 && std::all_of(stored.begin(), stored.end(), [](char ch) {
    return kBase32Alphabet.find(ch) != std::string_view::npos;
  });
  if (plain) return std::string(stored);
  return enc::ForUser(user_id)->Decrypt(stored);
}

global::Error RotateEncryption(const enc::Rotation& rotation) {
  const logging::Logger& rot = conf::RotationLog();
  conf::ResealCounts counts;
  auto err = db::MainDB().Transaction([&](const db::DB& tx) -> global::Error {
    counts = {};
    auto rows = tx.Query("SELECT id, totp_secret FROM users");
    if (!rows.ok()) return global::Errorf("load totp secrets: %w", rows.error());
    for (const auto& row : rows->rows) {
      const auto id = static_cast<std::uint64_t>(row[0].Int());
      const std::string stored = row[1].Text();
      if (stored.empty()) continue;
      conf::Resealed r;
      if (stored.size() == 32 && Base32Decode(stored)) {
        // Written before secrets were sealed: sealed now, under the new key.
        auto sealed = rotation.NewForUser(id)->Encrypt(stored);
        if (!sealed.ok()) return global::Errorf("encrypt totp secret of user %d: %w", id, sealed.error());
        r = {.outcome = conf::ResealOutcome::kResealed, .value = std::move(*sealed)};
      } else {
        auto resealed = conf::Reseal(rotation.OldForUser(id), rotation.NewForUser(id), stored);
        if (!resealed.ok()) return global::Errorf("encrypt totp secret of user %d: %w", id, resealed.error());
        r = std::move(*resealed);
      }
      counts.Add(r.outcome);
      if (r.outcome == conf::ResealOutcome::kUnreadable) {
        rot.Warnf("user: skipping totp secret of user %d: %v", id, r.why);
      }
      if (r.outcome != conf::ResealOutcome::kResealed) continue;
      auto n = tx.Exec("UPDATE users SET totp_secret = ? WHERE id = ?", {r.value, id});
      ForgetUser(id);
      if (!n.ok()) return global::Errorf("persist totp secret of user %d: %w", id, n.error());
    }
    return {};
  });
  if (err) return err;
  conf::LogRotationCounts("user", counts);
  return {};
}

CodeCheck VerifyTOTP(std::uint64_t user_id, std::string_view code) {
  code = TrimSpace(code);
  auto u = db::MainDB().First<types::User>("id = ?", {user_id});
  if (!u.ok()) return {.err = Fail(global::kCodeInternal, "Failed to retrieve user", u.error())};
  if (u->TotpSecret.empty()) {
    return {.err = Fail(global::kCodeWrongCredentials, "2FA is not enabled", global::Error::New("2FA is not enabled"))};
  }
  auto secret = OpenSecret(user_id, u->TotpSecret);
  if (!secret.ok()) {
    return {.err = Fail(global::kCodeInternal, "Failed to retrieve user",
                        global::Errorf("failed to open the TOTP secret of user %d: %w", user_id, secret.error()))};
  }
  return {.valid = CheckTotp(*secret, code, clk::Default().Now())};
}

global::Result<bool> VerifyRecoveryCode(std::uint64_t user_id, std::string_view code) {
  return internal::ConsumeRecoveryCode(user_id, "totp_recovery_codes", code);
}

void internal::SpendDecoyRecoveryChecks(std::string_view code, std::size_t times) {
  // Made once with the default parameters, so a check against it costs what
  // a check against a stored recovery code does.
  static const std::string decoy = [] {
    auto h = auth::HashPassword("decoy recovery code");
    return h.ok() ? *h : std::string();
  }();
  for (std::size_t i = 0; i < times; ++i) {
    internal::CountRecoveryHashCheck();
    (void)auth::CheckHash(code, decoy);
  }
}

global::Result<bool> internal::ConsumeRecoveryCode(std::uint64_t user_id, std::string_view column, std::string_view code,
                                                   std::string_view extra_set,
                                                   const std::function<global::Result<db::Args>()>& on_match,
                                                   std::size_t* checked) {
  if (checked != nullptr) *checked = 0;
  auto h = db::MainDB();
  const std::string col(column);
  auto rows = h.Query("SELECT " + col + " FROM users WHERE id = ?", {user_id});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return global::errs::kNotFound;
  const db::Value& cell = rows->rows[0][0];
  const bool was_null = cell.IsNull();
  const std::string old_text = was_null ? std::string() : cell.Text();
  auto parsed = json::Parse(old_text);
  json::Value list = parsed.ok() && parsed->is_array() ? std::move(parsed).value() : json::Value::array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_string()) continue;
    // A hash that does not decode is skipped, never a match.
    internal::CountRecoveryHashCheck();
    if (checked != nullptr) ++*checked;
    auto check = auth::CheckHash(code, list[i].get<std::string>());
    if (!check.ok() || !check->match) continue;
    list.erase(i);
    db::Args args{list.dump()};
    std::string sql = "UPDATE users SET " + col + " = ?";
    if (!extra_set.empty()) {
      auto extra = on_match ? on_match() : global::Result<db::Args>(db::Args{});
      if (!extra.ok()) return extra.error();
      sql += ", " + std::string(extra_set);
      args.insert(args.end(), extra->begin(), extra->end());
    }
    sql += " WHERE id = ? AND " + col + (was_null ? " IS NULL" : " = ?");
    args.push_back(user_id);
    if (!was_null) args.push_back(old_text);
    auto changed = h.Exec(sql, args);
    ForgetUser(user_id);
    if (!changed.ok()) return changed.error();
    return *changed == 1;
  }
  return false;
}

CodeCheck VerifyCode(std::uint64_t user_id, std::string_view code) {
  if (code.size() == kRecoveryCodeLength) {
    auto matched = VerifyRecoveryCode(user_id, code);
    if (!matched.ok()) return {.err = Fail(global::kCodeInternal, "Failed to verify recovery code", matched.error())};
    return {.valid = *matched};
  }
  return VerifyTOTP(user_id, code);
}

bool Is2FAEnabled(std::uint64_t user_id) {
  auto rows = db::MainDB().Query("SELECT totp_enabled FROM users WHERE id = ?", {user_id});
  if (!rows.ok() || rows->empty()) return false;
  return rows->rows[0][0].Bool();
}

global::Result<RecoveryCodes> GenerateRecoveryCodes() {
  RecoveryCodes out;
  for (std::size_t i = 0; i < kRecoveryCodeCount; ++i) {
    auto bytes = global::GenerateRandomBytes(16);
    if (!bytes.ok()) return bytes.error();
    std::string code;
    for (int j = 0; j < 16; ++j) {
      if (j > 0 && j % 4 == 0) code += '-';
      // 256 is a multiple of 32, so the low five bits are uniform.
      code += kRecoveryAlphabet[(*bytes)[j] & 31];
    }
    auto hash = auth::HashPassword(code);
    if (!hash.ok()) return hash.error();
    out.plain.push_back(std::move(code));
    out.hashed.push_back(std::move(*hash));
  }
  return out;
}

void CheckCodeInRequest(web::Ctx& c) {
  // Ctx::Body does not consume the body: the handler behind reads it again.
  const std::uint64_t user_id = session::GetUserID(c);
  if (!Is2FAEnabled(user_id)) {
    c.Next();
    return;
  }
  auto invalid = [&](std::string_view sentence, std::string_view cause) {
    global::ReplyWith(Fail(global::kCodeWrongCredentials, sentence, global::Error::New(std::string(cause))), c);
    c.StopExecution();
  };
  // The one parser for outside JSON: its nesting cap holds here too.
  auto parsed = json::Parse(c.Body());
  if (!parsed.ok() || !parsed->is_object()) return invalid("Invalid verification code", "invalid JSON body");
  const json::Value& body = *parsed;
  auto it = body.find("code");
  if (it == body.end() || !it->is_string() || it->get<std::string>().empty()) {
    return invalid("Invalid verification code", "missing verification code");
  }
  const std::string code = it->get<std::string>();
  if (code.size() == kRecoveryCodeLength) {
    auto matched = VerifyRecoveryCode(user_id, code);
    if (!matched.ok()) {
      global::ReplyWith(Fail(global::kCodeInternal, "Failed to verify recovery code", matched.error()), c);
      c.StopExecution();
      return;
    }
    if (!*matched) return invalid("Invalid recovery code", "invalid recovery code");
  } else {
    auto check = VerifyTOTP(user_id, code);
    if (check.err) {
      global::ReplyWith(*check.err, c);
      c.StopExecution();
      return;
    }
    if (!check.valid) return invalid("Invalid verification code", "invalid verification code");
  }
  c.Next();
}

web::Handler VerifyCodeInRequest() { return CheckCodeInRequest; }

}  // namespace user
