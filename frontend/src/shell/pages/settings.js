// The settings pages, built from GET /api/settings: one tab per category,
// a group per subcategory, one control per setting by its type and GUI
// type. A setting's dependencies on other settings' values hide it or dim
// it while they are not met. Saving sends only the changed entries.

import { h, replace, statusLine, uid, markdownNodes } from '../dom.js';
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

function initialValue(s) {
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
 * Gives a control its error line beside the field: c.showError(text)
 * shows it (empty text hides it) and marks the input invalid.
 */
function withFieldError(c) {
  if (!c.input || c.fixed) return c;
  const error = h('p', { class: 'field-error', id: uid('error'), role: 'alert', hidden: true });
  c.row.append(error);
  const described = c.input.getAttribute('aria-describedby');
  c.input.setAttribute('aria-describedby', [described, error.id].filter(Boolean).join(' '));
  c.showError = (text) => {
    error.hidden = !text;
    error.textContent = text || '';
    c.input.setAttribute('aria-invalid', text ? 'true' : 'false');
  };
  return c;
}

// One control per setting: { row, read() -> value, input }.
function control(s, ctx) {
  return withFieldError(bareControl(s, ctx));
}

function bareControl(s, ctx) {
  const id = uid('setting');
  const hintId = s.description ? `${id}-hint` : undefined;
  // Help texts may carry inline Markdown: shown as formatting, never as marks.
  const hint = s.description && h('p', { class: 'hint', id: hintId }, markdownNodes(s.description));
  const value = initialValue(s);
  const opts = s.options || {};
  const changed = () => ctx.changed(s);
  const common = { id, 'aria-describedby': hintId, onchange: changed, oninput: changed };
  const label = h('label', { for: id, text: labelText(s) });

  if (s.type === 'bool' && s.guiType === 'button') {
    const button = h('button', {
      type: 'button', id, 'aria-describedby': hintId,
      onclick: async () => {
        if (opts.confirmation && !window.confirm(String(opts.confirmation))) return;
        await ctx.saveNow(s, true);
      },
    }, String(opts.label || s.label));
    // A button named like its setting needs no label of its own above it.
    const same = !opts.label || String(opts.label) === String(s.label);
    return { row: h('div', { class: 'field' }, !same && h('span', { class: 'label', text: s.label }), button, hint), read: () => value, input: button, fixed: true };
  }
  if (s.type === 'bool') {
    const input = h('input', { ...common, type: 'checkbox', checked: value === true });
    return { row: h('div', { class: 'field check' }, input, label, hint), read: () => input.checked, input };
  }
  if (s.type === 'int') {
    // Typed as text: a number input would round, accept "1e3" and let the
    // browser refuse the form before the server could say why.
    const input = h('input', { ...common, type: 'text', inputmode: 'numeric', autocomplete: 'off', value: value === null || value === undefined ? '' : String(value) });
    return { row: h('div', { class: 'field' }, label, input, hint), read: () => parseIntText(input.value), input, invalid: 'Enter a whole number, such as 250.' };
  }
  if (s.type === 'string' && s.guiType === 'imageUpload') {
    return imageUpload(s, id, label, hint, ctx);
  }
  if (s.type === 'string' && (s.guiType === 'themeSelector' || Array.isArray(opts.choices))) {
    const select = h('select', common);
    const choices = s.guiType === 'themeSelector'
      ? ctx.themes.map((t) => ({ value: t.themeId, label: t.name || t.themeId }))
      : opts.choices.map((c) => (c && typeof c === 'object' ? { value: String(c.value), label: String(c.label ?? c.value) } : { value: String(c), label: String(c) }));
    if (!choices.some((c) => c.value === value)) choices.unshift({ value: value ?? '', label: value ? String(value) : '(none)' });
    for (const c of choices) select.append(h('option', { value: c.value, text: c.label, selected: c.value === value }));
    return { row: h('div', { class: 'field' }, label, select, hint), read: () => select.value, input: select };
  }
  if (s.type === 'string') {
    const input = h('input', { ...common, type: s.confidential ? 'password' : 'text', value: value ?? '', autocomplete: 'off' });
    return { row: h('div', { class: 'field' }, label, input, hint), read: () => input.value, input };
  }
  if (s.type === 'strings') {
    const input = h('textarea', { ...common, rows: '3', value: Array.isArray(value) ? value.join('\n') : '' });
    return {
      row: h('div', { class: 'field' }, label, input, hint),
      read: () => input.value.split('\n').map((l) => l.trim()).filter((l) => l),
      input,
    };
  }
  if (s.type === 'keyval') {
    const exampleId = `${id}-example`;
    const errorId = `${id}-error`;
    const error = h('p', { class: 'hint field-error', id: errorId, hidden: true });
    const input = h('textarea', {
      ...common,
      rows: '4',
      spellcheck: 'false',
      class: 'json',
      'aria-describedby': [exampleId, errorId, hintId].filter(Boolean).join(' '),
      value: JSON.stringify(value && typeof value === 'object' ? value : {}, null, 2),
    });
    // Checked while typing, so a broken object is seen before saving.
    const check = () => {
      const r = parseJSONObject(input.value);
      error.hidden = !r.error;
      error.textContent = r.error || '';
      input.setAttribute('aria-invalid', r.error ? 'true' : 'false');
      return r;
    };
    input.addEventListener('input', check);
    return {
      row: h('div', { class: 'field' }, label, input,
        h('p', { class: 'hint', id: exampleId }, 'A JSON object, for example ', h('code', { text: jsonExample(s) })), error, hint),
      read: () => { const r = check(); return r.error ? undefined : r.value; },
      input,
    };
  }
  const input = h('input', { id, type: 'text', readonly: true, value: value === undefined ? '' : JSON.stringify(value) });
  return { row: h('div', { class: 'field' }, label, input, hint), read: () => value, input, fixed: true };
}

function imageUpload(s, id, label, hint, ctx) {
  const opts = s.options || {};
  // The page's status line: the control itself is rebuilt after a change.
  const status = ctx.status;
  const preview = h('img', { alt: `${s.label} preview`, class: 'upload-preview', width: '64', height: '64' });
  const refresh = () => { if (opts.previewUrl) preview.src = `${opts.previewUrl}?v=${Date.now()}`; };
  refresh();
  const input = h('input', { id, type: 'file', accept: 'image/*', 'aria-describedby': s.description ? `${id}-hint` : undefined });
  const upload = h('button', {
    type: 'button',
    onclick: async () => {
      const file = input.files && input.files[0];
      if (!file) { status.fail('Choose a file first.'); return; }
      const data = new FormData();
      data.append('file', file, file.name);
      const r = await request('POST', String(opts.uploadUrl), data);
      if (!r.ok) { status.fail(failureText(r)); return; }
      refresh();
      status.ok('Uploaded.');
      await ctx.reload();
    },
  }, 'Upload');
  const remove = opts.removeUrl && h('button', {
    type: 'button',
    onclick: async () => {
      const r = await post(String(opts.removeUrl));
      if (!r.ok) { status.fail(failureText(r)); return; }
      refresh();
      status.ok('Removed.');
      await ctx.reload();
    },
  }, 'Remove');
  return {
    row: h('div', { class: 'field' }, label, preview, input, h('div', { class: 'row' }, upload, remove), hint),
    read: () => initialValue(s),
    input,
    fixed: true,
  };
}

export function settingsView(app, category) {
  const root = h('div', { class: 'page' }, h('h1', { id: 'page-title', tabindex: '-1', text: 'Settings' }));
  const tabs = h('nav', { class: 'tabs', 'aria-label': 'Setting categories' });
  const body = h('div');
  const status = statusLine();
  root.append(tabs, status.el, body);

  let list = [];
  let themes = [];
  const dirty = new Set();
  let controls = new Map();

  const currentValues = () => {
    const values = new Map();
    for (const s of list) {
      const c = controls.get(idOf(s));
      const v = c ? c.read() : initialValue(s);
      // The user's own value wins over the global one of the same key.
      if (!values.has(fullKey(s)) || s.isUserSpecific) values.set(fullKey(s), v);
    }
    return values;
  };

  const applyDependencies = () => {
    const values = currentValues();
    for (const s of list) {
      const c = controls.get(idOf(s));
      if (!c) continue;
      const unmet = (s.dependencies || []).filter((d) => !dependencyMet(d, values));
      const hide = unmet.some((d) => d.effect !== 'dim');
      const dim = !hide && unmet.length > 0;
      c.row.hidden = hide;
      c.row.classList.toggle('dim', dim);
      c.input.disabled = dim;
    }
  };

  const ctx = {
    status,
    get themes() { return themes; },
    changed(s) {
      dirty.add(idOf(s));
      status.clear();
      const c = controls.get(idOf(s));
      if (c && c.showError && c.input.getAttribute('aria-invalid') === 'true') c.showError('');
      applyDependencies();
    },
    reload: () => load(),
    async saveNow(s, value) {
      const r = await post('/api/settings', [{ key: s.key, value, type: s.type, appId: s.appId, scope: s.isUserSpecific ? 'user' : 'global' }]);
      if (!r.ok) { status.fail(failureText(r)); return; }
      status.ok(`${s.label} done.`);
      list = r.data || list;
      render();
    },
  };

  const visible = (s) => {
    if (s.hideFromSettingsUI) return false;
    if (s.advanced && currentValues().get('app.settings.showAdvanced') !== true) return false;
    return true;
  };

  const categories = () => {
    const names = [];
    for (const s of list) if (visible(s) && !names.includes(s.category || 'General')) names.push(s.category || 'General');
    return names;
  };

  const save = async (ev) => {
    ev.preventDefault();
    status.clear();
    const entries = [];
    const sent = [];
    let themeChoice = null;
    for (const s of list) {
      const c = controls.get(idOf(s));
      if (!c || c.fixed || !dirty.has(idOf(s))) continue;
      const value = c.read();
      if (value === undefined) {
        if (c.showError && c.invalid) c.showError(c.invalid);
        status.fail(`${s.label}: not a valid value.`);
        c.input.focus();
        return;
      }
      if (sameValue(value, initialValue(s))) continue;
      entries.push({ key: s.key, value, type: s.type, appId: s.appId, scope: s.isUserSpecific ? 'user' : 'global' });
      sent.push(s);
      if (fullKey(s) === `app.${ACTIVE_THEME_KEY}`) themeChoice = value;
    }
    if (!entries.length) { status.ok('Nothing to save.'); return; }
    const r = await post('/api/settings', entries);
    if (!r.ok) { await refused(entries, sent, failureText(r)); return; }
    list = Array.isArray(r.data) ? r.data : list;
    dirty.clear();
    render();
    if (themeChoice !== null) await applyTheme(themeChoice);
    status.ok(`Saved ${entries.length} setting${entries.length === 1 ? '' : 's'}.`);
  };

  // The server stores entries in order and stops at the first it refuses,
  // naming no field. The stored values say which one that was: the entries
  // before it are saved (no longer unsaved edits), the refused one shows the
  // reason beside its field, and every field keeps what the user typed.
  const refused = async (entries, sent, text) => {
    const fresh = await get('/api/settings');
    const stored = fresh.ok && Array.isArray(fresh.data) ? fresh.data : null;
    let culprit = null;
    entries.forEach((e, i) => {
      if (culprit) return;
      const now = stored && stored.find((x) => idOf(x) === idOf(sent[i]));
      if (now && sameValue(initialValue(now), e.value)) {
        dirty.delete(idOf(sent[i]));
        const at = list.indexOf(sent[i]);
        if (at >= 0) list[at] = now;
      } else {
        culprit = sent[i];
      }
    });
    const c = culprit && controls.get(idOf(culprit));
    if (c && c.showError && text !== UNREACHABLE) {
      c.showError(text);
      c.input.focus();
      status.fail(`${culprit.label} was not saved: ${text}`);
    } else {
      status.fail(failureText({ data: text }));
    }
  };

  const render = () => {
    const cats = categories();
    const current = cats.find((c) => c.toLowerCase() === (category || '').toLowerCase()) || cats[0];
    replace(tabs, cats.map((c) => h('a', {
      href: `/views/settings/${encodeURIComponent(c.toLowerCase())}`,
      'data-route': '',
      'aria-current': c === current ? 'page' : undefined,
      text: c,
    })));
    controls = new Map();
    const groups = new Map();
    for (const s of list) {
      if ((s.category || 'General') !== current || !visible(s)) continue;
      const sub = s.subcategory || '';
      if (!groups.has(sub)) groups.set(sub, []);
      groups.get(sub).push(s);
    }
    const form = h('form', { class: 'stack settings-form', 'aria-label': `${current || ''} settings`, onsubmit: save });
    // The user's own settings first; those of the whole instance apart,
    // since changing them changes every account.
    const scopes = [
      ['user', 'Your settings', 'Only your account uses these.'],
      ['global', 'For everyone on this instance', 'These apply to every account on this server.'],
    ];
    for (const [scope, title, note] of scopes) {
      const mine = [...groups].map(([sub, items]) => [sub, items.filter((s) => (s.isUserSpecific ? 'user' : 'global') === scope)])
        .filter(([, items]) => items.length);
      if (!mine.length) continue;
      const headingId = uid('scope');
      const section = h('section', { class: `settings-scope ${scope}`, 'aria-labelledby': headingId },
        h('h2', { id: headingId, text: title }), h('p', { class: 'hint', text: note }));
      // Two settings of one label in a section (the core's and an app's)
      // name their app, so neither reads as a copy of the other.
      const counts = new Map();
      for (const [, items] of mine) for (const s of items) counts.set(s.label, (counts.get(s.label) || 0) + 1);
      const shown = (s) => (counts.get(s.label) > 1 && s.appId && s.appId !== 'app' ? { ...s, label: `${s.label} (${appName(s.appId)})` } : s);
      for (const [sub, items] of mine) {
        const fs = h('fieldset', {}, h('legend', { text: sub || current }));
        items.sort((a, b) => (a.order || 0) - (b.order || 0));
        for (const s of items) {
          const c = control(shown(s), ctx);
          controls.set(idOf(s), c);
          fs.append(c.row);
        }
        section.append(fs);
      }
      form.append(section);
    }
    form.append(h('button', { type: 'submit', class: 'primary' }, 'Save settings'));
    replace(body, groups.size ? form : h('p', { text: 'No settings here.' }));
    applyDependencies();
  };

  const load = async (keepEdits = false) => {
    const [r, t] = await Promise.all([get('/api/settings'), get('/api/themes')]);
    if (keepEdits && dirty.size) return;
    if (!r.ok) { status.fail(failureText(r)); return; }
    list = Array.isArray(r.data) ? r.data : [];
    themes = t.ok && Array.isArray(t.data) ? t.data : [];
    dirty.clear();
    render();
  };
  load();
  // Another browser of this user saved: show the stored values unless this
  // page holds unsaved edits.
  app.whileShown(app.onPush('setting-changed', () => { if (!dirty.size) load(true); }));
  return root;
}
