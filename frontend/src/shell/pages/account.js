// The account page: name and e-mail, profile picture, password, password
// recovery codes and the second factor.

import { h, field, statusLine, replace } from '../dom.js';
import { get, post, request, failureText } from '../api.js';
import { qrCanvas } from '../qr.js';
import { recoveryCodesBlock, secondFactorField } from './auth.js';

function section(title, ...content) {
  const id = `sec-${title.toLowerCase().replace(/[^a-z]+/g, '-')}`;
  return h('section', { class: 'card', 'aria-labelledby': id }, h('h2', { id, text: title }), ...content);
}

/** A code field for routes that want the second factor when it is on. */
function codeField(user, label = 'Verification code') {
  if (!user.totpEnabled) return null;
  return secondFactorField(label, { name: 'code', required: true },
    'From your authenticator app, or a two-factor recovery code.');
}

export function pictureURL(user) {
  return user && user.profilePicture ? `/api/user/profile-picture/${encodeURIComponent(user.profilePicture)}` : '';
}

function profileSection(app) {
  const user = app.user;
  const status = statusLine();
  const username = field('User name', { name: 'username', value: user.username || '', required: true, autocomplete: 'username' });
  const email = field('E-mail', { type: 'email', name: 'email', value: user.email || '', required: true, autocomplete: 'email' });
  const form = h('form', {
    class: 'stack',
    'aria-label': 'Profile',
    onsubmit: async (ev) => {
      ev.preventDefault();
      status.clear();
      const newName = username.input.value.trim();
      const newEmail = email.input.value.trim();
      if (newName !== user.username) {
        const r = await post('/api/user/username/change', { username: newName });
        if (!r.ok) { status.fail(failureText(r)); return; }
      }
      if (newEmail !== user.email) {
        const r = await post('/api/user/email/change', { email: newEmail });
        if (!r.ok) { status.fail(failureText(r)); return; }
      }
      await app.reloadUser();
      status.ok('Profile saved.');
    },
  }, username.row, email.row, h('button', { type: 'submit' }, 'Save profile'), status.el);
  return section('Profile', form);
}

function pictureSection(app) {
  const status = statusLine();
  const preview = h('div', { class: 'avatar-large' });
  const show = () => {
    const url = pictureURL(app.user);
    replace(preview, url
      ? h('img', { src: url, alt: 'Your profile picture', width: '96', height: '96' })
      : h('span', { class: 'avatar-placeholder', 'aria-hidden': 'true', text: (app.user.username || '?').slice(0, 1).toUpperCase() }));
  };
  show();
  const file = field('Picture file', { type: 'file', name: 'file', accept: 'image/png,image/jpeg,image/gif,image/webp', required: true });
  const form = h('form', {
    class: 'stack',
    'aria-label': 'Profile picture',
    onsubmit: async (ev) => {
      ev.preventDefault();
      const chosen = file.input.files && file.input.files[0];
      if (!chosen) { status.fail('Choose a file first.'); return; }
      const data = new FormData();
      data.append('file', chosen, chosen.name);
      const r = await request('POST', '/api/user/profile-picture', data);
      if (!r.ok) { status.fail(failureText(r)); return; }
      await app.reloadUser();
      show();
      form.reset();
      status.ok('Picture uploaded.');
    },
  }, preview, file.row,
  h('div', { class: 'row' },
    h('button', { type: 'submit' }, 'Upload picture'),
    h('button', {
      type: 'button',
      onclick: async () => {
        const r = await get('/api/user/profile-picture/remove');
        if (!r.ok) { status.fail(failureText(r)); return; }
        await app.reloadUser();
        show();
        status.ok('Picture removed.');
      },
    }, 'Remove picture')),
  status.el);
  return section('Profile picture', form);
}

function passwordSection(app) {
  const status = statusLine();
  const old = field('Current password', { type: 'password', name: 'oldPassword', autocomplete: 'current-password', required: true });
  const next = field('New password', { type: 'password', name: 'password', autocomplete: 'new-password', required: true });
  const code = codeField(app.user);
  const form = h('form', {
    class: 'stack',
    'aria-label': 'Change password',
    onsubmit: async (ev) => {
      ev.preventDefault();
      const body = { oldPassword: old.input.value, password: next.input.value };
      if (code) body.code = code.value();
      const r = await post('/api/password/change', body);
      if (!r.ok) { status.fail(failureText(r)); return; }
      form.reset();
      status.ok('Password changed.');
    },
  }, old.row, next.row, code && code.row, h('button', { type: 'submit' }, 'Change password'), status.el);
  return section('Password', form);
}

function recoverySection() {
  const status = statusLine();
  const out = h('div');
  const password = field('Password', { type: 'password', name: 'password', autocomplete: 'current-password', required: true });
  const form = h('form', {
    class: 'stack',
    'aria-label': 'New password recovery codes',
    onsubmit: async (ev) => {
      ev.preventDefault();
      const r = await post('/api/password/recovery-codes/reset', { password: password.input.value });
      if (!r.ok) { status.fail(failureText(r)); return; }
      form.reset();
      replace(out, recoveryCodesBlock(r.data || [], 'Password'));
      status.ok('New codes made; the old ones no longer work.');
    },
  }, h('p', { text: 'Make a new set of password recovery codes. The old set stops working.' }),
  password.row, h('button', { type: 'submit' }, 'Make new recovery codes'), status.el);
  return section('Password recovery codes', form, out);
}

function twoFactorSection(app) {
  const status = statusLine();
  const body = h('div', { class: 'stack' });
  const render = () => {
    status.clear();
    if (app.user.totpEnabled) {
      const code = codeField(app.user);
      replace(body, h('p', { text: 'Two-factor sign-in is on.' }), h('form', {
        class: 'stack',
        'aria-label': 'Turn off two-factor sign-in',
        onsubmit: async (ev) => {
          ev.preventDefault();
          const r = await post('/api/2fa/disable', { code: code.value() });
          if (!r.ok) { status.fail(failureText(r)); return; }
          await app.reloadUser();
          render();
          status.ok('Two-factor sign-in is off.');
        },
      }, code.row, h('button', { type: 'submit', class: 'danger' }, 'Turn off two-factor sign-in')));
      return;
    }
    replace(body, h('p', { text: 'Two-factor sign-in is off.' }), h('button', {
      type: 'button',
      onclick: async () => {
        const r = await get('/api/2fa/setup');
        if (!r.ok) { status.fail(failureText(r)); return; }
        const code = field('Code from the app', { name: 'code', inputmode: 'numeric', autocomplete: 'one-time-code', required: true });
        const codes = h('div');
        replace(body,
          h('p', { text: 'Scan this code with an authenticator app, or type the key below into it.' }),
          qrCanvas(r.data.qr, 'QR code of the two-factor key'),
          h('p', {}, 'Key: ', h('code', { class: 'secret', text: r.data.secret })),
          h('form', {
            class: 'stack',
            'aria-label': 'Confirm two-factor sign-in',
            onsubmit: async (ev) => {
              ev.preventDefault();
              const done = await post('/api/2fa/enable', { code: code.input.value.trim() });
              if (!done.ok) { status.fail(failureText(done)); return; }
              await app.reloadUser();
              ev.target.hidden = true;
              replace(codes, recoveryCodesBlock(done.data || [], 'Two-factor'),
                h('button', { type: 'button', onclick: () => render() }, 'Done'));
              status.ok('Two-factor sign-in is on.');
            },
          }, code.row, h('button', { type: 'submit', class: 'primary' }, 'Turn on')),
          codes);
        code.input.focus();
      },
    }, 'Set up two-factor sign-in'));
  };
  render();
  return section('Two-factor sign-in', body, status.el);
}

export function accountView(app) {
  return h('div', { class: 'page' },
    h('h1', { id: 'page-title', tabindex: '-1', text: 'Account' }),
    h('div', { class: 'grid' },
      profileSection(app), pictureSection(app), passwordSection(app), recoverySection(), twoFactorSection(app)));
}
