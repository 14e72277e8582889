// The web client's shell: a one-page application over the server's JSON
// routes and the /echo socket. Pages are addressed as /signin, /signup,
// /reset, /signin/code and /views/...; the server answers every such
// address with the index page, which loads this bundle. The core's pages
// live in pages/; every other /views/<prefix>/... address is a page of the
// app with that API prefix, from its own bundle (app-page.js).

import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { get, onSignedOut, resetCrumb } from './api.js';
import { LiveSocket } from './socket.js';
import { applyTheme } from './theme.js';
import { SignInPage, SignUpPage, ResetPage, SecondFactorPage } from './pages/auth.js';
import { AccountPage, pictureURL } from './pages/account.js';
import { AppsPage } from './pages/apps.js';
import { loadBundle, mountAppPage } from './app-page.js';
import { followCalls, forgetRing, startRingBar } from './ringing.js';
import { splitViewPath } from './router.js';
import { appNavHref } from './palette.js';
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
import { html, render as mount, signal } from '../ui/html.js';
import { startOverlay, toast, clearOverlay } from './overlay.js';
import { userFormats } from './formats.js';
import { SettingsPage, fullKey, ACTIVE_THEME_KEY } from './pages/settings.js';
import { ApiKeysPage } from './pages/apikeys.js';

const PUBLIC = new Set(['/signin', '/signup', '/reset', '/signin/code']);
const branding = window.__BRANDING || {};
const productName = branding.productName || 'Terminal';

// What the frame shows follows these: the signed-in user, the apps of the
// menu, the socket's state and the page being shown (its path, and a count
// of visits so that opening the same address again starts the page anew).
const userNow = signal(null);
const appsNow = signal([]);
const liveState = signal('closed');
const menuOpen = signal(false);
const shown = signal({ path: '', visit: 0 });

const app = {
  get user() { return userNow.value; },
  set user(u) { userNow.value = u; },
  get apps() { return appsNow.value; },
  socket: null,
  root: document.getElementById('app'),

  go(path, { replaceState = false } = {}) {
    if (replaceState) history.replaceState(null, '', path);
    else history.pushState(null, '', path);
    route();
  },

  async reloadUser() {
    const r = await get('/api/user');
    this.user = r.ok && r.data && r.data.user ? r.data.user : null;
    return this.user;
  },

  async reloadApps() {
    const r = await get('/api/apps/list');
    if (r.ok && Array.isArray(r.data)) this.setApps(r.data);
  },

  setApps(list) { appsNow.value = list; },

  /** Subscribes to a socket push; returns the unsubscribe function. */
  onPush(event, fn) {
    const wrapped = (data) => fn(data);
    this.socket.on(event, wrapped);
    return () => this.socket.handlers.get(event).delete(wrapped);
  },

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
    forgetRing();
    this.user = null;
    appsNow.value = [];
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
app.socket.on('_state', (state) => { liveState.value = state; });
followCalls(app.socket);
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

const navEntries = (user) => [...NAV, ...ADMIN_NAV.filter(([, , r]) => reaches(user, r))];

/** The apps of the menu: enabled ones, in the order the server lists them (the user's menu order). */
function menuApps(list) {
  return list.filter((e) => e && e.enabled === true && typeof e.apiPrefix === 'string' && e.apiPrefix);
}

function AppMenuItem({ entry, path }) {
  const href = `/views/${entry.apiPrefix}`;
  const here = path === href || path.startsWith(`${href}/`);
  const subs = Array.isArray(entry.appNav) ? entry.appNav.filter((n) => n && typeof n.path === 'string' && n.label) : [];
  return html`<li class="menu-app" data-app-id=${entry.id}>
    <a href=${href} data-route="" aria-current=${here ? 'page' : undefined}>${entry.name || entry.id}</a>
    ${entry.setupError ? html`<span class="setup-failed" title=${entry.setupError}> (set-up failed)</span>` : null}
    ${here && subs.length ? html`<ul class="sub-menu">${subs.map((n) => {
      const to = appNavHref(href, n.path);
      return html`<li><a href=${to} data-route="" aria-current=${path === to ? 'page' : undefined}>${n.label}</a></li>`;
    })}</ul>` : null}
  </li>`;
}

// At phone width the menu folds behind its button; any page change folds it.
function Header() {
  const user = app.user;
  if (!user) return html`<header class="top" hidden></header>`;
  const path = shown.value.path;
  const pic = pictureURL(user);
  const open = menuOpen.value;
  const live = liveState.value;
  return html`<header class="top">
    <a class="brand" href="/views/apps" data-route="">
      <img src=${branding.logoUrl || '/public/logo.svg'} alt="" width="28" height="28" />
      <span>${branding.logoText || productName}</span>
    </a>
    <button type="button" class="menu-toggle" aria-expanded=${open ? 'true' : 'false'} aria-controls="main-nav"
      onClick=${() => { menuOpen.value = !open; }}>Menu</button>
    <nav id="main-nav" class=${open ? 'open' : ''} aria-label="Main"><ul>
      ${navEntries(user).map(([href, text]) => html`<li><a href=${href} data-route="" aria-current=${path.startsWith(href) ? 'page' : undefined}>${text}</a></li>`)}
      ${menuApps(app.apps).map((entry) => html`<${AppMenuItem} key=${entry.id} entry=${entry} path=${path} />`)}
    </ul></nav>
    <div class="me">
      <span id="live-state" class="live" data-state=${live}>${live === 'open' ? 'Live' : 'Offline'}</span>
      ${pic ? html`<img class="avatar" src=${pic} alt="" width="28" height="28" />` : null}
      <span class="who">${user.username}</span>
      <button type="button" onClick=${() => app.signOut()}>Sign out</button>
    </div>
  </header>`;
}

// A page gets the user and the apps as they are when it opens (the frame
// re-renders with their changes; pages that follow them read app.user or
// app.apps themselves).
const page = (Page, props = {}) => () => html`<${Page} app=${app} ...${props} />`;

// The core's own pages by address; settings take their category from the rest of it.
const PAGES = {
  '/signin': page(SignInPage),
  '/signin/code': page(SecondFactorPage),
  '/signup': page(SignUpPage),
  '/reset': page(ResetPage),
  '/views/apps': () => html`<${AppsPage} app=${app} readsRoles=${reaches(userNow.peek(), '/api/roles/apps')} />`,
  '/views/account': page(AccountPage),
  '/views/apikeys': page(ApiKeysPage),
  '/views/settings': page(SettingsPage, { category: '' }),
  '/views/connections': () => html`<${ConnectionsPage} socket=${app.socket} />`,
  '/views/admin/users': () => html`<${UsersPage} socket=${app.socket} />`,
  '/views/admin/roles': () => html`<${RolesPage} apps=${appsNow.peek()} />`,
  '/views/admin/system': () => html`<${SystemPage} />`,
  '/views/admin/notifications': () => html`<${NotificationsPage} socket=${app.socket} />`,
  '/views/admin/jobs': () => html`<${JobsPage} socket=${app.socket} />`,
  '/views/admin/access': () => html`<${AccessRulesPage} />`,
  '/views/admin/ratelimits': () => html`<${RateLimitsPage} />`,
  '/views/admin/monitor': () => html`<${ProcessMonitorPage} />`,
  '/views/admin/log': () => html`<${BackendLogPage} socket=${app.socket} user=${userNow.peek()} />`,
  '/views/scripts': () => html`<${LazyPage} title="Scripts" props=${{ apps: appsNow.peek(), user: userNow.peek() }}
    load=${() => import('./pages/scripts.js').then((m) => m.ScriptsPage)} />`,
  '/views/markets': () => html`<${LazyPage} title="Markets and timeframes"
    load=${() => import('./pages/markets.js').then((m) => m.MarketsPage)} />`,
  '/views/admin/plugins': () => html`<${LazyPage} title="Plugins" props=${{ socket: app.socket, apps: appsNow.peek() }}
    load=${() => import('./pages/plugins.js').then((m) => m.PluginsPage)} />`,
};

// Administrators' pages in bundles of their own, loaded when first opened;
// one whose route the user's access rules do not reach is not found.
const LAZY_ADMIN_PAGES = {
  '/views/admin/registration': () => import('./pages/registration.js').then((m) => html`<${m.RegistrationPage} apps=${appsNow.peek()} />`),
  '/views/admin/requestlog': () => import('./pages/requestlog.js').then((m) => html`<${m.RequestLogPage} />`),
  '/views/admin/mcp': () => import('./pages/mcp.js').then((m) => html`<${m.McpPage} user=${userNow.peek()} />`),
  '/views/admin/online': () => import('./pages/online.js').then((m) => html`<${m.OnlineServicesPage} socket=${app.socket} />`),
  '/views/admin/certificates': () => import('./pages/certificates.js').then((m) => html`<${m.CertificatesPage} />`),
  '/views/admin/cli': () => import('./pages/webcli.js').then((m) => html`<${m.WebCliPage} user=${userNow.peek()} />`),
};
const adminRoute = (path) => { const e = ADMIN_NAV.find(([href]) => href === path); return e ? e[2] : ''; };

// The first page keeps the browser's own starting point; after a page
// change the new page's heading takes the focus (showTitle).
let firstShown = true;
const takeFirst = () => { const first = firstShown; firstShown = false; return first; };

function showTitle(first, text) {
  const main = document.getElementById('main');
  const title = main && main.querySelector('h1');
  const name = text || (title ? title.textContent : '');
  document.title = name ? `${name} · ${productName}` : productName;
  // Keyboard and screen-reader users start at the new page's heading.
  if (title && !first) title.focus();
}

/** Shows a page once it is in the document: its title in the tab, the focus on its heading. */
function Titled({ children }) {
  useLayoutEffect(() => { showTitle(takeFirst()); }, []);
  return children;
}

/** A page from a bundle of its own: "Loading…" until it is there, then the page. */
function LazyVNode({ load }) {
  const [vnode, setVNode] = useState(null);
  const [failed, setFailed] = useState(false);
  const first = useRef(null);
  if (first.current === null) first.current = takeFirst();
  useEffect(() => {
    let gone = false;
    load().then((v) => { if (!gone) setVNode(v); }, () => { if (!gone) setFailed(true); });
    return () => { gone = true; };
  }, []);
  useLayoutEffect(() => { if (vnode) showTitle(first.current); }, [vnode]);
  if (vnode) return vnode;
  if (failed) return html`<p class="form-status fail" role="alert">This page could not be loaded. Reload to try again.</p>`;
  return html`<p class="meta" role="status">Loading…</p>`;
}

/** An app's page, mounted from the app's own bundle into a box of its own. */
function AppOutlet({ entry, rest }) {
  const box = useRef(null);
  useLayoutEffect(() => {
    const first = takeFirst();
    return mountAppPage(box.current, entry, rest, {
      socket: app.socket, navigate: (to) => app.go(to), toast, user: userNow.peek(),
    }, (text) => showTitle(first, text));
  }, []);
  return html`<div class="app-page" ref=${box}></div>`;
}

function NotFound() {
  return html`<div class="page"><h1 id="page-title" tabindex="-1">Page not found</h1>
    <p>Nothing of yours lives at this address. <a href="/views/apps" data-route="">Open the app list.</a></p></div>`;
}

/** The page at `path` (already past the sign-in redirects). */
function Outlet({ path }) {
  const known = PAGES[path];
  // An administrator's page the user's role does not reach is not there for
  // them, whether it ships with the shell or loads on demand.
  const guard = adminRoute(path);
  if (known && (!guard || reaches(userNow.peek(), guard))) return html`<${Titled}>${known()}<//>`;
  if (path.startsWith('/views/settings/')) {
    return html`<${Titled}><${SettingsPage} app=${app} category=${decodeURIComponent(path.slice('/views/settings/'.length))} /><//>`;
  }
  if (LAZY_ADMIN_PAGES[path] && reaches(userNow.peek(), adminRoute(path))) return html`<${LazyVNode} load=${LAZY_ADMIN_PAGES[path]} />`;
  const split = splitViewPath(path);
  const entry = split && appsNow.peek().find((e) => e.apiPrefix === split.prefix && e.enabled === true);
  if (entry) return html`<${AppOutlet} entry=${entry} rest=${split.rest} />`;
  return html`<${Titled}><${NotFound} /><//>`;
}

function OfflineBanner() {
  return html`<p class="offline-banner" role="status" hidden=${!(app.user && liveState.value !== 'open')}>The server cannot be reached. Reconnecting by itself; changes you make now are not saved.</p>`;
}

function Frame() {
  const signedIn = !!app.user;
  const { path, visit } = shown.value;
  return html`
    <a class="skip" href="#main">Skip to content</a>
    <${Header} />
    <${OfflineBanner} />
    <main id="main" tabindex="-1" class=${signedIn ? '' : 'public'}>
      ${path ? html`<${Outlet} key=${visit} path=${path} />` : null}
    </main>`;
}

/** Shows the page of the address bar, sending a signed-out visitor to sign in first. */
function route() {
  menuOpen.value = false;
  const path = location.pathname.replace(/\/+$/, '') || '/';
  if (!app.user && !PUBLIC.has(path)) {
    const next = path.startsWith('/views/') ? `?next=${encodeURIComponent(path)}` : '';
    history.replaceState(null, '', `/signin${next}`);
    route();
    return;
  }
  if (app.user && (path === '/' || PUBLIC.has(path))) {
    history.replaceState(null, '', '/views/apps');
    route();
    return;
  }
  shown.value = { path, visit: shown.value.visit + 1 };
}

document.addEventListener('click', (ev) => {
  const a = ev.target instanceof Element ? ev.target.closest('a[data-route]') : null;
  if (!a || ev.defaultPrevented || ev.button !== 0 || ev.metaKey || ev.ctrlKey || ev.shiftKey || ev.altKey) return;
  const url = new URL(a.href, location.href);
  if (url.origin !== location.origin) return;
  ev.preventDefault();
  app.go(url.pathname + url.search);
});
window.addEventListener('popstate', route);

const overlayRoot = document.createElement('div');
overlayRoot.className = 'overlay';
const overlay = startOverlay(overlayRoot, {
  socket: app.socket,
  apps: () => app.apps,
  go: (entry) => app.go(entry.path),
  notificationsOn: () => prefs.notifications,
  signedIn: () => !!app.user,
});

// A call that rings while the user is anywhere; the chat bundle comes when
// the call is answered.
const ringRoot = document.createElement('div');
startRingBar(ringRoot, {
  calls: async () => {
    if (!app.apps.some((e) => e.apiPrefix === 'chat' && e.enabled === true)) return null;
    const bundle = await loadBundle('chat');
    return bundle && bundle.calls ? bundle.calls : null;
  },
  go: (path) => app.go(path),
});

async function boot() {
  mount(html`<${Frame} />`, app.root);
  // The toasts and confirmations live beside the frame, outside its renders.
  app.root.append(overlayRoot, ringRoot);
  if ('serviceWorker' in navigator) {
    navigator.serviceWorker.register('/assets/sw.js', { scope: '/' }).catch(() => {});
  }
  await app.reloadUser();
  if (app.user) {
    startLive();
    await Promise.all([app.reloadApps(), applyTheme(), loadPrefs()]);
    overlay.askPermissionOnce();
  }
  route();
  document.documentElement.dataset.ready = 'true';
}

boot();
