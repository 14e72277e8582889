// The account page: name and e-mail, profile picture, password, password
// recovery codes and the second factor.

import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { Field, StatusLine, useStatus } from '../../ui/fields.js';
import { get, post, request, failureText } from '../api.js';
import { drawQr } from '../qr.js';
import { RecoveryCodes, SecondFactorField, factorCode } from './auth.js';

function Section({ title, children }) {
  const id = `sec-${title.toLowerCase().replace(/[^a-z]+/g, '-')}`;
  return html`<section class="card" aria-labelledby=${id}><h2 id=${id}>${title}</h2>${children}</section>`;
}

/** A code field for routes that want the second factor when it is on. */
function CodeField({ user, label = 'Verification code' }) {
  if (!user.totpEnabled) return null;
  return html`<${SecondFactorField} label=${label} required hint="From your authenticator app, or a two-factor recovery code." />`;
}

/** The code of a form's second-factor field, when the form has one. */
const codeOf = (form) => (form.elements.code ? { code: factorCode(form.elements.code.value) } : {});

export function pictureURL(user) {
  return user && user.profilePicture ? `/api/user/profile-picture/${encodeURIComponent(user.profilePicture)}` : '';
}

function ProfileSection({ app }) {
  const user = app.user;
  const [status, say] = useStatus();
  const onSubmit = async (ev) => {
    ev.preventDefault();
    const form = ev.currentTarget;
    say.clear();
    const newName = form.elements.username.value.trim();
    const newEmail = form.elements.email.value.trim();
    if (newName !== user.username) {
      const r = await post('/api/user/username/change', { username: newName });
      if (!r.ok) { say.fail(failureText(r)); return; }
    }
    if (newEmail !== user.email) {
      const r = await post('/api/user/email/change', { email: newEmail });
      if (!r.ok) { say.fail(failureText(r)); return; }
    }
    await app.reloadUser();
    say.ok('Profile saved.');
  };
  return html`<${Section} title="Profile">
    <form class="stack" aria-label="Profile" onSubmit=${onSubmit}>
      <${Field} label="User name" name="username" defaultValue=${user.username || ''} required autocomplete="username" />
      <${Field} label="E-mail" type="email" name="email" defaultValue=${user.email || ''} required autocomplete="email" />
      <button type="submit">Save profile</button>
      <${StatusLine} status=${status} />
    </form>
  <//>`;
}

function PictureSection({ app }) {
  const [status, say] = useStatus();
  const url = pictureURL(app.user);
  const onSubmit = async (ev) => {
    ev.preventDefault();
    const form = ev.currentTarget;
    const chosen = form.elements.file.files && form.elements.file.files[0];
    if (!chosen) { say.fail('Choose a file first.'); return; }
    const data = new FormData();
    data.append('file', chosen, chosen.name);
    const r = await request('POST', '/api/user/profile-picture', data);
    if (!r.ok) { say.fail(failureText(r)); return; }
    await app.reloadUser();
    form.reset();
    say.ok('Picture uploaded.');
  };
  const remove = async () => {
    const r = await get('/api/user/profile-picture/remove');
    if (!r.ok) { say.fail(failureText(r)); return; }
    await app.reloadUser();
    say.ok('Picture removed.');
  };
  return html`<${Section} title="Profile picture">
    <form class="stack" aria-label="Profile picture" onSubmit=${onSubmit}>
      <div class="avatar-large">${url
        ? html`<img src=${url} alt="Your profile picture" width="96" height="96" />`
        : html`<span class="avatar-placeholder" aria-hidden="true">${(app.user.username || '?').slice(0, 1).toUpperCase()}</span>`}</div>
      <${Field} label="Picture file" type="file" name="file" accept="image/png,image/jpeg,image/gif,image/webp" required />
      <div class="row">
        <button type="submit">Upload picture</button>
        <button type="button" onClick=${remove}>Remove picture</button>
      </div>
      <${StatusLine} status=${status} />
    </form>
  <//>`;
}

function PasswordSection({ app }) {
  const [status, say] = useStatus();
  const onSubmit = async (ev) => {
    ev.preventDefault();
    const form = ev.currentTarget;
    const r = await post('/api/password/change', {
      oldPassword: form.elements.oldPassword.value, password: form.elements.password.value, ...codeOf(form),
    });
    if (!r.ok) { say.fail(failureText(r)); return; }
    form.reset();
    say.ok('Password changed.');
  };
  return html`<${Section} title="Password">
    <form class="stack" aria-label="Change password" onSubmit=${onSubmit}>
      <${Field} label="Current password" type="password" name="oldPassword" autocomplete="current-password" required />
      <${Field} label="New password" type="password" name="password" autocomplete="new-password" required />
      <${CodeField} user=${app.user} />
      <button type="submit">Change password</button>
      <${StatusLine} status=${status} />
    </form>
  <//>`;
}

function RecoverySection() {
  const [status, say] = useStatus();
  const [codes, setCodes] = useState(null);
  const onSubmit = async (ev) => {
    ev.preventDefault();
    const form = ev.currentTarget;
    const r = await post('/api/password/recovery-codes/reset', { password: form.elements.password.value });
    if (!r.ok) { say.fail(failureText(r)); return; }
    form.reset();
    setCodes(r.data || []);
    say.ok('New codes made; the old ones no longer work.');
  };
  return html`<${Section} title="Password recovery codes">
    <form class="stack" aria-label="New password recovery codes" onSubmit=${onSubmit}>
      <p>Make a new set of password recovery codes. The old set stops working.</p>
      <${Field} label="Password" type="password" name="password" autocomplete="current-password" required />
      <button type="submit">Make new recovery codes</button>
      <${StatusLine} status=${status} />
    </form>
    <div>${codes ? html`<${RecoveryCodes} key=${codes.join()} codes=${codes} what="Password" />` : null}</div>
  <//>`;
}

function QrCode({ text, label }) {
  const canvas = useRef(null);
  useEffect(() => { drawQr(canvas.current, text); }, [text]);
  return html`<canvas class="qr" role="img" aria-label=${label} ref=${canvas} />`;
}

// The second factor: on (a form turns it off), off (a button starts the
// set-up), or being set up: the key as a QR code and as text, a form for
// the first code, then the recovery codes until the user is done.
function TwoFactorSection({ app }) {
  const [status, say] = useStatus();
  const [setup, setSetup] = useState(null);
  const codeInput = useRef(null);
  useEffect(() => { if (setup && !setup.codes && codeInput.current) codeInput.current.focus(); }, [setup && setup.secret]);

  const start = async () => {
    const r = await get('/api/2fa/setup');
    if (!r.ok) { say.fail(failureText(r)); return; }
    say.clear();
    setSetup({ qr: r.data.qr, secret: r.data.secret, codes: null });
  };
  const enable = async (ev) => {
    ev.preventDefault();
    const done = await post('/api/2fa/enable', { code: ev.currentTarget.elements.code.value.trim() });
    if (!done.ok) { say.fail(failureText(done)); return; }
    await app.reloadUser();
    setSetup((s) => ({ ...s, codes: done.data || [] }));
    say.ok('Two-factor sign-in is on.');
  };
  const disable = async (ev) => {
    ev.preventDefault();
    const r = await post('/api/2fa/disable', codeOf(ev.currentTarget));
    if (!r.ok) { say.fail(failureText(r)); return; }
    await app.reloadUser();
    say.ok('Two-factor sign-in is off.');
  };
  const finish = () => { say.clear(); setSetup(null); };

  let body;
  if (setup) {
    body = html`
      <p>Scan this code with an authenticator app, or type the key below into it.</p>
      <${QrCode} text=${setup.qr} label="QR code of the two-factor key" />
      <p>Key: <code class="secret">${setup.secret}</code></p>
      <form class="stack" aria-label="Confirm two-factor sign-in" onSubmit=${enable} hidden=${!!setup.codes}>
        <${Field} label="Code from the app" name="code" inputmode="numeric" autocomplete="one-time-code" required inputRef=${codeInput} />
        <button type="submit" class="primary">Turn on</button>
      </form>
      <div>${setup.codes ? html`<${RecoveryCodes} codes=${setup.codes} what="Two-factor" />
        <button type="button" onClick=${finish}>Done</button>` : null}</div>`;
  } else if (app.user.totpEnabled) {
    body = html`<p>Two-factor sign-in is on.</p>
      <form class="stack" aria-label="Turn off two-factor sign-in" onSubmit=${disable}>
        <${CodeField} user=${app.user} />
        <button type="submit" class="danger">Turn off two-factor sign-in</button>
      </form>`;
  } else {
    body = html`<p>Two-factor sign-in is off.</p>
      <button type="button" onClick=${start}>Set up two-factor sign-in</button>`;
  }
  return html`<${Section} title="Two-factor sign-in">
    <div class="stack">${body}</div>
    <${StatusLine} status=${status} />
  <//>`;
}

export function AccountPage({ app }) {
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Account</h1>
    <div class="grid">
      <${ProfileSection} app=${app} />
      <${PictureSection} app=${app} />
      <${PasswordSection} app=${app} />
      <${RecoverySection} />
      <${TwoFactorSection} app=${app} />
    </div>
  </div>`;
}
