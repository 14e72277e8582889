// The code field for every script or code value: CodeMirror 6, loaded with
// the first code field on a page. `language`: 'javascript', 'json',
// 'python', 'sql', 'yaml', 'markdown' or none.
//   <${CodeField} label="Script" value=${text} language="javascript" onChange=${setText} />
import { useEffect, useRef } from 'preact/hooks';
import { html } from './html.js';

const LANGUAGES = {
  javascript: () => import('@codemirror/lang-javascript').then((m) => m.javascript()),
  json: () => import('@codemirror/lang-json').then((m) => m.json()),
  python: () => import('@codemirror/lang-python').then((m) => m.python()),
  sql: () => import('@codemirror/lang-sql').then((m) => m.sql()),
  yaml: () => import('@codemirror/lang-yaml').then((m) => m.yaml()),
  markdown: () => import('@codemirror/lang-markdown').then((m) => m.markdown()),
};

// Token colours from the theme's own variables, so that code stays readable
// on the dark and the light theme alike (CodeMirror's default style is
// made for a white page).
let themed = null;
function themeHighlight() {
  if (!themed) {
    themed = Promise.all([import('@codemirror/language'), import('@lezer/highlight')]).then(([lang, { tags: t }]) => lang.syntaxHighlighting(lang.HighlightStyle.define([
      { tag: [t.keyword, t.operatorKeyword, t.modifier, t.controlKeyword, t.definitionKeyword], color: 'var(--accent)' },
      { tag: [t.string, t.special(t.string), t.regexp], color: 'var(--ok)' },
      { tag: [t.comment, t.lineComment, t.blockComment], color: 'var(--muted)', fontStyle: 'italic' },
      { tag: [t.number, t.bool, t.null, t.atom], color: 'var(--danger)' },
      { tag: [t.variableName, t.propertyName, t.typeName, t.className, t.function(t.variableName), t.definition(t.variableName)], color: 'var(--fg)' },
      { tag: [t.invalid], color: 'var(--danger)', textDecoration: 'underline' },
    ])));
  }
  return themed;
}

let seq = 0;

export function CodeField({ label, value = '', language, onChange, readOnly = false, minHeight = 160 }) {
  const el = useRef(null);
  const view = useRef(null);
  const id = useRef(`code-${(seq += 1)}`);
  // What the editor reported since the value was last set from outside: a
  // value prop equal to any of them is the echo of the user's own typing,
  // perhaps of an older key than the editor holds now (a render's effect
  // may run after the next key), and must not be written back over newer
  // keys; writing it back answered with that older text again, and the two
  // renders took turns for ever.
  const emitted = useRef(value);
  const echoes = useRef([value]);
  const writing = useRef(false);
  const changed = useRef(onChange);
  changed.current = onChange;
  useEffect(() => {
    let gone = false;
    Promise.all([import('codemirror'), import('@codemirror/state'), import('@codemirror/view'),
      LANGUAGES[language] ? LANGUAGES[language]() : Promise.resolve([]), themeHighlight()]).then(([cm, state, v, lang, colours]) => {
      if (gone || !el.current) return;
      view.current = new cm.EditorView({
        parent: el.current,
        doc: emitted.current,
        extensions: [
          // Long lines wrap: a phone shows the whole line instead of a
          // sideways scroller.
          cm.basicSetup, lang, colours, v.EditorView.lineWrapping, state.EditorState.readOnly.of(readOnly),
          v.EditorView.contentAttributes.of({ 'aria-labelledby': `${id.current}-label` }),
          v.EditorView.updateListener.of((u) => {
            if (!u.docChanged) return;
            emitted.current = u.state.doc.toString();
            // A value set from outside is not reported back as typing.
            if (writing.current) return;
            echoes.current.push(emitted.current);
            if (echoes.current.length > 64) echoes.current.shift();
            if (changed.current) changed.current(emitted.current);
          }),
        ],
      });
    });
    return () => { gone = true; if (view.current) view.current.destroy(); view.current = null; };
  }, [language, readOnly]);
  useEffect(() => {
    const v = view.current;
    if (!v) { emitted.current = value; echoes.current = [value]; return; }
    if (value === emitted.current || echoes.current.includes(value)) return;
    emitted.current = value;
    echoes.current = [value];
    if (v.state.doc.toString() === value) return;
    writing.current = true;
    try {
      v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: value } });
    } finally {
      writing.current = false;
    }
  }, [value]);
  return html`<div class="field code-field">
    <span class="label" id=${`${id.current}-label`}>${label}</span>
    <div class="code-editor" ref=${el} style=${`min-height:${minHeight}px`}></div>
  </div>`;
}
