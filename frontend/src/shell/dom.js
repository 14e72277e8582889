// Small DOM helpers. Text from the server only ever becomes text nodes or
// attribute values; nothing here parses markup.

/**
 * Creates an element. `attrs` keys: "class", "for", "text" (textContent),
 * "on<event>" (listeners), "dataset" (object), boolean and string
 * attributes; `children` are nodes, strings (text nodes) or falsy (skipped).
 */
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'text') {
      el.textContent = String(value);
    } else if (name === 'dataset') {
      Object.assign(el.dataset, value);
    } else if (name.startsWith('on') && typeof value === 'function') {
      el.addEventListener(name.slice(2).toLowerCase(), value);
    } else if (name === 'value' || name === 'checked' || name === 'selected') {
      el[name] = value;
    } else {
      el.setAttribute(name, value === true ? '' : String(value));
    }
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children.flat(Infinity)) {
    if (c === undefined || c === null || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

/** Replaces every child of `el`. */
export function replace(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

let idCounter = 0;
/** A unique element id with a readable prefix. */
export function uid(prefix) {
  idCounter += 1;
  return `${prefix}-${idCounter}`;
}

/**
 * A labelled form field: label, control, optional hint. Returns
 * { row, input }.
 */
export function field(label, inputAttrs = {}, hint) {
  const id = inputAttrs.id || uid('f');
  const hintId = hint ? `${id}-hint` : undefined;
  const tag = inputAttrs.tag || 'input';
  const attrs = { ...inputAttrs, id, 'aria-describedby': hintId };
  delete attrs.tag;
  const input = h(tag, attrs);
  const row = h('div', { class: 'field' }, h('label', { for: id, text: label }), input,
    hint && h('p', { class: 'hint', id: hintId, text: hint }));
  return { row, input };
}

/** A status line inside a form (role=status, polite). */
export function statusLine() {
  const el = h('p', { class: 'form-status', role: 'status', 'aria-live': 'polite' });
  return {
    el,
    ok(text) { el.className = 'form-status ok'; el.textContent = text; },
    fail(text) { el.className = 'form-status fail'; el.textContent = text; },
    clear() { el.className = 'form-status'; el.textContent = ''; },
  };
}

/**
 * The inline Markdown of help texts as pieces: {type: 'text'|'code'|'strong'|'em'|'link', text, href}.
 * Only `code`, **strong**, *em* / _em_ and [text](https://...) are known;
 * a link to anything but http(s) stays text. Unclosed marks are text.
 */
export function inlineMarkdown(source) {
  const text = String(source ?? '');
  const out = [];
  const push = (type, t, href) => {
    if (!t) return;
    const last = out[out.length - 1];
    if (type === 'text' && last && last.type === 'text') last.text += t;
    else out.push(href ? { type, text: t, href } : { type, text: t });
  };
  const pattern = /`([^`]+)`|\*\*([^*]+)\*\*|\[([^\]]+)\]\(([^)\s]+)\)|(?<![\w*])\*([^*\s][^*]*)\*(?![\w*])|(?<!\w)_([^_\s][^_]*)_(?!\w)/g;
  let at = 0;
  for (const m of text.matchAll(pattern)) {
    push('text', text.slice(at, m.index));
    if (m[1] !== undefined) push('code', m[1]);
    else if (m[2] !== undefined) push('strong', m[2]);
    else if (m[3] !== undefined) {
      if (/^https?:\/\//i.test(m[4])) push('link', m[3], m[4]);
      else push('text', m[3]);
    } else push('em', m[5] ?? m[6]);
    at = m.index + m[0].length;
  }
  push('text', text.slice(at));
  return out;
}

/** A help text with its inline Markdown as elements (text nodes only). */
export function markdownNodes(source) {
  return inlineMarkdown(source).map((p) => {
    if (p.type === 'text') return p.text;
    if (p.type === 'link') return h('a', { href: p.href, rel: 'noopener noreferrer', target: '_blank', text: p.text });
    return h(p.type, { text: p.text });
  });
}
