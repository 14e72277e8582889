#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>

#include "accessctl/access.hpp"
#include "auth/jwt.hpp"
#include "auth/password.hpp"
#include "codec/uuid.hpp"
#include "conf/config.hpp"
#include "db/dialect.hpp"
#include "db/storage_full.hpp"
#include "db/store.hpp"
#include "edition/edition.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "global/logging.hpp"
#include "global/readjson.hpp"
#include "global/resp.hpp"
#include "global/useragent.hpp"
#include "session/session.hpp"
#include "user/client_limiter.hpp"
#include "user/internal.hpp"
#include "user/internal/log.hpp"
#include "user/internal/profile_cache.hpp"
#include "user/keys.hpp"
#include "user/records.hpp"
#include "user/user.hpp"
#include "web/routes.hpp"
#include "ws/ws.hpp"

namespace user {

using global::Errorf;
using global::kCodeInternal;
using global::kCodeWrongCredentials;
using internal::ReplyQuiet;

namespace {

constexpr std::string_view kLoginFailed =
    "Failed to log you in. Make sure you used the correct email address and password.";

// One per-client limit and the check its routes run.
struct Limit {
  std::unique_ptr<ClientLimiter> limiter;
  web::Handler quiet;
  web::Handler logged;  // also logs the first refusal of a run
};

// Per-client limits of the account routes, one per kind of attempt, and
// what the last registration asked of the sign-up.
struct Limiters {
  std::unique_ptr<concurrency::Executor> own_executor;
  Limit sign_in;               // sign-in, password change, recovery-code reset
  Limit second_factor_change;  // turning the second factor off
  Limit sign_up;
  Limit username_check;
  Limit password_reset;
  Limit second_factor_sign_in;  // the code step of a sign-in
  std::function<void()> after_signup_hash;
};

}  // namespace

// What the account routes keep between requests.
struct RouteState {
  std::mutex mu;
  std::shared_ptr<Limiters> limiters;  // kept alive for the routes' lifetime
  SignInNotifier notifier;
  bool subscribed = false;  // to UserSignedIn
  internal::ProfileCache profiles;
  std::atomic<std::uint64_t> recovery_hash_checks{0};  // every recovery-code hash compared, decoys too
};

void internal::CountRecoveryHashCheck() {
  // Outside a server (a command, a unit of the package) nobody reads the count.
  if (RouteState* st = global::SlotOf<RouteState>().Installed()) ++st->recovery_hash_checks;
}

std::uint64_t internal::RecoveryHashChecks() { return global::SlotOf<RouteState>().Get().recovery_hash_checks.load(); }

namespace {

RouteState& St() { return global::SlotOf<RouteState>().Get(); }

conf::Config& Core() { return conf::Instance("app"); }

// The limiters of the last registration.
std::shared_ptr<Limiters> Current() {
  std::lock_guard lock(St().mu);
  return St().limiters;
}

// ---- guards ----

// Takes a token of the limit `L` or answers a bare 429.
template <Limit Limiters::*L>
void Limited(web::Ctx& c) {
  auto l = Current();
  ((*l).*L).quiet(c);
}

// The same, and a run of refusals is logged once.
template <Limit Limiters::*L>
void LimitedAndLogged(web::Ctx& c) {
  auto l = Current();
  ((*l).*L).logged(c);
}

void RegistrationSwitch(web::Ctx& c) {
  if (!Core().Get(0, user::kRegistrationEnabled)) {
    global::ReplyFail(c, Log(), global::kCodeRegistrationDisabled, "User registration is disabled.",
                      global::Error::New("user registration is disabled"));
    c.StopExecution();
    return;
  }
  c.Next();
}

// ---- sign-up ----

// A refusal inside the sign-up's transaction, logged here and answered
// once the transaction has ended.
global::Error SignupRefusal(int code, std::string_view sentence, global::Error cause) {
  auto e = global::NewExtError(code, std::move(cause), sentence);
  e.LogTo(Log());
  return e.ToError();
}

void SignupEmail(web::Ctx& c) {
  const std::function<void()> after_hash = Current()->after_signup_hash;
  SignupReq req;
  if (!global::ReadJSON(c, req)) return;

  bool began = false;
  bool raw_insert_failure = false;
  types::User u;
  RecoveryCodes codes;
  // Hashing takes seconds on a busy machine: it happens before the
  // transaction, which holds SQLite's single write lock from its BEGIN.
  auto hash = auth::HashPassword(req.Password);
  if (!hash.ok()) {
    global::ReplyFail(c, Log(), kCodeInternal, "Failed to create user.",
                      Errorf("Failed to hash password: %v", hash.error()));
    return;
  }
  auto generated = GenerateRecoveryCodes();
  if (!generated.ok()) {
    global::ReplyFail(c, Log(), kCodeInternal, "Failed to create user.",
                      Errorf("Failed to generate recovery codes: %v", generated.error()));
    return;
  }
  codes = std::move(*generated);
  if (after_hash) after_hash();
  auto err = db::MainDB().Transaction([&](const db::DB& tx) -> global::Error {
    began = true;
    auto total = tx.Count<types::User>();
    if (!total.ok())
      return SignupRefusal(kCodeInternal, "Failed to count user.", Errorf("Failed to count users: %v", total.error()));
    const auto dialect = tx.GetDialect();
    auto emails = tx.Count<types::User>(db::CaseInsensitiveEquals(dialect, "email"), {req.Email});
    if (!emails.ok()) {
      return SignupRefusal(kCodeInternal, "Failed to create user.",
                           Errorf("Failed to check if the email is already in use: %v", emails.error()));
    }
    if (*emails > 0) {
      return SignupRefusal(global::kCodeEmailTaken, "Email is already taken.",
                           Errorf("Duplicate signup attempt for email '%s'", req.Email));
    }
    auto names = tx.Count<types::User>(db::CaseInsensitiveEquals(dialect, "username"), {req.Username});
    if (!names.ok()) {
      return SignupRefusal(kCodeInternal, "Failed to create user.",
                           Errorf("Failed to check if the username is already in use: %v", names.error()));
    }
    if (*names > 0) {
      return SignupRefusal(global::kCodeUsernameTaken, "Username is already taken.",
                           Errorf("Duplicate signup attempt for username '%s'", req.Username));
    }
    u = types::User{};
    u.CreatedAt = global::Time::FromSys(clk::Default().Now());
    u.Active = true;
    u.Email = req.Email;
    u.Username = req.Username;
    u.Password = *hash;
    u.PasswordRecoveryCodes = codes.hashed;
    if (*total == 0) {
      auto role = accessctl::EnsureAdminRole(&tx);
      if (!role.ok()) {
        return SignupRefusal(kCodeInternal, "Failed to create user.",
                             Errorf("failed to ensure admin role: %w", role.error()));
      }
      u.RoleID = *role;
    } else {
      auto role = accessctl::EnsureDefaultUserRole(&tx);
      if (!role.ok()) {
        return SignupRefusal(kCodeInternal, "Failed to create user.",
                             Errorf("failed to ensure default role: %w", role.error()));
      }
      u.RoleID = *role;
    }
    if (auto ins = tx.Insert(u); ins) {
      raw_insert_failure = true;
      return ins;
    }
    return {};
  });
  if (err && err.Is(db::kStorageFull)) {
    // The disk is full: said as such, the account was not made.
    global::ReplyFail(c, Log(), kCodeInternal,
                      "Failed to create user: the server's storage is full, nothing was saved.", err);
    return;
  }
  if (!began || raw_insert_failure) {
    Log().Errorf(began ? "Failed to save user: %v" : "Failed to begin transaction: %v", err);
    json::Value raw = {{"result", false}, {"error", err.Text()}};
    c.SendJSON(raw.dump());
    return;
  }
  if (err) {
    if (const auto* e = global::AsExtError(err)) {
      global::ReplyWith(*e, c);
    } else {
      // The commit itself failed.
      global::ReplyFail(c, Log(), kCodeInternal, "Failed to create user.", err);
    }
    return;
  }

  events::Default().Publish(events::UserRegistered{.UserID = u.ID, .RoleID = u.RoleID});
  // Formats the settings store refuses are dropped; a store that cannot
  // write (a full disk) is said, never answered as success: the account's
  // own settings are missing until the next start declares them.
  for (auto [key, value] : {std::pair{user::kDateFormat.name, &req.DateFormat},
                            std::pair{user::kTimeFormat.name, &req.TimeFormat}}) {
    auto err = Core().SetString(u.ID, key, *value);
    if (err && !err.Is(conf::kInvalidValue)) {
      global::ReplyFail(c, Log(), kCodeInternal,
                        err.Is(db::kStorageFull)
                            ? "The account was created, but its settings could not be stored: the server's "
                              "storage is full. Sign in again once it has space."
                            : "The account was created, but its settings could not be stored.",
                        Errorf("Failed to store setting %s of new user %d: %w", key, u.ID, err));
      return;
    }
  }
  auto stored = db::MainDB().First<types::User>("id = ?", {u.ID});
  if (stored.ok()) u = std::move(*stored);
  global::ReplyOK(c, SignupReply{.User = u, .RecoveryCodes = codes.plain});
}

void UsernameHandler(web::Ctx& c) {
  UsernameReq req;
  if (!global::ReadJSON(c, req)) return;
  if (UserByUsername(req.Username)) {
    c.SendJSON(global::FailNullBody(0));
    return;
  }
  global::ReplyOK(c);
}

// ---- sign-in ----

void PublishSignedIn(web::Ctx& c, std::uint64_t user_id) {
  events::Default().Publish(events::UserSignedIn{.UserID = user_id,
                                                  .IPAddr = c.ClientIP(),
                                                  .Browser = global::FormatUserAgent(c.Header("User-Agent")),
                                                  .Timestamp = clk::Default().Now()});
}

// A hash made once with the default parameters; checking a password against
// it costs what checking a real account does.
const std::string& DecoyHash() {
  static const std::string hash = [] {
    auto h = auth::HashPassword("decoy password for unknown accounts");
    return h.ok() ? *h : std::string();
  }();
  return hash;
}

void Login(web::Ctx& c) {
  LoginReq req;
  if (!global::ReadJSON(c, req)) return;
  auto u = FindByEmail(req.Email);
  if (!u) {
    // Spend the time of a password check anyway, so that the answer's delay
    // does not tell which e-mail addresses have an account.
    (void)auth::CheckHash(req.Password, DecoyHash());
    global::ReplyFail(c, Log(), kCodeWrongCredentials, kLoginFailed,
                      Errorf("invalid login attempt using unknown email '%s' from %s", req.Email, c.ClientIP()));
    return;
  }
  auto check = auth::CheckHash(req.Password, u->Password);
  if (!check.ok()) {
    global::ReplyFail(c, Log(), kCodeInternal, "Failed to log you in. Please try again later.",
                      Errorf("failed to verify password for user '%s': %w", u->Email, check.error()));
    return;
  }
  if (!check->match) {
    global::ReplyFail(c, Log(), kCodeWrongCredentials, kLoginFailed,
                      Errorf("invalid login attempt by '%s' from %s", u->Email, c.ClientIP()));
    return;
  }
  if (!u->Active) {
    global::ReplyFail(c, Log(), global::kCodeAccountDisabled,
                      "Your account has been disabled. Contact your administrator.",
                      Errorf("login attempt on disabled account '%s'", u->Email));
    return;
  }
  auto device = codec::NewUUIDv4();
  if (!device.ok()) {
    global::ReplyFail(c, Log(), kCodeInternal, "Failed to log you in. Please try again later.", device.error());
    return;
  }
  // A session identifier that existed before the password was checked (one
  // planted in this browser by someone else) never becomes signed in.
  session::Destroy(c);
  auto s = session::Start(c);
  if (!s) {
    global::ReplyFail(c, Log(), kCodeInternal, "Failed to log you in. Please try again later.",
                      global::Error::New("no session manager"));
    return;
  }
  s->SetImmutable(session::kUserID, u->ID);
  s->SetImmutable(session::kRoleID, u->RoleID);
  s->SetImmutable(session::kDeviceID, *device);
  if (u->TotpEnabled) {
    s->Set(session::kTwoFAPending, true);
    c.SendJSON(R"({"result":true,"data":{"2faPending":true},"code":0})");
    return;
  }
  auto token = auth::SignUserToken(u->Email);
  if (!token.ok()) {
    Log().Errorf("Failed to generate JWT token: %v", token.error());
    c.Status(500);
    c.StopExecution();
    return;
  }
  s->SetImmutable(session::kToken, *token);
  PublishSignedIn(c, u->ID);
  global::ReplyOK(c);
}

void TwoFAHandler(web::Ctx& c) {
  CodeReq req;
  if (!global::ReadJSON(c, req)) return;
  auto s = session::Start(c);
  if (!s) {
    global::ReplyFail(c, Log(), kCodeInternal, "Failed to retrieve user", global::Error::New("no session manager"));
    return;
  }
  const auto user_id = static_cast<std::uint64_t>(s->GetInt64(session::kUserID));
  const bool pending = s->GetBool(session::kTwoFAPending, false);
  auto check = VerifyCode(user_id, req.Code);
  if (check.err) {
    global::ReplyWith(*check.err, c);
    return;
  }
  if (!check.valid) {
    if (pending) {
      // Guessing codes against one pending sign-in ends it: the password
      // has to be given again.
      const auto failures = s->GetInt64(internal::kTwoFAFailures) + 1;
      if (failures >= internal::kMaxTwoFAFailures) {
        Log().Warnf("Dropping pending sign-in of user %d from %s after %d wrong codes", user_id, c.ClientIP(),
                    failures);
        session::Destroy(c);
      } else {
        s->Set(internal::kTwoFAFailures, failures);
      }
    }
    global::ReplyFail(c, Log(), kCodeWrongCredentials, "Invalid verification code",
                      Errorf("invalid verification code for user %d from %s", user_id, c.ClientIP()));
    return;
  }
  s->Delete(session::kTwoFAPending);
  s->Delete(internal::kTwoFAFailures);
  if (pending) {
    auto u = UserDocFromSession(c);
    if (!u.ok()) {
      global::ReplyFail(c, Log(), kCodeInternal, "Failed to retrieve user document from session", u.error());
      return;
    }
    auto token = auth::SignUserToken(u->Email);
    if (!token.ok()) {
      c.Status(500);
      global::ReplyFail(c, Log(), kCodeInternal, "Failed to generate JWT token", token.error());
      c.StopExecution();
      return;
    }
    s->SetImmutable(session::kToken, *token);
    PublishSignedIn(c, u->ID);
  }
  global::ReplyOK(c);
}

void Logout(web::Ctx& c) {
  auto err = auth::Logout(c);
  session::Destroy(c);
  if (err) {
    Log().Warnf("Failed to invalidate jwt token: %v", err);
    c.Status(500);
    c.SendJSON(global::FailNullBody(0));
    return;
  }
  global::ReplyOK(c);
}

// ---- passwords ----

void ChangePasswordHandler(web::Ctx& c) {
  ChangePasswordReq req;
  if (!global::ReadJSON(c, req)) return;
  auto u = UserDocFromSession(c);
  if (!u.ok()) return global::ReplyFail(c, Log(), global::kCodeNotFound, "Failed to get user from session", u.error());
  auto check = auth::CheckHash(req.OldPassword, u->Password);
  if (!check.ok()) {
    return global::ReplyFail(c, Log(), kCodeInternal, "Failed to verify old password",
                             Errorf("failed to verify old password: %w", check.error()));
  }
  if (!check->match) {
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Current password wrong",
                             Errorf("user %d tried to change password but old one didn't match", u->ID));
  }
  auto hash = auth::HashPassword(req.Password);
  if (!hash.ok()) {
    return global::ReplyFail(c, Log(), kCodeInternal, "Failed to hash new password",
                             Errorf("failed to hash new password: %w", hash.error()));
  }
  auto updated = db::MainDB().Exec("UPDATE users SET password = ? WHERE id = ?", {*hash, u->ID});
  ForgetUser(u->ID);
  if (!updated.ok()) {
    return global::ReplyFail(c, Log(), kCodeInternal, "Failed to update user password",
                             Errorf("failed to update user password: %w", updated.error()));
  }
  global::ReplyOK(c);
}

void PasswordResetHandler(web::Ctx& c) {
  PasswordResetReq req;
  if (!global::ReadJSON(c, req)) return;
  auto h = db::MainDB();
  auto u = h.First<types::User>(db::CaseInsensitiveEquals(h.GetDialect(), "email"), {req.Email});
  if (!u.ok()) {
    // Spend what looking through a full set of codes costs, so that the
    // answer's delay does not tell which e-mail addresses have an account.
    internal::SpendDecoyRecoveryChecks(req.RecoveryCode, kRecoveryCodeCount);
    return ReplyQuiet(c, kCodeWrongCredentials, "Invalid email or recovery code.", "unknown email");
  }
  bool hash_failed = false;
  std::size_t checked = 0;
  auto spent = internal::ConsumeRecoveryCode(u->ID, "password_recovery_codes", req.RecoveryCode, "password = ?",
                                             [&]() -> global::Result<db::Args> {
                                               auto hash = auth::HashPassword(req.NewPassword);
                                               if (!hash.ok()) {
                                                 hash_failed = true;
                                                 return hash.error();
                                               }
                                               return db::Args{*hash};
                                             },
                                             &checked);
  if (!spent.ok()) {
    return global::ReplyFail(
        c, Log(), kCodeInternal, "Failed to reset password.",
        Errorf(hash_failed ? "Failed to hash new password: %v" : "Failed to update user: %v", spent.error()));
  }
  if (!*spent) {
    // An account with codes used up would otherwise answer faster than a
    // full set, and faster still than an unknown address.
    if (checked < kRecoveryCodeCount) internal::SpendDecoyRecoveryChecks(req.RecoveryCode, kRecoveryCodeCount - checked);
    return ReplyQuiet(c, kCodeWrongCredentials, "Invalid email or recovery code.", "no matching recovery code");
  }
  global::ReplyOK(c, std::string("Password reset successfully."));
}

void ResetPasswordRecoveryCodesHandler(web::Ctx& c) {
  PasswordReq req;
  if (!global::ReadJSON(c, req)) return;
  auto u = db::MainDB().First<types::User>("id = ?", {session::GetUserID(c)});
  if (!u.ok()) {
    return global::ReplyFail(c, Log(), kCodeInternal, "Failed to reset recovery codes.",
                             Errorf("failed to find user: %v", u.error()));
  }
  auto check = auth::CheckHash(req.Password, u->Password);
  if (!check.ok() || !check->match) return ReplyQuiet(c, kCodeWrongCredentials, "Invalid password.", "invalid password");
  auto codes = GenerateRecoveryCodes();
  if (!codes.ok()) {
    return global::ReplyFail(c, Log(), kCodeInternal, "Failed to reset recovery codes.",
                             Errorf("failed to generate recovery codes: %v", codes.error()));
  }
  u->PasswordRecoveryCodes = codes->hashed;
  auto saved = db::MainDB().Update(*u);
  ForgetUser(u->ID);
  if (!saved.ok()) {
    return global::ReplyFail(c, Log(), kCodeInternal, "Failed to reset recovery codes.",
                             Errorf("failed to save recovery codes: %v", saved.error()));
  }
  global::ReplyOK(c, codes->plain);
}

// ---- second factor ----

void Setup2FA(web::Ctx& c) {
  auto u = UserDocFromSession(c);
  if (!u.ok())
    return global::ReplyFail(c, Log(), kCodeInternal, "Failed to retrieve user document from session", u.error());
  if (u->TotpEnabled) {
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "2FA is already enabled",
                             Errorf("2FA is already enabled for user %d", u->ID));
  }
  // Authenticator apps list the entry under the issuer: the same product
  // name the browser title and the installed app show.
  const std::string product = edition::Current().Branding.ProductName;
  auto key = GenerateSecret(product.empty() ? kTotpIssuer : std::string_view(product), u->Username);
  if (!key.ok()) return global::ReplyFail(c, Log(), kCodeInternal, "Failed to generate 2FA secret", key.error());
  auto sealed = SealSecret(u->ID, key->secret);
  if (!sealed.ok()) return global::ReplyFail(c, Log(), kCodeInternal, "Failed to generate 2FA secret", sealed.error());
  auto updated = db::MainDB().Exec("UPDATE users SET totp_secret = ?, totp_enabled = ? WHERE id = ?",
                                   {*sealed, false, u->ID});
  ForgetUser(u->ID);
  if (!updated.ok())
    return global::ReplyFail(c, Log(), kCodeInternal, "Failed to update user with 2FA secret", updated.error());
  global::ReplyOK(c, SetupReply{.Secret = key->secret, .QR = key->url});
}

void Enable2FA(web::Ctx& c) {
  CodeReq req;
  if (!global::ReadJSON(c, req)) return;
  auto u = UserDocFromSession(c);
  if (!u.ok())
    return global::ReplyFail(c, Log(), kCodeInternal, "Failed to retrieve user document from session", u.error());
  auto check = VerifyTOTP(u->ID, req.Code);
  if (check.err) {
    global::ReplyWith(*check.err, c);
    return;
  }
  if (!check.valid) {
    return global::ReplyFail(c, Log(), kCodeWrongCredentials, "Invalid verification code",
                             Errorf("invalid verification code for user %d", u->ID));
  }
  auto codes = GenerateRecoveryCodes();
  if (!codes.ok())
    return global::ReplyFail(c, Log(), kCodeInternal, "Failed to generate recovery codes", codes.error());
  // Only the two columns: the Acl read with the user is no column anyway,
  // and a concurrent setup must not be overwritten by an older copy.
  auto saved = db::MainDB().Exec("UPDATE users SET totp_enabled = ?, totp_recovery_codes = ? WHERE id = ?",
                                 {true, json::Value(codes->hashed).dump(), u->ID});
  ForgetUser(u->ID);
  if (!saved.ok())
    return global::ReplyFail(c, Log(), kCodeInternal, "Failed to save user with 2FA enabled", saved.error());
  internal::PushUserUpdated(u->ID);
  global::ReplyOK(c, codes->plain);
}

void Disable2FA(web::Ctx& c) {
  auto u = UserDocFromSession(c);
  if (!u.ok())
    return global::ReplyFail(c, Log(), kCodeInternal, "Failed to retrieve user document from session", u.error());
  auto saved = db::MainDB().Exec(
      "UPDATE users SET totp_enabled = ?, totp_secret = ?, totp_recovery_codes = ? WHERE id = ?",
      {false, std::string(), std::string("[]"), u->ID});
  ForgetUser(u->ID);
  if (!saved.ok()) return global::ReplyFail(c, Log(), kCodeInternal, "Failed to disable 2FA", saved.error());
  internal::PushUserUpdated(u->ID);
  global::ReplyOK(c);
}

std::string Rfc1123Local(clk::TimePoint when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(when));
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %Z", &tm);
  return buf;
}

}  // namespace

// ---- internal helpers ----

namespace internal {

void ReplyQuiet(web::Ctx& c, int code, std::string_view sentence, std::string_view cause) {
  global::ReplyWith(global::NewExtError(code, global::Error::New(std::string(cause)), sentence), c);
}

ProfileCache& Profiles() { return St().profiles; }

void PushUserUpdated(std::uint64_t user_id) {
  (void)ws::UserMsg{.UserIDs = {user_id}, .Event = "user-updated", .Data = nullptr}.Send();
}

}  // namespace internal

// ---- lookups ----

global::Result<types::User> UserDocFromSession(web::Ctx& c) {
  auto u = db::MainDB().First<types::User>("id = ?", {session::GetUserID(c)});
  if (!u.ok()) return u.error();
  auto acls = accessctl::GetAcls(u->RoleID);
  if (!acls.ok()) return acls.error();
  u->Acl = std::move(*acls);
  return u;
}

namespace {
std::optional<types::User> FindBy(std::string_view where, std::string_view value) {
  auto u = db::MainDB().First<types::User>(where, {std::string(value)});
  if (u.ok()) return std::move(*u);
  if (!u.error().Is(global::errs::kNotFound)) Log().Errorf("Failed to fetch user from database: %v", u.error());
  return std::nullopt;
}
}  // namespace

std::optional<types::User> FindByEmail(std::string_view email) { return FindBy("email = ?", email); }
std::optional<types::User> UserByUsername(std::string_view username) { return FindBy("username = ?", username); }

// ---- sign-in notification ----

void SetSignInNotifier(SignInNotifier notifier) {
  std::lock_guard lock(St().mu);
  St().notifier = std::move(notifier);
}

void SendSignInNotification(std::uint64_t user_id, const std::string& ip, const std::string& browser,
                            clk::TimePoint when) {
  auto& core = Core();
  if (!core.Get(user_id, user::kSignInNotificationEnabled)) return;
  const auto service_id = core.Get(user_id, user::kSignInNotificationServiceID);
  if (service_id == 0) return;
  SignInNotifier notifier;
  {
    std::lock_guard lock(St().mu);
    notifier = St().notifier;
  }
  // Without a notification registry there is no service to send through.
  if (!notifier) return;
  const std::string rcpt = core.Get(user_id, user::kSignInNotificationRecipient);
  if (rcpt.empty()) return;
  const std::string title = edition::Current().Branding.ProductName + ": New Sign In Detected";
  const std::string message =
      global::Sprintf("A new sign in was detected for your account.\n\nTime\n%s\nBrowser: %s\nIP-Adress: %s",
                      Rfc1123Local(when), browser, ip);
  (void)notifier(user_id, service_id, title, message, rcpt);
}

// ---- registration ----

global::Error RegisterUserRoutes(web::App& app, web::RouteGroup& api, UserRoutesOptions options) {
  const clk::Clock& clock = options.clock ? *options.clock : clk::Default();
  auto l = std::make_shared<Limiters>();
  concurrency::Executor* executor = options.executor;
  if (!executor) {
    l->own_executor = std::make_unique<concurrency::Executor>(clock);
    executor = l->own_executor.get();
  }
  using std::chrono::minutes;
  auto make = [&](Limit& limit, ClientLimiterOptions opts, std::string what = {}) {
    limit.limiter = std::make_unique<ClientLimiter>(opts, clock);
    limit.quiet = limit.limiter->Middleware();
    if (!what.empty()) limit.logged = limit.limiter->Middleware(std::move(what));
    limit.limiter->StartPurge(*executor);
  };
  make(l->sign_in, {.per_second = 1.0 / 60, .burst = 5, .idle = minutes(10)}, "sign-in");
  make(l->second_factor_change, {.per_second = 1, .burst = 5, .idle = minutes(10)});
  make(l->sign_up, {.per_second = 0.1, .burst = 5, .idle = minutes(10)});
  make(l->username_check, {.per_second = 2, .burst = 5, .idle = minutes(5)});
  make(l->password_reset, {.per_second = 1.0 / 60, .burst = 3, .idle = minutes(10)});
  // The second step of a sign-in gets its own limiter so that codes cannot
  // be guessed at network speed.
  make(l->second_factor_sign_in, {.per_second = 1.0 / 12, .burst = 5, .idle = minutes(10)}, "second-factor sign-in");
  l->after_signup_hash = std::move(options.after_signup_hash);

  // Installed before the routes are mounted: their guards read it.
  bool subscribe = false;
  std::shared_ptr<Limiters> old;
  {
    std::lock_guard lock(St().mu);
    old = std::exchange(St().limiters, std::move(l));
    subscribe = !std::exchange(St().subscribed, true);
  }

  static constexpr web::Guard kSignUp[] = {RegistrationSwitch, Limited<&Limiters::sign_up>};
  static constexpr web::Guard kUsernameCheck[] = {RegistrationSwitch, Limited<&Limiters::username_check>};
  static constexpr web::Guard kSignIn[] = {LimitedAndLogged<&Limiters::sign_in>};
  static constexpr web::Guard kSignInQuiet[] = {Limited<&Limiters::sign_in>};
  static constexpr web::Guard kPasswordReset[] = {Limited<&Limiters::password_reset>};
  static constexpr web::Guard kSecondFactorSignIn[] = {LimitedAndLogged<&Limiters::second_factor_sign_in>};
  static constexpr web::Guard kPasswordChange[] = {Limited<&Limiters::sign_in>, CheckCodeInRequest};
  static constexpr web::Guard kSecondFactorOff[] = {Limited<&Limiters::second_factor_change>, CheckCodeInRequest};
  static constexpr web::Route<> kRootRoutes[] = {
      {"POST", "/signup/email", &SignupEmail, {}, kSignUp},
      {"POST", "/signup/username/available", &UsernameHandler, {}, kUsernameCheck},
      {"POST", "/signin/email", &Login, {}, kSignIn},
      {"POST", "/password/reset", &PasswordResetHandler, {}, kPasswordReset},
      {"POST", "/2fa/signin", &TwoFAHandler, {}, kSecondFactorSignIn},
  };
  static constexpr web::Route<> kAPIRoutes[] = {
      {"POST", "/password/change", &ChangePasswordHandler, {}, kPasswordChange},
      {"POST", "/password/recovery-codes/reset", &ResetPasswordRecoveryCodesHandler, {}, kSignInQuiet},
      {"GET", "/logout", &Logout},
      {"GET", "/2fa/setup", &Setup2FA},
      {"POST", "/2fa/enable", &Enable2FA},
      {"POST", "/2fa/disable", &Disable2FA, {}, kSecondFactorOff},
  };
  // Once per state, not once per process: a fresh state (a test's) comes
  // with a fresh bus that needs the subscription again.
  if (subscribe) {
    events::Default().Subscribe<events::UserSignedIn>([](const events::UserSignedIn& ev) {
      SendSignInNotification(ev.UserID, ev.IPAddr, ev.Browser, ev.Timestamp);
    });
  }
  if (auto err = web::Mount(app.Root(), kRootRoutes)) return err;
  if (auto err = web::Mount(api, kAPIRoutes)) return err;
  return internal::RegisterProfileRoutes(api);
}

global::Installed<RouteState> InstallRouteState() { return global::Install<RouteState>(); }

}  // namespace user
