// The app launcher: every app the role may use, each switched on or off
// for this user. Other browsers of the user follow through the socket
// pushes "app-enabled", "app-disabled" and "apps-changed".

import { h, replace, statusLine } from '../dom.js';
import { get, post, failureText } from '../api.js';
import { emptyRolesInUse, loadRoles, userRoleGrantsNothing } from './roles.js';

const accountsText = (n) => (n === 1 ? 'one account has it' : `${n} accounts have it`);

/**
 * The administrator's notice when new accounts would get no app, or
 * accounts that exist have a role that grants none, with the roles page
 * one click away.
 */
async function userRoleNotice(box) {
  const [state, users] = await Promise.all([loadRoles(), get('/api/user/admin/list')]);
  const inUse = emptyRolesInUse(state, users.ok && Array.isArray(users.data) ? users.data : []);
  const userRole = userRoleGrantsNothing(state) === true;
  const others = inUse.filter((e) => e.role.name !== 'User');
  if (!userRole && !others.length) return;
  const held = inUse.find((e) => e.role.name === 'User');
  replace(box, h('div', { class: 'card notice', role: 'note', 'aria-label': 'New accounts' },
    userRole && h('p', { text: `The User role grants no app yet: accounts that sign up see no app until it does${held ? `, and ${accountsText(held.accounts)} now` : ''}.` }),
    userRole && h('p', {}, h('a', { href: '/views/admin/roles', 'data-route': '' }, 'Choose the apps of the User role')),
    others.map((e) => [
      h('p', { text: `The role ${e.role.name} grants no app yet, and ${accountsText(e.accounts)}: they see no app until it does.` }),
      h('p', {}, h('a', { href: '/views/admin/roles', 'data-route': '' }, `Choose the apps of ${e.role.name}`)),
    ])));
}

/** The sentence for an app whose set-up failed at start, or "". */
export function setupFailure(entry) {
  if (!entry || typeof entry.setupError !== 'string' || !entry.setupError) return '';
  return `${entry.setupError}. The app cannot work until an administrator fixes it; the server log says why.`;
}

/**
 * The menu order after moving `id` by `delta` places (-1 up, 1 down) in
 * `ids` (the apps in their shown order); the same order when it cannot move.
 */
export function moveInOrder(ids, id, delta) {
  const at = ids.indexOf(id);
  const to = at + delta;
  if (at < 0 || to < 0 || to >= ids.length) return ids.slice();
  const out = ids.slice();
  out.splice(at, 1);
  out.splice(to, 0, id);
  return out;
}

async function move(app, entry, delta, status) {
  const ids = app.apps.map((e) => e.id);
  const order = moveInOrder(ids, entry.id, delta);
  if (order.join('\n') === ids.join('\n')) return;
  const r = await post('/api/settings', [{ key: 'menu.apps.order', value: order, type: 'strings', appId: 'app', scope: 'user' }]);
  if (!r.ok) { status.fail(failureText(r)); return; }
  status.ok(`${entry.name || entry.id} moved ${delta < 0 ? 'up' : 'down'}.`);
  // The server pushes the list in its new order ("apps-changed"); this
  // browser asks at once in case the push is late.
  await app.reloadApps();
}

function appCard(app, entry, status, index, count) {
  const on = entry.enabled === true;
  const titleId = `app-${entry.id}-title`;
  const broken = setupFailure(entry);
  return h('li', { class: `app-card${on ? ' on' : ''}${broken ? ' broken' : ''}`, 'aria-labelledby': titleId, dataset: { appId: entry.id } },
    h('h2', { id: titleId },
      on && !broken && entry.apiPrefix
        ? h('a', { href: `/views/${entry.apiPrefix}`, 'data-route': '', text: entry.name || entry.id })
        : h('span', { text: entry.name || entry.id })),
    entry.description && h('p', { text: entry.description }),
    broken && h('p', { class: 'warning setup-failed', text: broken }),
    h('p', { class: 'meta' }, h('span', { text: broken ? 'Set-up failed' : on ? 'On' : 'Off', class: 'state' }), entry.version && ` · version ${entry.version}`),
    h('button', {
      type: 'button',
      'aria-pressed': on ? 'true' : 'false',
      'aria-label': `${on ? 'Turn off' : 'Turn on'} ${entry.name || entry.id}`,
      onclick: async (ev) => {
        const button = ev.currentTarget;
        button.disabled = true;
        const r = await post(`/api/apps/${on ? 'disable' : 'enable'}`, { appId: entry.id });
        if (!r.ok) { status.fail(failureText(r)); button.disabled = false; return; }
        status.ok(`${entry.name || entry.id} is ${on ? 'off' : 'on'}.`);
        await app.reloadApps();
      },
    }, on ? 'Turn off' : 'Turn on'),
    h('span', { class: 'order' },
      h('button', { type: 'button', disabled: index === 0, 'aria-label': `Move ${entry.name || entry.id} up in the menu`, onclick: () => move(app, entry, -1, status) }, '↑'),
      h('button', { type: 'button', disabled: index === count - 1, 'aria-label': `Move ${entry.name || entry.id} down in the menu`, onclick: () => move(app, entry, 1, status) }, '↓')));
}

export function appsView(app, readsRoles) {
  const status = statusLine();
  const list = h('ul', { class: 'apps', 'aria-label': 'Apps' });
  const render = () => {
    replace(list, app.apps.length
      ? app.apps.map((e, i) => appCard(app, e, status, i, app.apps.length))
      : h('li', { text: 'No apps are available to your role.' }));
  };
  render();
  app.whileShown(app.onApps(render));
  const notice = h('div');
  if (readsRoles) userRoleNotice(notice);
  return h('div', { class: 'page' },
    h('h1', { id: 'page-title', tabindex: '-1', text: 'Apps' }), notice, status.el, list);
}

/** The page of one app: what the server says about it. */
export function appPageView(app, prefix) {
  const entry = app.apps.find((e) => e.apiPrefix === prefix);
  if (!entry) {
    return h('div', { class: 'page' }, h('h1', { id: 'page-title', tabindex: '-1', text: 'Page not found' }),
      h('p', {}, 'No app of yours lives here. ', h('a', { href: '/views/apps', 'data-route': '' }, 'Open the app list.')));
  }
  return h('div', { class: 'page' },
    h('h1', { id: 'page-title', tabindex: '-1', text: entry.name || entry.id }),
    entry.description && h('p', { text: entry.description }),
    setupFailure(entry) && h('p', { class: 'warning setup-failed', text: setupFailure(entry) }),
    !entry.enabled && h('p', { class: 'warning', text: 'This app is off for you. Turn it on in the app list.' }),
    h('dl', { class: 'facts' },
      h('dt', { text: 'App ID' }), h('dd', { text: entry.id }),
      entry.author && [h('dt', { text: 'Author' }), h('dd', { text: entry.author })],
      entry.version && [h('dt', { text: 'Version' }), h('dd', { text: entry.version })]));
}
