// The inline Markdown of help texts. Text from the server only ever
// becomes text; nothing here parses markup.
import { html } from './html.js';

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

/** A help text with its inline Markdown as formatting. */
export function Markdown({ source }) {
  return inlineMarkdown(source).map((p) => {
    if (p.type === 'text') return p.text;
    if (p.type === 'link') return html`<a href=${p.href} rel="noopener noreferrer" target="_blank">${p.text}</a>`;
    if (p.type === 'code') return html`<code>${p.text}</code>`;
    if (p.type === 'strong') return html`<strong>${p.text}</strong>`;
    return html`<em>${p.text}</em>`;
  });
}
