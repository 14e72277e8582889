// The administrators' command line (/views/admin/cli): a terminal window
// over POST /api/cli/cmd. A typed line goes to the server and its answer is
// printed below it; "clear" empties the screen here; the arrow keys walk
// through the lines typed before. The screen and the history stay while
// the tab lives (sessionStorage, per user), so leaving the page loses
// nothing. An answer line "#!dialog:{...}" opens the dialog it describes
// (the SQL query editor), whose text goes back as a new command line.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { Dialog } from '../../ui/components.js';
import { post, failureText } from '../api.js';

const DIALOG = '#!dialog:';
const MAX_LINES = 2000;
const MAX_HISTORY = 200;

/** The dialogs an answer asks for, and its text without their marker lines: { text, dialogs }. */
export function splitAnswer(text) {
  const dialogs = [];
  const kept = [];
  for (const line of String(text ?? '').split('\n')) {
    if (line.startsWith(DIALOG)) {
      try {
        const d = JSON.parse(line.slice(DIALOG.length));
        if (d && typeof d === 'object' && typeof d.submitCmd === 'string' && d.submitCmd) { dialogs.push(d); continue; }
      } catch { /* not a dialog: printed as it came */ }
    }
    kept.push(line);
  }
  return { text: kept.join('\n'), dialogs };
}

/**
 * The command line a dialog's text is sent back as: its command, a blank
 * and the text in double quotes. Backslashes and double quotes are escaped
 * so the server's argument splitting gives back exactly the typed text.
 */
export function dialogLine(submitCmd, text) {
  return `${submitCmd} "${String(text).replace(/[\\"]/g, (c) => `\\${c}`)}"`;
}

/**
 * The typed lines, newest last, with a cursor for the arrow keys: up()
 * gives the line before, down() the one after and finally the draft the
 * user had typed before walking back.
 */
export class History {
  constructor(lines = []) { this.lines = lines.slice(-MAX_HISTORY); this.at = this.lines.length; this.draft = ''; }

  push(line) {
    if (line && this.lines[this.lines.length - 1] !== line) this.lines.push(line);
    if (this.lines.length > MAX_HISTORY) this.lines.splice(0, this.lines.length - MAX_HISTORY);
    this.at = this.lines.length;
    this.draft = '';
  }

  up(current) {
    if (this.at === this.lines.length) this.draft = current;
    if (this.at > 0) this.at -= 1;
    return this.lines.length ? this.lines[this.at] : current;
  }

  down(current) {
    if (this.at >= this.lines.length) return current;
    this.at += 1;
    return this.at === this.lines.length ? this.draft : this.lines[this.at];
  }
}

const storeKey = (user) => `terminal.cli.${user && user.id}`;
function restore(user) {
  try {
    const s = JSON.parse(sessionStorage.getItem(storeKey(user)) || 'null');
    if (s && Array.isArray(s.screen) && Array.isArray(s.history)) return s;
  } catch { /* nothing kept */ }
  return { screen: [], history: [] };
}

export function WebCliPage({ user }) {
  const kept = useRef(null);
  if (kept.current === null) kept.current = restore(user);
  const [screen, setScreen] = useState(kept.current.screen);
  const [line, setLine] = useState('');
  const [busy, setBusy] = useState(false);
  const [dialog, setDialog] = useState(null);
  const [query, setQuery] = useState('');
  const history = useRef(null);
  if (history.current === null) history.current = new History(kept.current.history);
  const out = useRef(null);
  const input = useRef(null);

  useEffect(() => {
    try { sessionStorage.setItem(storeKey(user), JSON.stringify({ screen, history: history.current.lines })); } catch { /* full */ }
    if (out.current) out.current.scrollTop = out.current.scrollHeight;
  }, [screen]);

  const print = (entries) => setScreen((old) => [...old, ...entries].slice(-MAX_LINES));

  const run = async (text) => {
    const cmd = text.trim();
    history.current.push(cmd);
    if (cmd === 'clear') { setScreen([]); return; }
    setBusy(true);
    const r = await post('/api/cli/cmd', { input: cmd });
    setBusy(false);
    if (!r.ok) { print([{ kind: 'in', text: cmd }, { kind: 'fail', text: failureText(r) }]); return; }
    const answer = splitAnswer(Array.isArray(r.data) ? r.data.join('\n') : String(r.data ?? ''));
    print([{ kind: 'in', text: cmd }, ...(answer.text.trim() ? [{ kind: 'out', text: answer.text.replace(/\n+$/, '') }] : [])]);
    if (answer.dialogs.length) { setQuery(''); setDialog(answer.dialogs[0]); }
  };

  const onKey = (ev) => {
    if (ev.key === 'ArrowUp') { ev.preventDefault(); setLine(history.current.up(line)); } else if (ev.key === 'ArrowDown') { ev.preventDefault(); setLine(history.current.down(line)); }
  };
  const submit = (ev) => {
    ev.preventDefault();
    if (busy) return;
    const text = line;
    setLine('');
    run(text);
  };
  const closeDialog = () => { setDialog(null); if (input.current) input.current.focus(); };
  const sendDialog = (ev) => {
    ev.preventDefault();
    const d = dialog;
    closeDialog();
    run(dialogLine(d.submitCmd, query));
  };

  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Command line</h1>
    <p class="meta">Type "help" for the commands. The arrow keys bring back earlier lines; "clear" empties the screen.</p>
    <div class="terminal" ref=${out} role="log" aria-label="Command output" aria-live="polite" tabindex="0">
      ${screen.length ? screen.map((e) => html`<pre class=${`term-${e.kind}`}>${e.kind === 'in' ? `> ${e.text}` : e.text}</pre>`)
        : html`<p class="meta">Nothing yet.</p>`}
    </div>
    <form class="row term-line" onSubmit=${submit}>
      <label for="cli-line">Command</label>
      <input id="cli-line" ref=${input} type="text" autocomplete="off" spellcheck="false" autocapitalize="off"
        value=${line} onInput=${(e) => setLine(e.currentTarget.value)} onKeyDown=${onKey} />
      <button type="submit" class="primary" disabled=${busy}>${busy ? 'Running…' : 'Run'}</button>
    </form>
    ${dialog ? html`<${Dialog} title=${dialog.title || 'Command'} onClose=${closeDialog}>
      <form class="stack" onSubmit=${sendDialog}>
        <div class="field">
          <label for="cli-dialog-text">${dialog.type === 'sql' ? 'SQL query' : 'Text'}</label>
          <textarea id="cli-dialog-text" rows="6" spellcheck="false" value=${query} onInput=${(e) => setQuery(e.currentTarget.value)} />
        </div>
        <button type="submit" class="primary">Run</button>
      </form>
    <//>` : null}
  </div>`;
}
