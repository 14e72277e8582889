// The pages of the apps: each app's bundle (apps/<app>/index.js, listed in
// apps/registry.js) is fetched the first time one of its pages opens and
// exports
//
//   export default {
//     pages: [
//       { path: '', component: Home },          // /views/<prefix>
//       { path: 'items/:id', component: Item }, // /views/<prefix>/items/42
//       { path: '*', component: NotFound },
//     ],
//   };
//
// A page is a Preact component. It gets these props:
//   app      the app's entry of /api/apps/list (name, apiPrefix, appNav, ...)
//   params   the pattern's named segments, decoded; params['*'] for a '*'
//   query    URLSearchParams of the address
//   page     the page context:
//     page.subscribe(event, fn)  a browser-socket push; ended when the page
//                                is left (also returns its own stop function)
//     page.navigate(path)        goes to another address of the client
//     page.toast(text, level)    a short notice ('', 'error', 'success')
//     page.setTitle(text)        the heading the tab title follows
//     page.joinRoom(room)        joins a socket room (again after each
//                                reconnect) until the page is left; also
//                                returns its own leave function
//     page.connectionId()        the socket connection's id ('' offline)
//     page.user                  the signed-in user (/api/user's "user")
//     page.userKey(name)         a key for what this browser keeps per user
//                                (a table's columns: DataTable's prefsKey)
// and calls its app's routes through apps/<app>/client.js (shell/client.js).
import { html, render } from '../ui/html.js';
import { appBundles } from '../apps/registry.js';
import { findPage } from './router.js';
import { setupFailure } from './pages/apps.js';

const loaded = new Map();

/** The app's bundle, fetched once; null when the app has none. */
export function loadBundle(prefix) {
  const load = appBundles[prefix];
  if (!load) return Promise.resolve(null);
  if (!loaded.has(prefix)) {
    loaded.set(prefix, load().then((m) => m.default || m).catch((err) => { loaded.delete(prefix); throw err; }));
  }
  return loaded.get(prefix);
}

/** The page for an app that has no pages yet: what the app is. */
export function laterPage({ app }) {
  const broken = setupFailure(app);
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">${app.name || app.id}</h1>
    ${app.description ? html`<p>${app.description}</p>` : null}
    ${broken ? html`<p class="warning setup-failed">${broken}</p>` : null}
    <p class="meta">The pages of this app come in a later version of the client.</p>
    <dl class="facts">
      <dt>App ID</dt><dd>${app.id}</dd>
      ${app.author ? html`<dt>Author</dt><dd>${app.author}</dd>` : null}
      ${app.version ? html`<dt>Version</dt><dd>${app.version}</dd>` : null}
    </dl>
  </div>`;
}

function notFound() {
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Page not found</h1>
    <p>This app has no page at this address. <a href="/views/apps" data-route="">Open the app list.</a></p>
  </div>`;
}

/**
 * Mounts the page of `entry` for `rest` into `el`; returns the function
 * that unmounts it and ends its subscriptions. `shell` is { socket,
 * navigate, toast, user }.
 */
export function mountAppPage(el, entry, rest, shell, onTitle) {
  const stops = [];
  let gone = false;
  const page = {
    subscribe(event, fn) {
      const stop = shell.socket.subscribe(event, fn);
      stops.push(stop);
      return stop;
    },
    joinRoom(room) {
      if (!shell.socket.join) return () => {};
      const leave = shell.socket.join(room);
      stops.push(leave);
      return leave;
    },
    connectionId: () => (shell.socket && shell.socket.connId) || '',
    navigate: shell.navigate,
    toast: shell.toast,
    setTitle: (t) => onTitle(t),
    user: shell.user,
    userKey: (name) => `${shell.user && shell.user.id}:${entry.apiPrefix}:${name}`,
  };
  el.replaceChildren();
  render(html`<div class="page"><p class="meta" role="status">Loading ${entry.name || entry.id}…</p></div>`, el);
  loadBundle(entry.apiPrefix).then((bundle) => {
    if (gone) return;
    const pages = bundle ? bundle.pages : [{ path: '*', component: laterPage }];
    const hit = findPage(pages, rest);
    const Component = hit ? hit.page.component : notFound;
    render(html`<${Component} app=${entry} params=${hit ? hit.params : {}}
      query=${new URLSearchParams(location.search)} page=${page} />`, el);
    onTitle();
  }, () => {
    if (gone) return;
    render(html`<div class="page"><h1 id="page-title" tabindex="-1">${entry.name || entry.id}</h1>
      <p class="warning" role="alert">The pages of this app could not be loaded. Check the connection and reload.</p></div>`, el);
    onTitle();
  });
  return () => {
    gone = true;
    stops.splice(0).forEach((stop) => stop());
    render(null, el);
  };
}
