// The signed-out pages: sign-in (with the second factor when the account
// has one), sign-up, and the password reset by recovery code.

import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { Field, StatusLine, useStatus } from '../../ui/fields.js';
import { post, failureText, resetCrumb } from '../api.js';

function registrationOpen() { return metaContent('terminal-registration') !== 'closed'; }

/** A second-factor code as the server compares it: recovery codes in upper case, whatever the keyboard capitalised. */
export const factorCode = (text) => String(text ?? '').trim().toUpperCase();

/**
 * A field for the second factor: the six digits of an authenticator app or
 * a recovery code of letters and digits, so the phone keyboard must offer
 * letters (no numeric input mode). Read it with factorCode().
 */
export function SecondFactorField({ label, name = 'code', hint, required, inputRef }) {
  return html`<${Field} label=${label} name=${name} hint=${hint} required=${required} inputRef=${inputRef}
    autocomplete="one-time-code" autocapitalize="characters" spellcheck="false" maxlength="32" />`;
}

function metaContent(name) {
  const meta = document.querySelector(`meta[name="${name}"]`);
  return meta ? meta.content : '';
}

/** Whether the server had no account yet when it sent this page. */
export function noAccountsYet() { return metaContent('terminal-first-account') === 'yes'; }

function accountsExistNow() {
  const meta = document.querySelector('meta[name="terminal-first-account"]');
  if (meta) meta.content = 'no';
}

/** What the first visitor of an empty instance must know before signing up. */
function FirstAccountNotice({ hidden }) {
  if (!noAccountsYet() || !registrationOpen()) return null;
  return html`<div class="card first-run" role="note" aria-label="First account" hidden=${hidden}>
    <p>Nobody has an account here yet. The first account created becomes the administrator of this instance.</p>
    <p>Once everyone who needs an account has one, close registration: Settings → Registration → "Registration Enabled".</p>
  </div>`;
}

function AuthCard({ title, children }) {
  return html`<section class="auth-card" aria-labelledby="page-title">
    <h1 id="page-title" tabindex="-1">${title}</h1>
    ${children}
  </section>`;
}

/** The file name of a downloaded set of recovery codes. */
export function codesFileName(product, what) {
  return `${`${product} ${what} recovery codes`.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '')}.txt`;
}

/** The list of recovery codes, shown once, one per line, to copy or download. */
export function RecoveryCodes({ codes, what }) {
  const [status, say] = useStatus();
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(codes.join('\n'));
      say.ok('Copied.');
    } catch (e) {
      say.fail('Copying is not allowed here; download or write the codes down.');
    }
  };
  const download = () => {
    const product = (window.__BRANDING && window.__BRANDING.productName) || document.title;
    const text = `${product}: ${what.toLowerCase()} recovery codes (each works once)\n\n${codes.join('\n')}\n`;
    const url = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
    const a = document.createElement('a');
    a.href = url;
    a.download = codesFileName(product, what);
    a.hidden = true;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 0);
  };
  return html`<div class="recovery">
    <p class="warning">Keep these ${what.toLowerCase()} recovery codes somewhere safe. They are shown only now; each works once.</p>
    <ol class="codes" aria-label=${`${what} recovery codes`}>${codes.map((c) => html`<li><code>${c}</code></li>`)}</ol>
    <div class="row">
      <button type="button" onClick=${copy}>Copy codes</button>
      <button type="button" onClick=${download}>Download as text</button>
    </div>
    <${StatusLine} status=${status} />
  </div>`;
}

/** The named values of a submitted form. */
const valuesOf = (form) => Object.fromEntries(new FormData(form));

export function SignInPage({ app }) {
  const [status, say] = useStatus();
  const onSubmit = async (ev) => {
    ev.preventDefault();
    const form = ev.currentTarget;
    const v = valuesOf(form);
    say.clear();
    const r = await post('/signin/email', { email: v.email.trim(), password: v.password });
    if (!r.ok) { say.fail(failureText(r)); form.elements.password.focus(); return; }
    resetCrumb();
    if (r.data && r.data['2faPending']) { app.go('/signin/code'); return; }
    await app.signedIn();
  };
  return html`<${AuthCard} title="Sign in">
    <${FirstAccountNotice} />
    <form class="stack" aria-label="Sign in" onSubmit=${onSubmit}>
      <${Field} label="E-mail" type="email" name="email" autocomplete="username" required />
      <${Field} label="Password" type="password" name="password" autocomplete="current-password" required />
      <button type="submit" class="primary">Sign in</button>
      <${StatusLine} status=${status} />
    </form>
    <p class="links">
      ${registrationOpen() ? html`<a href="/signup" data-route="">Create an account</a>` : null}
      <a href="/reset" data-route="">Forgot your password?</a>
    </p>
  <//>`;
}

export function SecondFactorPage({ app }) {
  const [status, say] = useStatus();
  const onSubmit = async (ev) => {
    ev.preventDefault();
    const form = ev.currentTarget;
    const r = await post('/2fa/signin', { code: factorCode(form.elements.code.value) });
    if (!r.ok) { say.fail(failureText(r)); form.elements.code.select(); return; }
    resetCrumb();
    await app.signedIn();
  };
  return html`<${AuthCard} title="Two-factor sign-in">
    <form class="stack" aria-label="Second factor" onSubmit=${onSubmit}>
      <${SecondFactorField} label="Verification code" required
        hint="The six digits from your authenticator app, or one of your two-factor recovery codes." />
      <button type="submit" class="primary">Verify</button>
      <${StatusLine} status=${status} />
    </form>
    <p class="links"><a href="/signin" data-route="">Start over</a></p>
  <//>`;
}

export function SignUpPage() {
  const [status, say] = useStatus();
  const [done, setDone] = useState(null);
  const heading = useRef(null);
  useEffect(() => { if (done && heading.current) heading.current.focus(); }, [done]);
  if (!registrationOpen()) {
    return html`<${AuthCard} title="Create an account">
      <p>Registration is closed on this server.</p>
      <p><a href="/signin" data-route="">Sign in</a></p>
    <//>`;
  }
  const onSubmit = async (ev) => {
    ev.preventDefault();
    const v = valuesOf(ev.currentTarget);
    say.clear();
    const r = await post('/signup/email', {
      email: v.email.trim(),
      username: v.username.trim(),
      password: v.password,
      dateFormat: 'MM/dd/yyyy',
      timeFormat: 'HH:mm',
    });
    if (!r.ok) { say.fail(failureText(r)); return; }
    const first = noAccountsYet();
    accountsExistNow();
    setDone({ first, codes: (r.data && r.data.recoveryCodes) || [] });
  };
  return html`<${AuthCard} title="Create an account">
    <${FirstAccountNotice} hidden=${!!done} />
    <form class="stack" aria-label="Create an account" onSubmit=${onSubmit} hidden=${!!done}>
      <${Field} label="E-mail" type="email" name="email" autocomplete="email" required maxlength="254" />
      <${Field} label="User name" name="username" autocomplete="username" required maxlength="64"
        hint='At least five characters: a letter first, then letters, digits, ".", "_" or "-".' />
      <${Field} label="Password" type="password" name="password" autocomplete="new-password" required minlength="6"
        hint="Six characters or more, with three of: a digit, a lower-case letter, an upper-case letter, a symbol." />
      <button type="submit" class="primary">Create account</button>
      <${StatusLine} status=${status} />
    </form>
    <div>${done ? html`
      <h2 tabindex="-1" ref=${heading}>Your account is ready</h2>
      ${done.first ? html`<p class="warning">This account administers this instance. Close registration under Settings → Registration when everyone has an account.</p>` : null}
      <${RecoveryCodes} codes=${done.codes} what="Password" />
      <p><a href="/signin" data-route="" class="button primary">Continue to sign in</a></p>` : null}</div>
    <p class="links"><a href="/signin" data-route="">Already have an account? Sign in</a></p>
  <//>`;
}

export function ResetPage() {
  const [status, say] = useStatus();
  const onSubmit = async (ev) => {
    ev.preventDefault();
    const form = ev.currentTarget;
    const v = valuesOf(form);
    const r = await post('/password/reset', {
      email: v.email.trim(), recoveryCode: v.recoveryCode.trim(), newPassword: v.newPassword,
    });
    if (!r.ok) { say.fail(failureText(r)); return; }
    say.ok(typeof r.data === 'string' ? r.data : 'Password reset.');
    form.reset();
  };
  return html`<${AuthCard} title="Reset your password">
    <form class="stack" aria-label="Reset password" onSubmit=${onSubmit}>
      <${Field} label="E-mail" type="email" name="email" autocomplete="username" required />
      <${Field} label="Recovery code" name="recoveryCode" autocomplete="off" required
        hint="One of the password recovery codes shown when you created the account." />
      <${Field} label="New password" type="password" name="newPassword" autocomplete="new-password" required />
      <button type="submit" class="primary">Reset password</button>
      <${StatusLine} status=${status} />
    </form>
    <p class="links"><a href="/signin" data-route="">Back to sign in</a></p>
  <//>`;
}
