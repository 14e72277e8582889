// The settings pages, built from GET /api/settings: one tab per category,
// a group per subcategory, one control per setting by its type and GUI
// type. A setting's dependencies on other settings' values hide it or dim
// it while they are not met. Saving sends only the changed entries.

import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { StatusLine, useStatus } from '../../ui/fields.js';
import { useLoad, LoadState } from '../../ui/load.js';
import { Markdown } from '../../ui/markdown.js';
import { get, post, request, failureText, UNREACHABLE } from '../api.js';
import { applyTheme } from '../theme.js';

export const ACTIVE_THEME_KEY = 'appearance.theme.active';

// Listings name a setting by its full key (app ID first); a change push by
// app ID and the key without it.
// A readable name of an app from its ID: "brimel_telegram_bot" -> "Telegram bot".
const appName = (id) => {
  const words = String(id).replace(/^brimel_/, '').replace(/_/g, ' ');
  return words.charAt(0).toUpperCase() + words.slice(1);
};
export const fullKey = (s) => (s.key.startsWith(`${s.appId}.`) ? s.key : `${s.appId}.${s.key}`);
const idOf = (s) => `${s.appId}|${s.key}|${s.isUserSpecific ? 'u' : 'g'}`;

function sameValue(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

/**
 * Whether `rule` holds against `values` (full key to current value):
 * the other setting's value equals `value`, or is one of `values`.
 */
export function dependencyMet(rule, values) {
  if (!values.has(rule.key)) return true;
  const current = values.get(rule.key);
  if (Array.isArray(rule.values) && rule.values.length) return rule.values.some((v) => sameValue(v, current));
  return sameValue(rule.value, current);
}

export function initialValue(s) {
  return s.value === null || s.value === undefined ? s.defaultValue : s.value;
}

/**
 * A setting's label with its unit once: labels that already name the unit
 * ("Max Size (KB)") get no second one.
 */
export function labelText(s) {
  const label = String(s.label || s.key);
  const unit = s.options && typeof s.options.unit === 'string' ? s.options.unit.trim() : '';
  if (!unit) return label;
  const escaped = unit.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  if (new RegExp(`(^|[\\s(])${escaped}\\)?$`, 'i').test(label.trim())) return label;
  return `${label} (${unit})`;
}

/** The example shown under a JSON object setting. */
export function jsonExample(s) {
  const opts = s.options || {};
  if (opts.example !== undefined) return typeof opts.example === 'string' ? opts.example : JSON.stringify(opts.example);
  const key = typeof opts.keyPlaceholder === 'string' ? opts.keyPlaceholder : (typeof opts.keyLabel === 'string' ? opts.keyLabel : 'name');
  const value = typeof opts.valuePlaceholder === 'string' ? opts.valuePlaceholder : (typeof opts.valueLabel === 'string' ? opts.valueLabel : 'value');
  return JSON.stringify({ [key]: value });
}

/**
 * The text of a JSON object setting as its value, or an error sentence:
 * { value } or { error }.
 */
export function parseJSONObject(text) {
  let value;
  try {
    value = JSON.parse(text.trim() === '' ? '{}' : text);
  } catch (e) {
    return { error: `Not valid JSON: ${e.message}` };
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return { error: 'Must be a JSON object: { "name": value, ... }.' };
  return { value };
}

/** A whole number typed as text: the number, null for an empty field, undefined for anything else. */
export function parseIntText(text) {
  const t = String(text ?? '').trim();
  if (t === '') return null;
  if (!/^[+-]?\d{1,15}$/.test(t)) return undefined;
  return Number(t);
}

/**
 * How a setting is edited: 'button' (an action), 'check', 'int', 'image',
 * 'select', 'text', 'lines' (a list, one a line), 'json' (an object) or
 * 'fixed' (shown, not edited).
 */
export function controlKind(s) {
  const opts = s.options || {};
  if (s.type === 'bool') return s.guiType === 'button' ? 'button' : 'check';
  if (s.type === 'int') return 'int';
  if (s.type === 'string' && s.guiType === 'imageUpload') return 'image';
  if (s.type === 'string' && (s.guiType === 'themeSelector' || Array.isArray(opts.choices))) return 'select';
  if (s.type === 'string') return 'text';
  if (s.type === 'strings') return 'lines';
  if (s.type === 'keyval') return 'json';
  return 'fixed';
}

/** What a setting's control shows for `value`: text for text fields, true or false for a check box. */
export function rawOf(s, value = initialValue(s)) {
  switch (controlKind(s)) {
    case 'check': return value === true;
    case 'int': return value === null || value === undefined ? '' : String(value);
    case 'lines': return Array.isArray(value) ? value.join('\n') : '';
    case 'json': return JSON.stringify(value && typeof value === 'object' ? value : {}, null, 2);
    case 'fixed': return value === undefined ? '' : JSON.stringify(value);
    default: return value ?? '';
  }
}

/** The value a control's `raw` content stands for; undefined when it is not a valid one. */
export function readRaw(s, raw) {
  switch (controlKind(s)) {
    case 'check': return raw === true;
    case 'int': return parseIntText(raw);
    case 'lines': return String(raw).split('\n').map((l) => l.trim()).filter((l) => l);
    case 'json': { const r = parseJSONObject(String(raw)); return r.error ? undefined : r.value; }
    case 'text': case 'select': return raw;
    default: return initialValue(s);
  }
}

const EDITED = new Set(['check', 'int', 'select', 'text', 'lines', 'json']);
const domId = (s) => `setting-${idOf(s).replace(/[^A-Za-z0-9_-]/g, '-')}`;

function choicesOf(s, themes, value) {
  const choices = s.guiType === 'themeSelector'
    ? themes.map((t) => ({ value: t.themeId, label: t.name || t.themeId }))
    : s.options.choices.map((c) => (c && typeof c === 'object' ? { value: String(c.value), label: String(c.label ?? c.value) } : { value: String(c), label: String(c) }));
  if (!choices.some((c) => c.value === value)) choices.unshift({ value: value ?? '', label: value ? String(value) : '(none)' });
  return choices;
}

/** One setting's row: its label, control, help text and the reason a save refused it. */
function SettingRow({ s, raw, error, hidden, dim, themes, stamp, onEdit, onAction, onUpload }) {
  const id = domId(s);
  const kind = controlKind(s);
  const opts = s.options || {};
  const hintId = s.description ? `${id}-hint` : undefined;
  const errorId = `${id}-error`;
  // Help texts may carry inline Markdown: shown as formatting, never as marks.
  const hint = s.description ? html`<p class="hint" id=${hintId}><${Markdown} source=${s.description} /></p>` : null;
  const label = html`<label for=${id}>${labelText(s)}</label>`;
  const fieldError = EDITED.has(kind)
    ? html`<p class="field-error" id=${errorId} role="alert" hidden=${!error}>${error || ''}</p>` : null;
  const rowClass = (base) => (dim ? `${base} dim` : base);

  if (kind === 'button') {
    const press = () => {
      if (opts.confirmation && !window.confirm(String(opts.confirmation))) return;
      onAction(s);
    };
    // A button named like its setting needs no label of its own above it.
    const same = !opts.label || String(opts.label) === String(s.label);
    return html`<div class=${rowClass('field')} hidden=${hidden}>
      ${same ? null : html`<span class="label">${s.label}</span>`}
      <button type="button" id=${id} aria-describedby=${hintId} disabled=${dim} onClick=${press}>${String(opts.label || s.label)}</button>
      ${hint}
    </div>`;
  }
  if (kind === 'image') {
    return html`<div class=${rowClass('field')} hidden=${hidden}>
      ${label}
      <img alt=${`${s.label} preview`} class="upload-preview" width="64" height="64" src=${opts.previewUrl ? `${opts.previewUrl}?v=${stamp}` : undefined} />
      <input id=${id} type="file" accept="image/*" aria-describedby=${hintId} disabled=${dim} />
      <div class="row">
        <button type="button" onClick=${() => onUpload(s, 'upload', document.getElementById(id))}>Upload</button>
        ${opts.removeUrl ? html`<button type="button" onClick=${() => onUpload(s, 'remove')}>Remove</button>` : null}
      </div>
      ${hint}
    </div>`;
  }
  if (kind === 'fixed') {
    return html`<div class=${rowClass('field')} hidden=${hidden}>${label}<input id=${id} type="text" readonly value=${raw} disabled=${dim} />${hint}</div>`;
  }
  const described = [hintId, errorId].filter(Boolean).join(' ');
  const common = { id, disabled: dim, 'aria-invalid': error ? 'true' : 'false' };
  if (kind === 'check') {
    return html`<div class=${rowClass('field check')} hidden=${hidden}>
      <input ...${common} type="checkbox" aria-describedby=${described} checked=${raw === true} onChange=${(e) => onEdit(s, e.currentTarget.checked)} />
      ${label}${hint}${fieldError}
    </div>`;
  }
  const edit = (e) => onEdit(s, e.currentTarget.value);
  let control;
  let example = null;
  let parseError = null;
  if (kind === 'select') {
    control = html`<select ...${common} aria-describedby=${described} value=${raw} onChange=${edit}>
      ${choicesOf(s, themes, raw).map((c) => html`<option value=${c.value}>${c.label}</option>`)}
    </select>`;
  } else if (kind === 'lines') {
    control = html`<textarea ...${common} aria-describedby=${described} rows="3" value=${raw} onInput=${edit} />`;
  } else if (kind === 'json') {
    // Checked while typing, so a broken object is seen before saving.
    const parsed = parseJSONObject(String(raw));
    const exampleId = `${id}-example`;
    const parseId = `${id}-parse`;
    control = html`<textarea ...${common} aria-invalid=${error || parsed.error ? 'true' : 'false'} rows="4" spellcheck="false" class="json"
      aria-describedby=${[exampleId, parseId, hintId, errorId].filter(Boolean).join(' ')} value=${raw} onInput=${edit} />`;
    example = html`<p class="hint" id=${exampleId}>A JSON object, for example <code>${jsonExample(s)}</code></p>`;
    parseError = html`<p class="hint field-error" id=${parseId} hidden=${!parsed.error}>${parsed.error || ''}</p>`;
  } else {
    // Whole numbers are typed as text too: a number input would round,
    // accept "1e3" and let the browser refuse the form before the server
    // could say why.
    control = html`<input ...${common} aria-describedby=${described} autocomplete="off" value=${raw} onInput=${edit}
      type=${kind === 'text' && s.confidential ? 'password' : 'text'} inputmode=${kind === 'int' ? 'numeric' : undefined} />`;
  }
  return html`<div class=${rowClass('field')} hidden=${hidden}>${label}${control}${example}${parseError}${hint}${fieldError}</div>`;
}

// The user's own settings first; those of the whole instance apart, since
// changing them changes every account.
const SCOPES = [
  ['user', 'Your settings', 'Only your account uses these.'],
  ['global', 'For everyone on this instance', 'These apply to every account on this server.'],
];

export function SettingsPage({ app, category }) {
  const [status, say] = useStatus();
  // Unsaved edits: what each edited control holds, by setting.
  const [edits, setEdits] = useState(() => new Map());
  const [errors, setErrors] = useState(() => new Map());
  const [stamp, setStamp] = useState(() => Date.now());
  const editsNow = useRef(edits);
  editsNow.current = edits;

  const loaded = useLoad(async (keepEdits = false) => {
    const [r, t] = await Promise.all([get('/api/settings'), get('/api/themes')]);
    if (keepEdits && editsNow.current.size) return undefined;
    if (!r.ok) return r;
    setEdits(new Map());
    setErrors(new Map());
    return { ok: true, data: { list: Array.isArray(r.data) ? r.data : [], themes: t.ok && Array.isArray(t.data) ? t.data : [] } };
  });
  // Another browser of this user saved: show the stored values unless this
  // page holds unsaved edits.
  useEffect(() => app.onPush('setting-changed', () => { if (!editsNow.current.size) loaded.reload(true); }), []);

  const list = loaded.data ? loaded.data.list : [];
  const themes = loaded.data ? loaded.data.themes : [];
  const setList = (next) => loaded.setData({ list: next, themes });

  const rawNow = (s) => (edits.has(idOf(s)) ? edits.get(idOf(s)) : rawOf(s));
  const valuesWith = (pick) => {
    const values = new Map();
    for (const s of list) {
      const v = pick(s);
      // The user's own value wins over the global one of the same key.
      if (!values.has(fullKey(s)) || s.isUserSpecific) values.set(fullKey(s), v);
    }
    return values;
  };
  const current = valuesWith((s) => (edits.has(idOf(s)) ? readRaw(s, edits.get(idOf(s))) : initialValue(s)));
  const stored = valuesWith(initialValue);
  const visible = (s) => !s.hideFromSettingsUI && (!s.advanced || stored.get('app.settings.showAdvanced') === true);

  const cats = [];
  for (const s of list) if (visible(s) && !cats.includes(s.category || 'General')) cats.push(s.category || 'General');
  const shownCat = cats.find((c) => c.toLowerCase() === (category || '').toLowerCase()) || cats[0];

  const onEdit = (s, raw) => {
    setEdits((old) => new Map(old).set(idOf(s), raw));
    if (errors.has(idOf(s))) setErrors((old) => { const m = new Map(old); m.delete(idOf(s)); return m; });
    say.clear();
  };

  const onAction = async (s) => {
    const r = await post('/api/settings', [{ key: s.key, value: true, type: s.type, appId: s.appId, scope: s.isUserSpecific ? 'user' : 'global' }]);
    if (!r.ok) { say.fail(failureText(r)); return; }
    say.ok(`${s.label} done.`);
    setList(r.data || list);
  };

  const onUpload = async (s, what, input) => {
    const opts = s.options || {};
    let r;
    if (what === 'upload') {
      const file = input && input.files && input.files[0];
      if (!file) { say.fail('Choose a file first.'); return; }
      const data = new FormData();
      data.append('file', file, file.name);
      r = await request('POST', String(opts.uploadUrl), data);
    } else {
      r = await post(String(opts.removeUrl));
    }
    if (!r.ok) { say.fail(failureText(r)); return; }
    setStamp(Date.now());
    say.ok(what === 'upload' ? 'Uploaded.' : 'Removed.');
    await loaded.reload();
  };

  const focus = (s) => { const el = document.getElementById(domId(s)); if (el) el.focus(); };

  // The server stores entries in order and stops at the first it refuses,
  // naming no field. The stored values say which one that was: the entries
  // before it are saved (no longer unsaved edits), the refused one shows the
  // reason beside its field, and every field keeps what the user typed.
  const refused = async (entries, sent, text) => {
    const fresh = await get('/api/settings');
    const storedNow = fresh.ok && Array.isArray(fresh.data) ? fresh.data : null;
    let culprit = null;
    const nextList = list.slice();
    const nextEdits = new Map(editsNow.current);
    entries.forEach((e, i) => {
      if (culprit) return;
      const now = storedNow && storedNow.find((x) => idOf(x) === idOf(sent[i]));
      if (now && sameValue(initialValue(now), e.value)) {
        nextEdits.delete(idOf(sent[i]));
        const at = nextList.indexOf(sent[i]);
        if (at >= 0) nextList[at] = now;
      } else {
        culprit = sent[i];
      }
    });
    setEdits(nextEdits);
    setList(nextList);
    if (culprit && EDITED.has(controlKind(culprit)) && text !== UNREACHABLE) {
      setErrors(new Map([[idOf(culprit), text]]));
      focus(culprit);
      say.fail(`${culprit.label} was not saved: ${text}`);
    } else {
      say.fail(failureText({ data: text }));
    }
  };

  const save = async (ev) => {
    ev.preventDefault();
    say.clear();
    const entries = [];
    const sent = [];
    let themeChoice = null;
    for (const s of list) {
      if ((s.category || 'General') !== shownCat || !visible(s)) continue;
      if (!EDITED.has(controlKind(s)) || !edits.has(idOf(s))) continue;
      const value = readRaw(s, edits.get(idOf(s)));
      if (value === undefined) {
        if (controlKind(s) === 'int') setErrors(new Map([[idOf(s), 'Enter a whole number, such as 250.']]));
        say.fail(`${s.label}: not a valid value.`);
        focus(s);
        return;
      }
      if (sameValue(value, initialValue(s))) continue;
      entries.push({ key: s.key, value, type: s.type, appId: s.appId, scope: s.isUserSpecific ? 'user' : 'global' });
      sent.push(s);
      if (fullKey(s) === `app.${ACTIVE_THEME_KEY}`) themeChoice = value;
    }
    if (!entries.length) { say.ok('Nothing to save.'); return; }
    const r = await post('/api/settings', entries);
    if (!r.ok) { await refused(entries, sent, failureText(r)); return; }
    setList(Array.isArray(r.data) ? r.data : list);
    setEdits(new Map());
    setErrors(new Map());
    if (themeChoice !== null) await applyTheme(themeChoice);
    say.ok(`Saved ${entries.length} setting${entries.length === 1 ? '' : 's'}.`);
  };

  const groups = new Map();
  for (const s of list) {
    if ((s.category || 'General') !== shownCat || !visible(s)) continue;
    const sub = s.subcategory || '';
    if (!groups.has(sub)) groups.set(sub, []);
    groups.get(sub).push(s);
  }

  const row = (s, shownAs) => {
    // A setting waits for others' values: hidden, or dimmed, until they are met.
    const unmet = (s.dependencies || []).filter((d) => !dependencyMet(d, current));
    const hidden = unmet.some((d) => d.effect !== 'dim');
    return html`<${SettingRow} key=${idOf(s)} s=${shownAs} raw=${rawNow(s)} error=${errors.get(idOf(s))}
      hidden=${hidden} dim=${!hidden && unmet.length > 0} themes=${themes} stamp=${stamp}
      onEdit=${(x, raw) => onEdit(s, raw)} onAction=${onAction} onUpload=${onUpload} />`;
  };

  const scopeSection = ([scope, title, note]) => {
    const mine = [...groups].map(([sub, items]) => [sub, items.filter((s) => (s.isUserSpecific ? 'user' : 'global') === scope)])
      .filter(([, items]) => items.length);
    if (!mine.length) return null;
    // Two settings of one label in a section (the core's and an app's)
    // name their app, so neither reads as a copy of the other.
    const counts = new Map();
    for (const [, items] of mine) for (const s of items) counts.set(s.label, (counts.get(s.label) || 0) + 1);
    const shownAs = (s) => (counts.get(s.label) > 1 && s.appId && s.appId !== 'app' ? { ...s, label: `${s.label} (${appName(s.appId)})` } : s);
    const headingId = `scope-${scope}`;
    return html`<section class=${`settings-scope ${scope}`} aria-labelledby=${headingId} key=${scope}>
      <h2 id=${headingId}>${title}</h2><p class="hint">${note}</p>
      ${mine.map(([sub, items]) => html`<fieldset key=${sub}><legend>${sub || shownCat}</legend>
        ${items.slice().sort((a, b) => (a.order || 0) - (b.order || 0)).map((s) => row(s, shownAs(s)))}
      </fieldset>`)}
    </section>`;
  };

  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Settings</h1>
    <nav class="tabs" aria-label="Setting categories">
      ${cats.map((c) => html`<a href=${`/views/settings/${encodeURIComponent(c.toLowerCase())}`} data-route=""
        aria-current=${c === shownCat ? 'page' : undefined}>${c}</a>`)}
    </nav>
    <${StatusLine} status=${status} />
    <${LoadState} state=${loaded} />
    <div>${loaded.data ? (groups.size ? html`<form class="stack settings-form" aria-label=${`${shownCat || ''} settings`} onSubmit=${save}>
      ${SCOPES.map(scopeSection)}
      <button type="submit" class="primary">Save settings</button>
    </form>` : html`<p>No settings here.</p>`) : null}</div>
  </div>`;
}
