// The signed-out pages: sign-in (with the second factor when the account
// has one), sign-up, and the password reset by recovery code.

import { h, field, statusLine } from '../dom.js';
import { post, failureText, resetCrumb } from '../api.js';

function registrationOpen() { return metaContent('terminal-registration') !== 'closed'; }

/**
 * A field for the second factor: the six digits of an authenticator app or
 * a recovery code of letters and digits, so the phone keyboard must offer
 * letters (no numeric input mode). Returns { row, input, value() }, where
 * value() is the code as the server compares it (recovery codes in upper
 * case, whatever the keyboard capitalised).
 */
export function secondFactorField(label, attrs = {}, hint) {
  const f = field(label, {
    autocomplete: 'one-time-code', autocapitalize: 'characters', spellcheck: 'false', maxlength: '32', ...attrs,
  }, hint);
  return { ...f, value: () => f.input.value.trim().toUpperCase() };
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
function firstAccountNotice() {
  if (!noAccountsYet() || !registrationOpen()) return null;
  return h('div', { class: 'card first-run', role: 'note', 'aria-label': 'First account' },
    h('p', { text: 'Nobody has an account here yet. The first account created becomes the administrator of this instance.' }),
    h('p', { text: 'Once everyone who needs an account has one, close registration: Settings → Registration → "Registration Enabled".' }));
}

function page(title, ...content) {
  return h('section', { class: 'auth-card', 'aria-labelledby': 'page-title' },
    h('h1', { id: 'page-title', tabindex: '-1', text: title }), ...content);
}

/** The list of recovery codes, shown once, one per line, to copy or download. */
export function recoveryCodesBlock(codes, what) {
  const list = h('ol', { class: 'codes', 'aria-label': `${what} recovery codes` },
    codes.map((c) => h('li', {}, h('code', { text: c }))));
  const copied = statusLine();
  const copy = h('button', {
    type: 'button',
    onclick: async () => {
      try {
        await navigator.clipboard.writeText(codes.join('\n'));
        copied.ok('Copied.');
      } catch (e) {
        copied.fail('Copying is not allowed here; download or write the codes down.');
      }
    },
  }, 'Copy codes');
  const product = (window.__BRANDING && window.__BRANDING.productName) || document.title;
  const fileName = `${`${product} ${what} recovery codes`.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '')}.txt`;
  const download = h('button', {
    type: 'button',
    onclick: () => {
      const text = `${product}: ${what.toLowerCase()} recovery codes (each works once)\n\n${codes.join('\n')}\n`;
      const url = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
      const a = h('a', { href: url, download: fileName, hidden: true });
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 0);
    },
  }, 'Download as text');
  return h('div', { class: 'recovery' },
    h('p', { class: 'warning', text: `Keep these ${what.toLowerCase()} recovery codes somewhere safe. They are shown only now; each works once.` }),
    list, h('div', { class: 'row' }, copy, download), copied.el);
}

export function signInView(app) {
  const status = statusLine();
  const email = field('E-mail', { type: 'email', name: 'email', autocomplete: 'username', required: true });
  const password = field('Password', { type: 'password', name: 'password', autocomplete: 'current-password', required: true });
  const form = h('form', {
    class: 'stack',
    'aria-label': 'Sign in',
    onsubmit: async (ev) => {
      ev.preventDefault();
      status.clear();
      const r = await post('/signin/email', { email: email.input.value.trim(), password: password.input.value });
      if (!r.ok) { status.fail(failureText(r)); password.input.focus(); return; }
      resetCrumb();
      if (r.data && r.data['2faPending']) { app.go('/signin/code'); return; }
      await app.signedIn();
    },
  }, email.row, password.row, h('button', { type: 'submit', class: 'primary' }, 'Sign in'), status.el);
  return page('Sign in', firstAccountNotice(), form,
    h('p', { class: 'links' },
      registrationOpen() && h('a', { href: '/signup', 'data-route': '' }, 'Create an account'),
      h('a', { href: '/reset', 'data-route': '' }, 'Forgot your password?')));
}

export function secondFactorView(app) {
  const status = statusLine();
  const code = secondFactorField('Verification code', { name: 'code', required: true },
    'The six digits from your authenticator app, or one of your two-factor recovery codes.');
  const form = h('form', {
    class: 'stack',
    'aria-label': 'Second factor',
    onsubmit: async (ev) => {
      ev.preventDefault();
      const r = await post('/2fa/signin', { code: code.value() });
      if (!r.ok) { status.fail(failureText(r)); code.input.select(); return; }
      resetCrumb();
      await app.signedIn();
    },
  }, code.row, h('button', { type: 'submit', class: 'primary' }, 'Verify'), status.el);
  return page('Two-factor sign-in', form,
    h('p', { class: 'links' }, h('a', { href: '/signin', 'data-route': '' }, 'Start over')));
}

export function signUpView(app) {
  const status = statusLine();
  const out = h('div');
  const notice = firstAccountNotice();
  const email = field('E-mail', { type: 'email', name: 'email', autocomplete: 'email', required: true, maxlength: '254' });
  const username = field('User name', { name: 'username', autocomplete: 'username', required: true, maxlength: '64' },
    'At least five characters: a letter first, then letters, digits, ".", "_" or "-".');
  const password = field('Password', { type: 'password', name: 'password', autocomplete: 'new-password', required: true, minlength: '6' },
    'Six characters or more, with three of: a digit, a lower-case letter, an upper-case letter, a symbol.');
  const form = h('form', {
    class: 'stack',
    'aria-label': 'Create an account',
    onsubmit: async (ev) => {
      ev.preventDefault();
      status.clear();
      const r = await post('/signup/email', {
        email: email.input.value.trim(),
        username: username.input.value.trim(),
        password: password.input.value,
        dateFormat: 'MM/dd/yyyy',
        timeFormat: 'HH:mm',
      });
      if (!r.ok) { status.fail(failureText(r)); return; }
      const first = noAccountsYet();
      accountsExistNow();
      if (notice) notice.hidden = true;
      form.hidden = true;
      out.append(h('h2', { text: 'Your account is ready' }),
        first && h('p', { class: 'warning', text: 'This account administers this instance. Close registration under Settings → Registration when everyone has an account.' }),
        recoveryCodesBlock(r.data.recoveryCodes || [], 'Password'),
        h('p', {}, h('a', { href: '/signin', 'data-route': '', class: 'button primary' }, 'Continue to sign in')));
      out.querySelector('h2').setAttribute('tabindex', '-1');
      out.querySelector('h2').focus();
    },
  }, email.row, username.row, password.row, h('button', { type: 'submit', class: 'primary' }, 'Create account'), status.el);
  if (!registrationOpen()) {
    return page('Create an account', h('p', { text: 'Registration is closed on this server.' }),
      h('p', {}, h('a', { href: '/signin', 'data-route': '' }, 'Sign in')));
  }
  return page('Create an account', notice, form, out,
    h('p', { class: 'links' }, h('a', { href: '/signin', 'data-route': '' }, 'Already have an account? Sign in')));
}

export function resetView() {
  const status = statusLine();
  const email = field('E-mail', { type: 'email', name: 'email', autocomplete: 'username', required: true });
  const code = field('Recovery code', { name: 'recoveryCode', autocomplete: 'off', required: true },
    'One of the password recovery codes shown when you created the account.');
  const password = field('New password', { type: 'password', name: 'newPassword', autocomplete: 'new-password', required: true });
  const form = h('form', {
    class: 'stack',
    'aria-label': 'Reset password',
    onsubmit: async (ev) => {
      ev.preventDefault();
      const r = await post('/password/reset', {
        email: email.input.value.trim(), recoveryCode: code.input.value.trim(), newPassword: password.input.value,
      });
      if (!r.ok) { status.fail(failureText(r)); return; }
      status.ok(typeof r.data === 'string' ? r.data : 'Password reset.');
      form.reset();
    },
  }, email.row, code.row, password.row, h('button', { type: 'submit', class: 'primary' }, 'Reset password'), status.el);
  return page('Reset your password', form,
    h('p', { class: 'links' }, h('a', { href: '/signin', 'data-route': '' }, 'Back to sign in')));
}
