// The entries of a task's conversation as the task page draws them: the
// user's messages, the model's answers (streaming or as the server
// rendered them), tool calls with their arguments, results, memory cards
// and inline approvals, errors and notes. An entry redraws only when it
// changed, so a long conversation stays cheap to stream into.
import { useState } from 'preact/hooks';
import { Component } from 'preact';
import { html } from '../../ui/html.js';
import { ConfirmButton } from '../../ui/components.js';
import * as api from './client.js';
import { SafeHTML } from './widgets.js';

function Approval({ tool, onAnswer }) {
  const a = tool.approval;
  const [busy, setBusy] = useState(false);
  if (!a) return null;
  if (a.decision) return html`<p class="meta">${a.decision === 'rejected' ? 'You refused this call.' : 'You allowed this call.'}</p>`;
  const answer = async (allow) => { setBusy(true); await onAnswer(a.confirmID, allow); setBusy(false); };
  return html`<div class="stack" role="group" aria-label=${`Approve ${tool.name}`}>
    <p class="warning">The model asks to run ${tool.name}. Allow it?</p>
    <div class="row">
      <button type="button" class="primary" disabled=${busy} onClick=${() => answer(true)}>Allow</button>
      <button type="button" disabled=${busy} onClick=${() => answer(false)}>Refuse</button>
    </div>
  </div>`;
}

const TOOL_STATE = { running: 'running', done: 'done', error: 'failed', stopped: 'stopped' };

function ToolCall({ tool, onAnswer }) {
  const waiting = tool.approval && !tool.approval.decision;
  // The cards are shown on their own, not again at the head of the result.
  const result = tool.cards && tool.cards.length ? api.withoutCards(tool.result) : tool.result;
  return html`<li class="card tool-call" aria-label=${`Tool ${tool.name}`}>
    <p><strong>${tool.name}</strong> <span class="meta">${waiting ? 'waiting for your answer' : TOOL_STATE[tool.state] || tool.state}</span></p>
    ${tool.args ? html`<details open=${waiting}><summary>Arguments</summary><pre class="dump" role="region" tabindex="0" aria-label=${`Arguments of ${tool.name}`}><code>${tool.args}</code></pre></details>` : null}
    <${Approval} tool=${tool} onAnswer=${onAnswer} />
    ${tool.cards && tool.cards.length ? html`<ul class="plain" aria-label=${`Memory cards for ${tool.name}`}>${tool.cards.map((c) => html`<li class="memory-card" key=${c.slug} style="border-left:3px solid var(--accent);padding-left:0.75rem">
      <p><strong>Memory: ${c.title}</strong> <span class="meta">${c.slug}</span></p>
      <p style="white-space:pre-wrap">${c.card}</p>
    </li>`)}</ul>` : null}
    ${result ? html`<details><summary>${tool.state === 'error' ? 'Error' : 'Result'}</summary><pre class="dump" role="region" tabindex="0" aria-label=${`Result of ${tool.name}`}><code>${result}</code></pre></details>` : null}
  </li>`;
}

function ItemView({ item, onAnswer, onRewind, running }) {
  if (item.kind === 'tool') return html`<${ToolCall} tool=${item} onAnswer=${onAnswer} />`;
  if (item.kind === 'error') return html`<li class="card" role="alert"><p class="field-error">${item.text}</p></li>`;
  if (item.kind === 'note') return html`<li class="meta">${item.text}</li>`;
  const who = item.kind === 'user' ? 'You' : 'Model';
  return html`<li class="card" aria-label=${`${who}${item.streaming ? ', writing' : ''}`}>
    <p class="meta">${who}${item.streaming ? ' (writing…)' : ''}</p>
    ${item.reasoning ? html`<details><summary>Reasoning</summary><p style="white-space:pre-wrap">${item.reasoning}</p></details>` : null}
    ${item.html && !item.streaming ? html`<${SafeHTML} source=${item.html} className="message" />` : html`<p class="message" style="white-space:pre-wrap">${item.text}</p>`}
    ${item.images ? html`<p class="meta">${item.images} image${item.images === 1 ? '' : 's'} attached</p>` : null}
    ${item.kind === 'user' && item.seq > 0 && onRewind ? html`<div class="row"><${ConfirmButton} disabled=${running}
      confirmText="Drop this message and all after it? Press again" onConfirm=${() => onRewind(item.seq - 1)}>Rewind to before this<//></div>` : null}
  </li>`;
}

/**
 * One entry; the fold keeps an unchanged entry the same object, so an
 * entry whose item and run state are as before keeps its drawing (its
 * handlers are read at the time of a press).
 */
export class Item extends Component {
  shouldComponentUpdate(next) {
    return next.item !== this.props.item || next.running !== this.props.running;
  }

  render() {
    const p = this.props;
    return html`<${ItemView} item=${p.item} running=${p.running}
      onAnswer=${(...a) => this.props.onAnswer(...a)} onRewind=${p.onRewind ? (...a) => this.props.onRewind(...a) : null} />`;
  }
}
