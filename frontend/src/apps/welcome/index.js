// The welcome page: a quick start into the server. The steps a new user
// takes first (connections, markets and timeframes, apps, settings, API
// keys), each marked done from what the server lists, and the apps the
// user has switched on, one click away. Switching apps in another tab
// shows here without a reload.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { get } from '../../shell/api.js';
import { listConnections } from '../../shell/connections-client.js';
import { loadMarkets, loadTimeframes } from '../../shell/markets-client.js';
import { enabledApps, progressText, quickStart } from './steps.js';

const listOf = (r) => (r && r.ok && Array.isArray(r.data) ? r.data : null);
// The markets route answers { markets: [...] }.
const marketsOf = (r) => (r && r.ok && r.data && Array.isArray(r.data.markets) ? r.data.markets : null);

async function readFacts() {
  const [apps, connections, markets, timeframes] = await Promise.all([
    get('/api/apps/list'), listConnections(), loadMarkets(), loadTimeframes()]);
  return { apps: listOf(apps) || [], connections: listOf(connections), markets: marketsOf(markets), timeframes: listOf(timeframes) };
}

function Step({ step, n }) {
  const state = step.done === true ? 'Done' : step.done === false ? 'To do' : 'Optional';
  return html`<li class=${`quick-step${step.done ? ' done' : ''}`} aria-labelledby=${`step-${step.id}`}>
    <span class="quick-mark" aria-hidden="true">${step.done ? '✓' : n}</span>
    <div>
      <h3 id=${`step-${step.id}`}><a href=${step.href} data-route="">${step.title}</a></h3>
      <p>${step.text}</p>
      <p class="meta"><span class="state">${state}</span></p>
    </div>
  </li>`;
}

function WelcomePage({ app, page }) {
  const [facts, setFacts] = useState(null);
  const reload = () => readFacts().then(setFacts);
  useEffect(() => {
    reload();
    const stops = ['apps-changed', 'app-enabled', 'app-disabled'].map((ev) => page.subscribe(ev, reload));
    return () => stops.forEach((stop) => typeof stop === 'function' && stop());
  }, []);
  const name = page.user && page.user.username;
  const title = name ? `Welcome, ${name}` : 'Welcome';
  if (!facts) {
    return html`<div class="page"><h1 id="page-title" tabindex="-1">${title}</h1><p class="meta" role="status">Loading…</p></div>`;
  }
  const steps = quickStart(facts);
  const on = enabledApps(facts.apps);
  return html`<div class="page welcome">
    <h1 id="page-title" tabindex="-1">${title}</h1>
    ${app && app.description ? html`<p>${app.description}</p>` : null}
    <section aria-labelledby="quick-start">
      <h2 id="quick-start">Quick start <span class="meta">${progressText(steps)}</span></h2>
      <ol class="quick-steps" aria-label="Quick start">${steps.map((s, i) => html`<${Step} key=${s.id} step=${s} n=${i + 1} />`)}</ol>
    </section>
    <section aria-labelledby="your-apps">
      <h2 id="your-apps">Your apps</h2>
      ${on.length
        ? html`<ul class="apps" aria-label="Your apps">${on.map((e) => html`<li class="app-card on" key=${e.id}>
            <h3><a href=${`/views/${e.apiPrefix}`} data-route="">${e.name || e.id}</a></h3>
            ${e.description ? html`<p>${e.description}</p>` : null}
          </li>`)}</ul>`
        : html`<p>No app is on yet. <a href="/views/apps" data-route="">Choose your apps</a>.</p>`}
    </section>
  </div>`;
}

export default { pages: [{ path: '*', component: WelcomePage }] };
