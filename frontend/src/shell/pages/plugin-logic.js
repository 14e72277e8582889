// What the plugin pages compute from the server's records: the order of a
// plugin's releases, the install request for a chosen release, what a
// repository's trust state reads as, and the statistics in words.

/** Splits a semantic version into its numbers and its pre-release tag. */
function parseVersion(v) {
  const m = /^v?(\d+)\.(\d+)\.(\d+)(?:-([0-9A-Za-z.-]+))?(?:\+.*)?$/.exec(String(v || '').trim());
  if (!m) return null;
  return { nums: [Number(m[1]), Number(m[2]), Number(m[3])], pre: m[4] ? m[4].split('.') : [] };
}

/** Semantic-version order: negative when a < b; texts that are no version sort last. */
export function compareVersions(a, b) {
  const x = parseVersion(a);
  const y = parseVersion(b);
  if (!x || !y) return (x ? -1 : 0) - (y ? -1 : 0) || String(a).localeCompare(String(b));
  for (let i = 0; i < 3; i += 1) if (x.nums[i] !== y.nums[i]) return x.nums[i] - y.nums[i];
  if (!x.pre.length || !y.pre.length) return (x.pre.length ? -1 : 0) - (y.pre.length ? -1 : 0);
  for (let i = 0; i < Math.max(x.pre.length, y.pre.length); i += 1) {
    if (i >= x.pre.length) return -1;
    if (i >= y.pre.length) return 1;
    const p = x.pre[i];
    const q = y.pre[i];
    const pn = /^\d+$/.test(p);
    const qn = /^\d+$/.test(q);
    if (pn && qn && Number(p) !== Number(q)) return Number(p) - Number(q);
    if (pn !== qn) return pn ? -1 : 1;
    if (p !== q) return p < q ? -1 : 1;
  }
  return 0;
}

/**
 * The releases of a listed plugin to choose from, newest first. Yanked
 * releases are left out; one without a signed ticket stays in the list but
 * is marked, since the server refuses to install it.
 */
export function releaseChoices(item) {
  const all = item && Array.isArray(item.releases) ? item.releases : [];
  return all
    .filter((r) => r && r.version && !r.yanked)
    .map((r) => ({ ...r, signed: !!(r.ticket && r.ticketSig) }))
    .sort((a, b) => compareVersions(b.version, a.version));
}

/** The release chosen first: the listing's latest, else the newest choice. */
export function defaultRelease(item) {
  const choices = releaseChoices(item);
  const latest = item && item.latest && item.latest.version;
  return (choices.find((r) => r.version === latest) || choices[0] || null);
}

/** How a release reads in the version picker. */
export function releaseLabel(r, latestVersion) {
  const bits = [r.version];
  if (r.channel && r.channel !== 'stable') bits.push(r.channel);
  if (r.version === latestVersion) bits.push('latest');
  if (!r.signed) bits.push('unsigned');
  return bits.length > 1 ? `${bits[0]} (${bits.slice(1).join(', ')})` : bits[0];
}

/** The install request for one release of a listed plugin. */
export function installRequest(item, release) {
  const body = {
    repoUrl: item.repoUrl,
    pluginId: item.meta && item.meta.pluginId,
    version: release.version,
    sha256: release.sha256 || '',
    ticket: release.ticket || '',
    ticketSig: release.ticketSig || '',
  };
  if (release.dataInstallUrl) body.dataInstallUrl = release.dataInstallUrl;
  else body.wasmInstallUrl = release.wasmInstallUrl || '';
  return body;
}

/**
 * What a repository's trust state reads as, from its preview (or the
 * failure text when the preview could not be read).
 */
export function trustState(preview, failure) {
  if (failure) return { state: 'unreachable', text: `Not readable now: ${failure}` };
  if (!preview) return { state: 'unknown', text: 'Checking…' };
  if (preview.trusted) {
    return { state: 'pinned', text: `Signing key pinned${preview.keyId ? `: ${preview.keyId}` : ''}` };
  }
  return { state: 'untrusted', text: 'No pinned key: add it again to trust it' };
}

/** What an install that the server prepared changes, in words. */
export function preparedSummary(prepared) {
  const next = prepared && prepared.newPlugin;
  if (!next) return '';
  const old = prepared.oldPlugin;
  const what = old ? `${next.name || next.pluginId} ${old.version} → ${next.version}` : `${next.name || next.pluginId} ${next.version}`;
  const by = prepared.verified ? ` · signed by ${prepared.authorName || prepared.authorKeyId || 'its author'}` : '';
  return `${what}${by}`;
}

/** A share of calls that failed, as text ("–" before the first call). */
export function errorRate(calls, errors) {
  const c = Number(calls) || 0;
  if (c <= 0) return '–';
  const pct = (100 * (Number(errors) || 0)) / c;
  return `${pct < 10 && pct > 0 ? pct.toFixed(1) : Math.round(pct)}%`;
}

/**
 * The object a JSON text field holds: { value } for an object (an empty
 * text is the empty object), { error } for anything else.
 */
export function jsonObject(text, what) {
  const t = String(text || '').trim();
  if (!t) return { value: {} };
  try {
    const v = JSON.parse(t);
    if (v && typeof v === 'object' && !Array.isArray(v)) return { value: v };
  } catch { /* reported below */ }
  return { error: `${what} must be a JSON object, such as {"limit": 10}.` };
}

/** Whether the listing offers a newer release than the installed one. */
export function newerOffered(item, installed) {
  const latest = item && item.latest && item.latest.version;
  return !!(installed && latest && compareVersions(latest, installed.version) > 0);
}

/** The text a saved test-run command is stored as. */
export const presetText = ({ command, config, params }) => JSON.stringify({ command, config, params });

/** A stored test-run command read back; texts that are not one give null. */
export function readPreset(text) {
  try {
    const v = JSON.parse(String(text || ''));
    if (!v || typeof v !== 'object' || typeof v.command !== 'string') return null;
    return { command: v.command, config: typeof v.config === 'string' ? v.config : '{}', params: typeof v.params === 'string' ? v.params : '{}' };
  } catch { return null; }
}
