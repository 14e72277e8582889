// The web client's shell: a one-page application over the server's JSON
// routes and the /echo socket. Pages are addressed as /signin, /signup,
// /reset, /signin/code and /views/...; the server answers every such
// address with the index page, which loads this bundle. The core's pages
// live in pages/; every other /views/<prefix>/... address is a page of the
// app with that API prefix, from its own bundle (app-page.js).

import { h, replace } from './dom.js';
import { get, onSignedOut, resetCrumb } from './api.js';
import { LiveSocket } from './socket.js';
import { applyTheme } from './theme.js';
import { signInView, signUpView, resetView, secondFactorView } from './pages/auth.js';
import { accountView, pictureURL } from './pages/account.js';
import { appsView } from './pages/apps.js';
import { mountAppPage } from './app-page.js';
import { splitViewPath } from './router.js';
import { RolesPage } from './pages/roles.js';
import { BackendLogPage } from './pages/backend-log.js';
import { UsersPage } from './pages/users.js';
import { ConnectionsPage } from './pages/connections.js';
import { SystemPage } from './pages/system.js';
import { NotificationsPage } from './pages/notifications.js';
import { JobsPage } from './pages/bgjobs.js';
import { AccessRulesPage } from './pages/acl.js';
import { RateLimitsPage } from './pages/ratelimits.js';
import { ProcessMonitorPage } from './pages/procmon.js';
import { LazyPage } from './pages/lazy.js';
import { html, render as mount } from '../ui/html.js';
import { startOverlay, toast, clearOverlay } from './overlay.js';
import { userFormats } from './formats.js';
import { settingsView, fullKey, ACTIVE_THEME_KEY } from './pages/settings.js';
import { apiKeysView } from './pages/apikeys.js';

const PUBLIC = new Set(['/signin', '/signup', '/reset', '/signin/code']);
const branding = window.__BRANDING || {};
const productName = branding.productName || 'Terminal';

const app = {
  user: null,
  apps: [],
  socket: null,
  appListeners: new Set(),
  cleanups: [],
  root: document.getElementById('app'),

  go(path, { replaceState = false } = {}) {
    if (replaceState) history.replaceState(null, '', path);
    else history.pushState(null, '', path);
    render();
  },

  async reloadUser() {
    const r = await get('/api/user');
    this.user = r.ok && r.data && r.data.user ? r.data.user : null;
    renderHeader();
    return this.user;
  },

  async reloadApps() {
    const r = await get('/api/apps/list');
    if (r.ok && Array.isArray(r.data)) this.setApps(r.data);
  },

  setApps(list) {
    this.apps = list;
    renderHeader();
    this.appListeners.forEach((fn) => fn(list));
  },

  /** Subscribes to app list changes; returns the unsubscribe function. */
  onApps(fn) {
    this.appListeners.add(fn);
    return () => this.appListeners.delete(fn);
  },

  /** Subscribes to a socket push; returns the unsubscribe function. */
  onPush(event, fn) {
    const wrapped = (data) => fn(data);
    this.socket.on(event, wrapped);
    return () => this.socket.handlers.get(event).delete(wrapped);
  },

  /** Runs `cleanup` when the current page is left. */
  whileShown(cleanup) { this.cleanups.push(cleanup); },

  async signedIn() {
    await this.reloadUser();
    if (!this.user) { this.go('/signin', { replaceState: true }); return; }
    startLive();
    await Promise.all([this.reloadApps(), applyTheme(), loadPrefs()]);
    overlay.askPermissionOnce();
    const next = new URLSearchParams(location.search).get('next');
    this.go(next && next.startsWith('/views/') ? next : '/views/apps', { replaceState: true });
  },

  async signOut() {
    await get('/api/logout');
    resetCrumb();
    forgetCommandLine();
    stopLive();
    clearOverlay();
    this.user = null;
    this.apps = [];
    this.go('/signin', { replaceState: true });
  },
};
app.socket = new LiveSocket();

// What the command line page keeps in this tab (its screen may hold query
// results) goes with the sign-out.
function forgetCommandLine() {
  try {
    Object.keys(sessionStorage).filter((k) => k.startsWith('terminal.cli.')).forEach((k) => sessionStorage.removeItem(k));
  } catch { /* storage refused: nothing kept */ }
}

// ---- live updates ----

function startLive() {
  app.socket.close();
  app.socket.open(['admin']);
}

function stopLive() { app.socket.close(); }

// The user's own settings the shell itself follows: date and time
// formats and whether desktop notifications are wanted.
const prefs = { notifications: true };
async function loadPrefs() {
  const r = await get('/api/settings/app');
  if (!r.ok || !Array.isArray(r.data)) return;
  const mine = (key) => {
    const s = r.data.find((x) => x.key === key && x.isUserSpecific) || r.data.find((x) => x.key === key);
    return s ? s.value : undefined;
  };
  const date = mine('appearance.dateFormat');
  const time = mine('appearance.timeFormat');
  if (typeof date === 'string' && date) userFormats.date = date;
  if (typeof time === 'string' && time) userFormats.time = time;
  prefs.notifications = mine('browser.notifications.allow') !== false;
}

for (const event of ['app-enabled', 'app-disabled', 'apps-changed']) {
  app.socket.on(event, (data) => {
    if (data && Array.isArray(data.apps)) app.setApps(data.apps);
    else app.reloadApps();
  });
}
app.socket.on('setting-changed', async (changed) => {
  const list = Array.isArray(changed) ? changed : [];
  if (list.some((c) => c && c.appId === 'app' && /^(appearance\.(date|time)Format|browser\.notifications\.allow)$/.test(c.key))) loadPrefs();
  if (list.some((c) => fullKey(c) === `app.${ACTIVE_THEME_KEY}`)) {
    const r = await get('/api/settings/app');
    const s = r.ok && Array.isArray(r.data) ? r.data.find((x) => fullKey(x) === `app.${ACTIVE_THEME_KEY}` && x.isUserSpecific) : null;
    if (s) applyTheme(s.value);
  }
});
app.socket.on('user-updated', () => app.reloadUser());
app.socket.on('app-log', (msg) => {
  if (msg && typeof msg.data === 'string') toast(`${msg.level || 'Log'}: ${msg.data}`, String(msg.level || '').toLowerCase());
});
let liveState = 'closed';
function showLiveState() {
  if (banner) banner.hidden = !(app.user && liveState !== 'open');
  const dot = document.getElementById('live-state');
  if (!dot) return;
  dot.dataset.state = liveState;
  dot.textContent = liveState === 'open' ? 'Live' : 'Offline';
}
app.socket.on('_state', (state) => {
  liveState = state;
  showLiveState();
});
onSignedOut(() => {
  if (!app.user) return;
  app.user = null;
  stopLive();
  app.go(`/signin?next=${encodeURIComponent(location.pathname)}`, { replaceState: true });
});

// ---- shell ----

const NAV = [
  ['/views/apps', 'Apps'],
  ['/views/settings', 'Settings'],
  ['/views/connections', 'Connections'],
  ['/views/scripts', 'Scripts'],
  ['/views/markets', 'Markets'],
  ['/views/apikeys', 'API keys'],
  ['/views/account', 'Account'],
];

// The administrators' pages, each shown when the user's access rules
// ("acl" of /api/user) reach the route it reads.
const ADMIN_NAV = [
  ['/views/admin/users', 'Users', '/api/user/admin/list'],
  ['/views/admin/roles', 'Roles', '/api/roles/list'],
  ['/views/admin/log', 'Backend log', '/api/logging/records'],
  ['/views/admin/system', 'System', '/api/system/stats'],
  ['/views/admin/notifications', 'Notifications', '/api/notification/services'],
  ['/views/admin/jobs', 'Background jobs', '/api/bgjobs/list'],
  ['/views/admin/access', 'Access rules', '/api/acl/list'],
  ['/views/admin/ratelimits', 'Rate limits', '/api/system/ratelimits'],
  ['/views/admin/monitor', 'Process monitor', '/api/system/metrics'],
  ['/views/admin/registration', 'Registration', '/api/user/admin/list'],
  ['/views/admin/requestlog', 'Request log', '/api/user/admin/list'],
  ['/views/admin/mcp', 'MCP server', '/api/mcp/status'],
  ['/views/admin/online', 'Online services', '/api/ddns/accounts'],
  ['/views/admin/certificates', 'Certificates', '/api/letsencrypt/status'],
  ['/views/admin/cli', 'Command line', '/api/cli/cmd'],
  ['/views/admin/plugins', 'Plugins', '/api/plugins/stats'],
];

/** Whether the signed-in user's role reaches `route`. */
export function reaches(user, route) {
  return !!user && Array.isArray(user.acl) && user.acl.includes(route);
}

const navEntries = () => [...NAV, ...ADMIN_NAV.filter(([, , route]) => reaches(app.user, route))];

/** The apps of the menu: enabled ones, in the order the server lists them (the user's menu order). */
function menuApps() {
  return app.apps.filter((e) => e && e.enabled === true && typeof e.apiPrefix === 'string' && e.apiPrefix);
}

function appMenuItem(entry, path) {
  const href = `/views/${entry.apiPrefix}`;
  const here = path === href || path.startsWith(`${href}/`);
  const subs = Array.isArray(entry.appNav) ? entry.appNav.filter((n) => n && typeof n.path === 'string' && n.label) : [];
  return h('li', { class: 'menu-app', dataset: { appId: entry.id } },
    h('a', { href, 'data-route': '', 'aria-current': here ? 'page' : undefined, text: entry.name || entry.id }),
    entry.setupError ? h('span', { class: 'setup-failed', title: entry.setupError, text: ' (set-up failed)' }) : null,
    here && subs.length ? h('ul', { class: 'sub-menu' }, subs.map((n) => {
      const to = n.path.startsWith('/') ? n.path : `${href}/${n.path}`;
      return h('li', {}, h('a', { href: to, 'data-route': '', 'aria-current': path === to ? 'page' : undefined, text: n.label }));
    })) : null);
}

let header;
let main;
// At phone width the menu folds behind its button; any page change folds it.
let menuOpen = false;
let banner;
let leavePage = null;
let rendered = false;

function renderHeader() {
  if (!header) return;
  if (!app.user) { replace(header); header.hidden = true; return; }
  header.hidden = false;
  const path = location.pathname;
  const pic = pictureURL(app.user);
  replace(header,
    h('a', { class: 'brand', href: '/views/apps', 'data-route': '' },
      h('img', { src: branding.logoUrl || '/public/logo.svg', alt: '', width: '28', height: '28' }),
      h('span', { text: branding.logoText || productName })),
    h('button', {
      type: 'button', class: 'menu-toggle', 'aria-expanded': menuOpen ? 'true' : 'false', 'aria-controls': 'main-nav',
      onclick: () => { menuOpen = !menuOpen; renderHeader(); },
    }, 'Menu'),
    h('nav', { id: 'main-nav', class: menuOpen ? 'open' : '', 'aria-label': 'Main' }, h('ul', {}, navEntries().map(([href, text]) => h('li', {},
      h('a', { href, 'data-route': '', 'aria-current': path.startsWith(href) ? 'page' : undefined, text }))),
      menuApps().map((entry) => appMenuItem(entry, path)))),
    h('div', { class: 'me' },
      h('span', { id: 'live-state', class: 'live', 'data-state': 'closed', text: 'Offline' }),
      pic ? h('img', { class: 'avatar', src: pic, alt: '', width: '28', height: '28' }) : null,
      h('span', { class: 'who', text: app.user.username }),
      h('button', { type: 'button', onclick: () => app.signOut() }, 'Sign out')));
  showLiveState();
}

function view(path) {
  if (path === '/signin') return signInView(app);
  if (path === '/signin/code') return secondFactorView(app);
  if (path === '/signup') return signUpView(app);
  if (path === '/reset') return resetView(app);
  if (path === '/views/apps') return appsView(app, reaches(app.user, '/api/roles/apps'));
  if (path === '/views/account') return accountView(app);
  if (path === '/views/apikeys') return apiKeysView(app);
  if (path === '/views/settings' || path.startsWith('/views/settings/')) {
    return settingsView(app, decodeURIComponent(path.slice('/views/settings/'.length)));
  }
  return null;
}

// The pages that are Preact components over the shared pieces: everyone's
// connections and the administrators' pages.
const ADMIN_PAGES = {
  '/views/connections': () => html`<${ConnectionsPage} socket=${app.socket} />`,
  '/views/admin/users': () => html`<${UsersPage} socket=${app.socket} />`,
  '/views/admin/roles': () => html`<${RolesPage} apps=${app.apps} />`,
  '/views/admin/system': () => html`<${SystemPage} />`,
  '/views/admin/notifications': () => html`<${NotificationsPage} socket=${app.socket} />`,
  '/views/admin/jobs': () => html`<${JobsPage} socket=${app.socket} />`,
  '/views/admin/access': () => html`<${AccessRulesPage} />`,
  '/views/admin/ratelimits': () => html`<${RateLimitsPage} />`,
  '/views/admin/monitor': () => html`<${ProcessMonitorPage} />`,
  '/views/admin/log': () => html`<${BackendLogPage} socket=${app.socket} user=${app.user} />`,
  '/views/scripts': () => html`<${LazyPage} title="Scripts" props=${{ apps: app.apps, user: app.user }}
    load=${() => import('./pages/scripts.js').then((m) => m.ScriptsPage)} />`,
  '/views/markets': () => html`<${LazyPage} title="Markets and timeframes"
    load=${() => import('./pages/markets.js').then((m) => m.MarketsPage)} />`,
  '/views/admin/plugins': () => html`<${LazyPage} title="Plugins" props=${{ socket: app.socket, apps: app.apps }}
    load=${() => import('./pages/plugins.js').then((m) => m.PluginsPage)} />`,
};

// Administrators' pages in bundles of their own, loaded when first opened;
// one whose route the user's access rules do not reach is not found.
const LAZY_ADMIN_PAGES = {
  '/views/admin/registration': () => import('./pages/registration.js').then((m) => html`<${m.RegistrationPage} apps=${app.apps} />`),
  '/views/admin/requestlog': () => import('./pages/requestlog.js').then((m) => html`<${m.RequestLogPage} />`),
  '/views/admin/mcp': () => import('./pages/mcp.js').then((m) => html`<${m.McpPage} user=${app.user} />`),
  '/views/admin/online': () => import('./pages/online.js').then((m) => html`<${m.OnlineServicesPage} socket=${app.socket} />`),
  '/views/admin/certificates': () => import('./pages/certificates.js').then((m) => html`<${m.CertificatesPage} />`),
  '/views/admin/cli': () => import('./pages/webcli.js').then((m) => html`<${m.WebCliPage} user=${app.user} />`),
};
const adminRoute = (path) => { const e = ADMIN_NAV.find(([href]) => href === path); return e ? e[2] : ''; };

function mountLazy(path, load) {
  const box = h('div');
  replace(main, box, h('p', { class: 'meta', role: 'status', text: 'Loading…' }));
  let left = false;
  leavePage = () => { left = true; mount(null, box); };
  const first = !rendered;
  rendered = true;
  load().then((vnode) => {
    if (left) return;
    replace(main, box);
    mount(vnode, box);
    showTitle(first);
  }, () => {
    if (left) return;
    replace(main, box, h('p', { class: 'form-status fail', role: 'alert', text: 'This page could not be loaded. Reload to try again.' }));
  });
}

function render() {
  app.cleanups.splice(0).forEach((fn) => fn());
  if (leavePage) { leavePage(); leavePage = null; }
  menuOpen = false;
  const path = location.pathname.replace(/\/+$/, '') || '/';
  if (!app.user && !PUBLIC.has(path)) {
    const next = path.startsWith('/views/') ? `?next=${encodeURIComponent(path)}` : '';
    history.replaceState(null, '', `/signin${next}`);
    return render();
  }
  if (app.user && (path === '/' || PUBLIC.has(path))) {
    history.replaceState(null, '', '/views/apps');
    return render();
  }
  renderHeader();
  main.classList.toggle('public', !app.user);
  const adminPage = ADMIN_PAGES[path];
  if (adminPage) {
    const box = h('div');
    replace(main, box);
    mount(adminPage(), box);
    leavePage = () => mount(null, box);
    showTitle(!rendered);
    rendered = true;
    return;
  }
  if (LAZY_ADMIN_PAGES[path] && reaches(app.user, adminRoute(path))) {
    mountLazy(path, LAZY_ADMIN_PAGES[path]);
    return;
  }
  const page = view(path);
  const split = page ? null : splitViewPath(path);
  const entry = split && app.apps.find((e) => e.apiPrefix === split.prefix && e.enabled === true);
  if (entry) {
    const box = h('div', { class: 'app-page' });
    replace(main, box);
    const first = !rendered;
    leavePage = mountAppPage(box, entry, split.rest, {
      socket: app.socket, navigate: (to) => app.go(to), toast, user: app.user,
    }, (text) => showTitle(first, text));
    rendered = true;
    return;
  }
  replace(main, page || notFoundView());
  showTitle(!rendered);
  rendered = true;
}

function notFoundView() {
  return h('div', { class: 'page' }, h('h1', { id: 'page-title', tabindex: '-1', text: 'Page not found' }),
    h('p', {}, 'Nothing of yours lives at this address. ', h('a', { href: '/views/apps', 'data-route': '' }, 'Open the app list.')));
}

function showTitle(first, text) {
  const title = main.querySelector('h1');
  const name = text || (title ? title.textContent : '');
  document.title = name ? `${name} · ${productName}` : productName;
  // After a page change, the new page's heading takes the focus so that
  // keyboard and screen-reader users start there; the first page keeps the
  // browser's own starting point.
  if (title && !first) title.focus();
}

document.addEventListener('click', (ev) => {
  const a = ev.target instanceof Element ? ev.target.closest('a[data-route]') : null;
  if (!a || ev.defaultPrevented || ev.button !== 0 || ev.metaKey || ev.ctrlKey || ev.shiftKey || ev.altKey) return;
  const url = new URL(a.href, location.href);
  if (url.origin !== location.origin) return;
  ev.preventDefault();
  app.go(url.pathname + url.search);
});
window.addEventListener('popstate', render);

const overlayRoot = h('div', { class: 'overlay' });
const overlay = startOverlay(overlayRoot, {
  socket: app.socket,
  apps: () => app.apps,
  go: (entry) => app.go(entry.path),
  notificationsOn: () => prefs.notifications,
  signedIn: () => !!app.user,
});

async function boot() {
  replace(app.root,
    h('a', { class: 'skip', href: '#main' }, 'Skip to content'),
    header = h('header', { class: 'top', hidden: true }),
    banner = h('p', { class: 'offline-banner', role: 'status', hidden: true,
      text: 'The server cannot be reached. Reconnecting by itself; changes you make now are not saved.' }),
    main = h('main', { id: 'main', tabindex: '-1' }),
    overlayRoot);
  if ('serviceWorker' in navigator) {
    navigator.serviceWorker.register('/assets/sw.js', { scope: '/' }).catch(() => {});
  }
  await app.reloadUser();
  if (app.user) {
    startLive();
    await Promise.all([app.reloadApps(), applyTheme(), loadPrefs()]);
    overlay.askPermissionOnce();
  }
  render();
  document.documentElement.dataset.ready = 'true';
}

boot();
