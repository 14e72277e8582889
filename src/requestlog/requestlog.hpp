#pragma once
// The request log: an administrator's debugging aid that writes a readable
// record of every request whose path matches one of the `requestlog.rules`
// patterns (RE2 syntax) into one file in the core app's data directory.
//
//   auto handler = requestlog::Init();   // settings read, change events followed
//   app.Use(handler);
//   app.UseError(handler);
//
// It is off by default, follows every change of its settings at run time and
// switches itself off `requestlog.deactivateAfter` minutes after it was
// switched on (also across restarts, through `requestlog.activatedAt`), or
// when developer mode is switched off. While it is off a request costs one
// atomic load.
//
// The file is bounded: an entry holds at most 4 KiB of a text body (cut on a
// character boundary, with a note saying how much was kept), names only the
// size of a multipart or binary body, and the file is rotated when it
// reaches `requestlog.maxFileSizeKB` ("<name>.1" is the newest of the three
// rotated files kept; the oldest is dropped).
//
// Secrets never reach the file: credential headers (Authorization, Cookie,
// Set-Cookie, X-CSRF-Token, X-API-Key, X-Signature and every other name that
// `httpclient::IsSensitiveName` recognises) are masked with
// `global::kSecretMask`; the bodies of the credential routes (sign-up and
// sign-in, the second factor, passwords, key creation) are withheld; the
// value of a settings entry whose setting is sealed at rest is masked; secret
// fields of JSON and form bodies are masked; and every URL in a header or a
// body has its secret query values masked (internal/redact.hpp). The file
// is a plain name inside the core app's data directory, created with mode
// 0600.

#include "global/slot.hpp"
#include "web/ctx.hpp"

namespace requestlog {

/// The process-wide logger (defined in requestlog.cpp).
struct State;

/// A fresh, disabled logger installed for the owner's lifetime.
global::Installed<State> InstallState();

/// Brings the process-wide logger in line with the settings (opening the
/// file when logging is on, without storing a new activation time), follows
/// `SettingChanged` from now on, switches logging off when the stored window
/// has passed or arms the deactivation timer for its rest, and returns the
/// middleware. Call once per logger, after the settings store is set up.
web::Handler Init();

}  // namespace requestlog
