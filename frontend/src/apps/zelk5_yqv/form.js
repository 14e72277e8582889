// The trigger form (new or changed, started from a preset or from scratch)
// and the preset form: every check beside its field, the server's refusal
// beside the field it names, and what the user typed kept on a failure.
import { useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { useUid } from '../../ui/fields.js';
import * as api from './client.js';

function FieldError({ id, text }) {
  return text ? html`<p class="field-error" id=${id}>${text}</p>` : null;
}

/** A labelled text input whose error and hint are read with it. */
function Text({ name, label, values, errors, set, hint, inputmode, placeholder }) {
  const id = `${useUid('yqv')}-${name}`;
  const described = [hint ? `${id}-hint` : null, errors[name] ? `${id}-error` : null].filter(Boolean).join(' ') || undefined;
  return html`<div class="field">
    <label for=${id}>${label}</label>
    <input id=${id} name=${name} type="text" autocomplete="off" inputmode=${inputmode} placeholder=${placeholder}
      value=${values[name]} aria-invalid=${errors[name] ? 'true' : 'false'} aria-describedby=${described}
      onInput=${(e) => set(name, e.currentTarget.value)} />
    ${hint ? html`<p class="hint" id=${`${id}-hint`}>${hint}</p>` : null}
    <${FieldError} id=${`${id}-error`} text=${errors[name]} />
  </div>`;
}

function Select({ name, label, values, errors, set, options, hint }) {
  const id = `${useUid('yqv')}-${name}`;
  const described = [hint ? `${id}-hint` : null, errors[name] ? `${id}-error` : null].filter(Boolean).join(' ') || undefined;
  return html`<div class="field">
    <label for=${id}>${label}</label>
    <select id=${id} name=${name} aria-invalid=${errors[name] ? 'true' : 'false'} aria-describedby=${described}
      value=${values[name]} onChange=${(e) => set(name, e.currentTarget.value)}>
      ${options.map(([v, text]) => html`<option value=${v} selected=${String(values[name]) === String(v)}>${text}</option>`)}
    </select>
    ${hint ? html`<p class="hint" id=${`${id}-hint`}>${hint}</p>` : null}
    <${FieldError} id=${`${id}-error`} text=${errors[name]} />
  </div>`;
}

function Check({ name, label, values, set, hint }) {
  const id = `${useUid('yqv')}-${name}`;
  return html`<div class="field check">
    <input id=${id} type="checkbox" checked=${!!values[name]} aria-describedby=${hint ? `${id}-hint` : undefined}
      onChange=${(e) => set(name, e.currentTarget.checked)} />
    <label for=${id}>${label}</label>
    ${hint ? html`<p class="hint" id=${`${id}-hint`}>${hint}</p>` : null}
  </div>`;
}

const cap = (d) => d.charAt(0).toUpperCase() + d.slice(1);
const DAY_OPTIONS = api.DAYS.map((d) => [d, cap(d)]);

/** The schedule's fields, by the kind of range. */
function Schedule({ values, errors, set }) {
  const p = { values, errors, set };
  const type = values.rangeType;
  const id = useUid('yqv-days');
  return html`<fieldset class="stack">
    <legend>Range window (times in UTC)</legend>
    <${Select} name="rangeType" label="Kind of range" options=${api.RANGE_TYPES} ...${p} />
    ${type === 'weekday' ? html`<div class="grid">
      <${Select} name="startDay" label="Start day" options=${DAY_OPTIONS} ...${p} />
      <${Text} name="startTime" label="Start time" placeholder="HH:MM" ...${p} />
      <${Select} name="endDay" label="End day" options=${DAY_OPTIONS} ...${p} />
      <${Text} name="endTime" label="End time" placeholder="HH:MM" ...${p} />
    </div>` : null}
    ${type === 'multi_weekday' ? html`<div class="stack">
      <fieldset aria-describedby=${errors.selectedDays ? `${id}-error` : undefined}>
        <legend>Days</legend>
        <div class="row">${api.DAYS.map((d) => html`<label class="field check"><input type="checkbox" checked=${values.selectedDays.includes(d)}
          onChange=${(e) => set('selectedDays', e.currentTarget.checked ? [...values.selectedDays, d] : values.selectedDays.filter((x) => x !== d))} /> ${cap(d)}</label>`)}</div>
        <${FieldError} id=${`${id}-error`} text=${errors.selectedDays} />
      </fieldset>
      <div class="grid">
        <${Text} name="startTime" label="Start time" placeholder="HH:MM" ...${p} />
        <${Text} name="endTime" label="End time" placeholder="HH:MM" ...${p} />
      </div>
    </div>` : null}
    ${type === 'monthly' ? html`<div class="grid">
      <${Text} name="dayOfMonth" label="Day of the month" inputmode="numeric" ...${p} />
      <${Text} name="startTime" label="Start time" placeholder="HH:MM" ...${p} />
      <${Text} name="endTime" label="End time" placeholder="HH:MM" ...${p} />
    </div>` : null}
    ${type === 'custom' ? html`<div class="grid">
      <${Text} name="customRangeTop" label="Range top" inputmode="decimal" ...${p} />
      <${Text} name="customRangeBottom" label="Range bottom" inputmode="decimal" ...${p} />
    </div>` : null}
    <div class="grid">
      <${Text} name="tfValue" label="Candle length" inputmode="numeric" hint="With the unit beside it: 15 and minutes is 15m." ...${p} />
      <${Select} name="tfUnit" label="Unit" options=${[['m', 'minutes'], ['h', 'hours'], ['D', 'days'], ['W', 'weeks'], ['M', 'months'], ['Y', 'years']]} ...${p} />
      <${Text} name="maxFlips" label="Direction changes allowed" inputmode="numeric" hint="After a range's first breakout." ...${p} />
    </div>
    <${Check} name="resetStateOnLive" label="Forget breakouts seen while warming up" ...${p} />
  </fieldset>`;
}

/** The scale-out levels: how far towards the target, how much of the entry, market or resting limit. */
function Levels({ rows, errors, onChange }) {
  const id = useUid('yqv-level');
  const put = (i, key, value) => onChange(rows.map((r, k) => (k === i ? { ...r, [key]: value } : r)));
  return html`<fieldset class="stack">
    <legend>Scale-out levels</legend>
    ${rows.length ? html`<ol class="stack">${rows.map((r, i) => html`<li key=${i} aria-label=${`Level ${i + 1}`}>
      <div class="row">
        <div class="field"><label for=${`${id}-${i}-p`}>Progress towards the target (%)</label>
          <input id=${`${id}-${i}-p`} type="text" inputmode="decimal" value=${r.progress} aria-invalid=${errors[i] ? 'true' : 'false'}
            aria-describedby=${errors[i] ? `${id}-${i}-error` : undefined} onInput=${(e) => put(i, 'progress', e.currentTarget.value)} /></div>
        <div class="field"><label for=${`${id}-${i}-a`}>Share of the entry (%)</label>
          <input id=${`${id}-${i}-a`} type="text" inputmode="decimal" value=${r.amount} aria-invalid=${errors[i] ? 'true' : 'false'}
            aria-describedby=${errors[i] ? `${id}-${i}-error` : undefined} onInput=${(e) => put(i, 'amount', e.currentTarget.value)} /></div>
        <div class="field"><label for=${`${id}-${i}-t`}>Order</label>
          <select id=${`${id}-${i}-t`} value=${r.orderType} onChange=${(e) => put(i, 'orderType', e.currentTarget.value)}>
            <option value="market" selected=${r.orderType !== 'limit'}>Market when reached</option>
            <option value="limit" selected=${r.orderType === 'limit'}>Limit resting from the entry</option>
          </select></div>
        <button type="button" onClick=${() => onChange(rows.filter((_, k) => k !== i))}>Remove level ${i + 1}</button>
      </div>
      <${FieldError} id=${`${id}-${i}-error`} text=${errors[i]} />
    </li>`)}</ol>` : html`<p class="meta">No level yet: the position runs to its stop or target.</p>`}
    <div class="row"><button type="button" onClick=${() => onChange([...rows, { progress: '50', amount: '50', orderType: 'market' }])}>Add a level</button></div>
  </fieldset>`;
}

/**
 * The trigger's form. `trigger` is null for a new one; `presets` start a
 * new one; `onSaved(trigger)` follows a stored save.
 */
export function TriggerForm({ trigger, accounts, presets, markets, onSaved, onCancel }) {
  const [values, setValues] = useState(() => api.triggerForm(trigger));
  const [errors, setErrors] = useState({});
  const [general, setGeneral] = useState('');
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const [preset, setPreset] = useState('');
  const listId = useUid('yqv-markets');
  const set = (name, v) => {
    setValues((old) => ({ ...old, [name]: v }));
    if (errors[name]) setErrors((old) => { const e = { ...old }; delete e[name]; return e; });
  };
  const p = { values, errors, set };
  const pick = (name) => {
    setPreset(name);
    const found = presets.find((x) => x.name === name);
    if (found) { setValues((old) => api.applyPreset(old, found)); setErrors({}); }
  };
  const submit = async (ev) => {
    ev.preventDefault();
    const built = api.triggerBody(values);
    if (built.errors) { setErrors(built.errors); setGeneral('Correct the marked fields.'); return; }
    setBusy(true);
    const r = await api.saveTrigger(built.body);
    setBusy(false);
    if (r.ok) { setFailed(false); setGeneral(''); onSaved(r.data); return; }
    const e = api.saveErrors(r);
    setErrors(e.errors);
    setGeneral(e.general || 'Correct the marked fields.');
    setFailed(true);
  };
  const title = trigger ? 'Change trigger' : 'New trigger';
  return html`<form class="stack" aria-label=${title} onSubmit=${submit} noValidate>
    ${!trigger && presets.length ? html`<div class="field">
      <label for=${`${listId}-preset`}>Start from a preset</label>
      <select id=${`${listId}-preset`} value=${preset} onChange=${(e) => pick(e.currentTarget.value)}>
        <option value="">From scratch</option>
        ${presets.map((x) => html`<option value=${x.name}>${x.name} (${api.scheduleText(x)})</option>`)}
      </select>
    </div>` : null}
    <div class="grid">
      <${Select} name="account" label="Account" options=${[['', 'Choose an account'], ...accounts.map((a) => [String(a.id), a.label])]} ...${p} />
      <div class="field">
        <label for=${`${listId}-symbol`}>Market</label>
        <input id=${`${listId}-symbol`} type="text" list=${listId} autocomplete="off" value=${values.symbol}
          aria-invalid=${errors.symbol ? 'true' : 'false'} aria-describedby=${errors.symbol ? `${listId}-symbol-error` : `${listId}-symbol-hint`}
          onInput=${(e) => set('symbol', e.currentTarget.value)} />
        <datalist id=${listId}>${markets.map((m) => html`<option value=${m} />`)}</datalist>
        <p class="hint" id=${`${listId}-symbol-hint`}>The symbol as the account's exchange lists it.</p>
        <${FieldError} id=${`${listId}-symbol-error`} text=${errors.symbol} />
      </div>
      <${Text} name="assetType" label="Asset type" hint="spot, perp, …; leave empty when the exchange lists the symbol once." ...${p} />
    </div>
    <${Schedule} ...${p} />
    <fieldset class="stack">
      <legend>Breakouts and orders</legend>
      <div class="grid">
        <${Select} name="allowedDir" label="Directions" options=${api.DIRECTIONS.map((d) => [d, cap(d)])} ...${p} />
        <${Text} name="riskAmount" label="Risk per trade" inputmode="decimal" hint="In the account's currency." ...${p} />
        <${Text} name="hardStopMultiple" label="Stop distance (range heights)" inputmode="decimal" ...${p} />
        <${Text} name="tpMultiple" label="Target distance (range heights)" inputmode="decimal" ...${p} />
        <${Text} name="reqBreakoutDelta" label="Least breakout depth (range heights)" inputmode="decimal" ...${p} />
        <${Text} name="maxBreakoutDelta" label="Greatest breakout depth (range heights)" inputmode="decimal" hint="0 sets no limit." ...${p} />
      </div>
      <${Check} name="tpFromClose" label="Measure the target from the breakout close" ...${p} />
      <${Check} name="scaleOutEnabled" label="Scale out of positions" ...${p} />
      ${values.scaleOutEnabled ? html`<${Levels} rows=${values.scaleOutLevels} errors=${errors.scaleOutLevels || {}} onChange=${(rows) => set('scaleOutLevels', rows)} />` : null}
    </fieldset>
    ${general ? html`<p class="form-status fail" role="alert">${general}</p>` : null}
    <div class="row">
      <button type="submit" disabled=${busy}>${busy ? 'Saving…' : failed ? 'Try again' : 'Save trigger'}</button>
      <button type="button" onClick=${onCancel}>Cancel</button>
    </div>
  </form>`;
}

/** A preset's form: a name and a schedule. */
export function PresetForm({ preset, onSaved, onCancel }) {
  const [values, setValues] = useState(() => ({ ...api.applyPreset(api.triggerForm(), preset || {}), name: preset ? preset.name : '' }));
  const [errors, setErrors] = useState({});
  const [general, setGeneral] = useState('');
  const [busy, setBusy] = useState(false);
  const set = (name, v) => {
    setValues((old) => ({ ...old, [name]: v }));
    if (errors[name]) setErrors((old) => { const e = { ...old }; delete e[name]; return e; });
  };
  const submit = async (ev) => {
    ev.preventDefault();
    const built = api.presetBody(values, preset ? preset.name : '');
    if (built.errors) { setErrors(built.errors); setGeneral('Correct the marked fields.'); return; }
    setBusy(true);
    const r = await api.savePreset(built.body);
    setBusy(false);
    if (r.ok) { onSaved(r.data); return; }
    const e = api.saveErrors(r);
    setErrors(e.errors);
    setGeneral(e.general || 'Correct the marked fields.');
  };
  const title = preset ? 'Change preset' : 'New preset';
  return html`<form class="stack" aria-label=${title} onSubmit=${submit} noValidate>
    <${Text} name="name" label="Preset name" values=${values} errors=${errors} set=${set} />
    <${Schedule} values=${values} errors=${errors} set=${set} />
    ${general ? html`<p class="form-status fail" role="alert">${general}</p>` : null}
    <div class="row">
      <button type="submit" disabled=${busy}>${busy ? 'Saving…' : 'Save preset'}</button>
      <button type="button" onClick=${onCancel}>Cancel</button>
    </div>
  </form>`;
}

/**
 * One notification choice (trade or scale-out): its switch, the channel it
 * goes through, the title, message and recipient templates with the
 * placeholders they may use. Saved as the two settings together.
 */
export function NotificationForm({ choice, channels, onSave }) {
  const start = () => ({
    on: choice.switch ? choice.switch.value === true : true,
    ...api.notificationForm(choice.setting.value, choice.template),
  });
  const [values, setValues] = useState(start);
  const [errors, setErrors] = useState({});
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState(null);
  const set = (name, v) => setValues((f) => ({ ...f, [name]: v }));
  const usable = channels.filter((c) => !choice.types.length || choice.types.includes(c.type));
  const channel = usable.find((c) => String(c.id) === values.channelId);
  const msgId = `${useUid('yqv')}-message`;
  const submit = async (ev) => {
    ev.preventDefault();
    const built = api.notificationText(values, usable, choice.types);
    if (built.errors) { setErrors(built.errors); setStatus(null); return; }
    setErrors({});
    setBusy(true);
    const entries = [{ key: choice.setting.key, value: built.value, type: 'string' }];
    if (choice.switch) entries.unshift({ key: choice.switch.key, value: !!values.on, type: 'bool' });
    const r = await onSave(entries);
    setBusy(false);
    setStatus(r.ok ? { text: `${choice.label} saved.`, fail: false } : { text: r.error, fail: true });
  };
  const name = choice.label;
  return html`<form class="card stack" aria-label=${name} onSubmit=${submit} noValidate>
    <h2>${name}</h2>
    ${choice.description ? html`<p class="meta">${choice.description}</p>` : null}
    ${choice.switch ? html`<${Check} name="on" label=${choice.switch.label || 'Send it'} values=${values} set=${set} hint=${choice.switch.description} />` : null}
    ${values.on ? html`
      <${Select} name="channelId" label="Channel" values=${values} errors=${errors} set=${set}
        options=${[['', 'No channel (nothing is sent)'], ...usable.map((c) => [String(c.id), `${c.label} (${c.type})`])]}
        hint=${usable.length ? undefined : 'You have no channel of a kind this notification can use; add one on the notifications page.'} />
      <${Text} name="title" label="Title" values=${values} errors=${errors} set=${set} />
      <div class="field">
        <label for=${msgId}>Message</label>
        <textarea id=${msgId} rows="4" aria-invalid=${errors.message ? 'true' : 'false'} aria-describedby=${errors.message ? `${msgId}-error` : `${msgId}-fields`}
          value=${values.message} onInput=${(e) => set('message', e.currentTarget.value)}></textarea>
        <${FieldError} id=${`${msgId}-error`} text=${errors.message} />
      </div>
      ${channel && api.RECIPIENTS[channel.type] ? html`<${Text} name="rcpt" label=${api.RECIPIENTS[channel.type]} values=${values} errors=${errors} set=${set} />` : null}
      <details id=${`${msgId}-fields`}>
        <summary>Fields the title and message can use</summary>
        <dl class="facts">${choice.placeholders.map((p) => html`<dt><code>${p.field}</code></dt><dd>${p.description}</dd>`)}</dl>
      </details>
      <div class="row"><button type="button" onClick=${() => setValues((f) => ({ ...f, ...choice.template }))}>Use the standard text</button></div>` : null}
    ${status ? html`<p class=${`form-status ${status.fail ? 'fail' : 'ok'}`} role=${status.fail ? 'alert' : 'status'}>${status.text}</p>` : null}
    <div class="row"><button type="submit" disabled=${busy}>Save ${name.toLowerCase()}</button></div>
  </form>`;
}
