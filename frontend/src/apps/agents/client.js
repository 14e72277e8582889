// The agents app's routes under /api/agents, and the pure helpers of its
// pages: the task's transcript folded from its event log and the live
// pushes of a run, the new task's body, the search modes, the change list
// grouped by turn.
import { failureText, request } from '../../shell/api.js';
import { appClient } from '../../shell/client.js';

const api = appClient('agents');
const base = '/api/agents';
const seg = (v) => encodeURIComponent(String(v));
const put = (path, body) => request('PUT', `${base}${path}`, body);
const del = (path) => request('DELETE', `${base}${path}`);

/** Pushes of a run that the task pages follow. */
export const PUSH = {
  runStarted: 'agents-run-started',
  runCompleted: 'agents-run-completed',
  status: 'agents-session-status',
  chunk: 'agents-stream-chunk',
  tool: 'agents-tool-event',
  queue: 'agents-queue-updated',
  confirmRequested: 'agents-confirm-requested',
  confirmDecided: 'agents-confirm-decided',
  todos: 'agents-todos-updated',
};

// ---- tasks ----

/** A query string of the given values; empty values are left out. */
export function queryString(values) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(values)) if (v !== undefined && v !== null && String(v) !== '') q.set(k, String(v));
  const s = q.toString();
  return s ? `?${s}` : '';
}

export const listTasks = (filter = {}) => api.get(`/sessions${queryString({ projectID: filter.projectID, workspaceID: filter.workspaceID })}`);
export const createTask = (body) => api.post('/sessions', body);
export const renameTask = (id, title) => put(`/sessions/${seg(id)}`, { title });
export const deleteTask = (id) => del(`/sessions/${seg(id)}`);
export const taskEvents = (id, fromSeq = 0) => api.get(`/sessions/${seg(id)}/events${queryString({ fromSeq: fromSeq > 0 ? fromSeq : '' })}`);
export const sendMessage = (id, body) => api.post(`/sessions/${seg(id)}/messages`, body);
export const interruptTask = (id) => api.post(`/sessions/${seg(id)}/interrupt`, {});
export const setApprovals = (id, never) => api.post(`/sessions/${seg(id)}/approvals`, { mode: never ? 'never' : '' });
export const answerConfirmation = (confirmID, allow) => api.post('/confirm', { confirmID, allow });
export const replaceQueued = (id, qid, text) => put(`/sessions/${seg(id)}/queue/${seg(qid)}`, { text });
export const removeQueued = (id, qid) => del(`/sessions/${seg(id)}/queue/${seg(qid)}`);
export const sendQueuedNow = (id, qid) => api.post(`/sessions/${seg(id)}/queue/${seg(qid)}/send`, {});
export const saveDraft = (id, text) => put(`/sessions/${seg(id)}/draft`, { text });
export const compactTask = (id) => api.post(`/sessions/${seg(id)}/compact`, {});
export const forkTask = (id, fromSeq = 0) => api.post(`/sessions/${seg(id)}/fork`, { fromSeq });
export const rewindTask = (id, fromSeq) => api.post(`/sessions/${seg(id)}/rewind`, { fromSeq });
export const taskUsage = (id) => api.get(`/sessions/${seg(id)}/usage`);
/**
 * The helper tasks a task handed work to, oldest first: each with the
 * words of its state.
 */
export function subagentsOf(tasks, parentID) {
  return (Array.isArray(tasks) ? tasks : [])
    .filter((t) => parentID && t.ParentSessionID === parentID)
    .sort((a, b) => (Number(a.CreatedAt) || 0) - (Number(b.CreatedAt) || 0) || String(a.ID).localeCompare(String(b.ID)))
    .map((t) => ({ ...t, state: statusLabel(t.Status) }));
}

/**
 * The helpers with the statuses their own pushes told since the list was
 * read (`live`: task ID -> status); a status pushed for another task is
 * no helper's.
 */
export function withLiveStatus(helpers, live) {
  return (Array.isArray(helpers) ? helpers : []).map((h) => {
    const now = live && typeof live[h.ID] === 'string' && live[h.ID] ? live[h.ID] : '';
    return now && now !== h.Status ? { ...h, Status: now, state: statusLabel(now) } : h;
  });
}

/** Whether a task's run has ended, so that what it answered last is its answer. */
export const runEnded = (status) => !['running', 'needs-answer', 'waiting'].includes(String(status || ''));

/**
 * What a helper task handed back: the text of its newest assistant
 * message that has one, or '' while there is none.
 */
export function finalAnswer(events) {
  const list = Array.isArray(events) ? events : [];
  for (let i = list.length - 1; i >= 0; i--) {
    const e = list[i];
    if (e && e.type === 'assistant/message' && e.data && typeof e.data.text === 'string' && e.data.text.trim()) return e.data.text;
  }
  return '';
}

export const setTaskSkill = (id, skillID) => put(`/sessions/${seg(id)}/skill`, { skillID });
export const listSkills = () => api.get('/skills');

/**
 * The choices of the task's skill: the skills meant to be taken up by a
 * task first, then the others, each by name; a skill the task still names
 * but that was deleted stays chosen so the page shows what the task holds.
 */
export function skillChoices(skills, currentID = '') {
  const list = Array.isArray(skills) ? skills : [];
  const forTasks = (s) => !(s.UsableAs || []).length || (s.UsableAs || []).includes('skill');
  const byName = (a, b) => String(a.Name || '').localeCompare(String(b.Name || '')) || String(a.ID).localeCompare(String(b.ID));
  const label = (s) => (forTasks(s) ? s.Name || s.ID : `${s.Name || s.ID} (written for other uses)`);
  const out = [...list.filter(forTasks).sort(byName), ...list.filter((s) => !forTasks(s)).sort(byName)]
    .map((s) => ({ value: String(s.ID), label: label(s) }));
  if (currentID && !out.some((o) => o.value === currentID)) out.unshift({ value: currentID, label: 'A skill that was deleted' });
  return out;
}

/** A task's token use as one line; '' before its first model step. */
export function usageText(u) {
  if (!u || !(u.steps > 0)) return '';
  const n = (v) => String(Math.max(0, Math.trunc(Number(v) || 0)));
  const parts = [`${n(u.inputTokens)} in`, `${n(u.outputTokens)} out`];
  if (u.reasoningTokens > 0) parts.push(`${n(u.reasoningTokens)} reasoning`);
  if (u.cacheReadTokens > 0) parts.push(`${n(u.cacheReadTokens)} from cache`);
  return `Tokens: ${parts.join(', ')} over ${n(u.steps)} model step${u.steps === 1 ? '' : 's'}`;
}

/** The context window as the page says it; '' while the limit is unknown. */
export function contextText(ctx) {
  if (!ctx || !(ctx.limit > 0)) return '';
  const pct = Math.min(100, Math.round((100 * (Number(ctx.used) || 0)) / ctx.limit));
  return `Context: ${ctx.used} of ${ctx.limit} tokens (${pct}%)`;
}

/** The address of a task's log as JSON lines (a download, not an envelope). */
export const exportURL = (id) => `${base}/sessions/${seg(id)}/export`;
export const execInfo = (workspaceID) => api.get(`/exec/info${queryString({ workspaceID })}`);

/** What the search looks in; the server takes any other word as "title". */
export const SEARCH_MODES = [
  { value: 'title', label: 'Titles' },
  { value: 'user', label: 'My messages' },
  { value: 'assistant', label: 'Answers' },
  { value: 'content', label: 'All messages' },
];
export const searchTasks = ({ query, mode, projectID }) =>
  api.get(`/search${queryString({ query: String(query || '').trim(), mode: SEARCH_MODES.some((m) => m.value === mode) ? mode : 'title', projectID })}`);

/** The task statuses a list can be narrowed to, in the order shown. */
export const STATUSES = [
  { value: 'idle', label: 'Idle' },
  { value: 'running', label: 'Running' },
  { value: 'needs-answer', label: 'Needs your answer' },
  { value: 'waiting', label: 'Waiting for its trigger' },
  { value: 'done', label: 'Done' },
  { value: 'interrupted', label: 'Stopped' },
  { value: 'error', label: 'Failed' },
];

/** A task status as the pages say it. */
export const statusLabel = (s) => (STATUSES.find((x) => x.value === s) || { label: s || 'Idle' }).label;

/** The tasks of a list that pass the status filter (every task for ''). */
export const withStatus = (tasks, status) => (status ? tasks.filter((t) => t.Status === status) : tasks);

export const runTriggerNow = (id) => api.post(`/sessions/${seg(id)}/trigger/run-now`, {});
export const cancelTrigger = (id) => api.post(`/sessions/${seg(id)}/trigger/cancel`, {});

/** A waiting message's condition as the page says it. */
export const TRIGGER_TEXT = { success: 'ends well', failure: 'fails', any: 'ends' };

/**
 * The new task form as the create route's body, or the fields to correct.
 * values: { title, projectID, workspaceID, model, connectionID, approvals,
 * parentID, triggerOn }.
 * The connection and the approvals go with each message, not the task.
 */
export function newTaskBody(values) {
  const errors = {};
  if (!String(values.projectID || '').trim()) errors.projectID = 'Choose the project the task works in.';
  if (!String(values.workspaceID || '').trim()) errors.workspaceID = 'Choose a workspace: the task reads and writes its files there.';
  if (!String(values.connectionID || '').trim()) errors.connectionID = 'Choose the AI connection that answers the task.';
  if (!String(values.model || '').trim()) errors.model = 'Choose the model.';
  if (Object.keys(errors).length) return { errors };
  const body = { title: String(values.title || '').trim(), projectID: values.projectID, workspaceID: values.workspaceID, model: values.model.trim() };
  // A task that waits for another one runs when that one ends as chosen.
  if (values.parentID) { body.parentSessionID = values.parentID; body.triggerOn = ['success', 'failure', 'any'].includes(values.triggerOn) ? values.triggerOn : 'success'; }
  return { body };
}

const IMAGE_EXT = /\.(png|jpe?g|gif|webp)$/i;
export const MAX_IMAGES = 4;

/**
 * The images a message carries: image files of the task's workspace, one
 * workspace path a line, as { paths } or { error }.
 */
export function imageList(text) {
  const paths = String(text || '').split(/\r?\n/).map((s) => s.trim()).filter(Boolean);
  const wrong = paths.filter((p) => !IMAGE_EXT.test(p) || new TextEncoder().encode(p).length > 1024);
  if (wrong.length) return { error: `Only PNG, JPEG, GIF and WebP pictures go with a message: ${wrong.join(', ')}.` };
  if (paths.length > MAX_IMAGES) return { error: `At most ${MAX_IMAGES} pictures go with one message.` };
  return { paths };
}

/** The message route's body: the text with the run's connection, model and approvals. */
export function messageBody(text, { connectionID, model, approvals, queue, images }) {
  const body = { text };
  if (images && images.length) body.images = images;
  const conn = Number.parseInt(String(connectionID || ''), 10);
  if (conn > 0) body.connectionID = conn;
  if (model) body.model = model;
  if (approvals === 'never') body.approvals = 'never';
  if (queue) body.queue = true;
  return body;
}

/** The models a connection's "getModels" answer lists, as { value, label }. */
export function modelsOf(answer) {
  if (!answer || !answer.ok) return [];
  const d = answer.data && typeof answer.data === 'object' ? answer.data : {};
  const list = Array.isArray(d.models) ? d.models : (d.data && Array.isArray(d.data.models) ? d.data.models : []);
  return list.filter((m) => m && (m.name || m.id)).map((m) => ({ value: String(m.name || m.id), label: String(m.displayName || m.name || m.id) }));
}

// ---- tools ----

export const toolCatalogue = () => api.get('/tools');
export const POLICIES = ['auto', 'ask', 'deny'];

// The user's per-tool policies are the app's setting "tools.policies".
const POLICY_KEY = 'tools.policies';
const AGENTS_APP = 'brimel_agents';

/** The user's own "tools.policies" entries, from the settings list: { entries } or { error }. */
export async function storedPolicies() {
  const r = await request('GET', '/api/settings');
  if (!r.ok) return { error: failureText(r) };
  const list = Array.isArray(r.data) ? r.data : [];
  const mine = list.filter((x) => x && x.appId === AGENTS_APP && (x.key === POLICY_KEY || x.key === `${AGENTS_APP}.${POLICY_KEY}`));
  const s = mine.find((x) => x.isUserSpecific) || mine[0];
  return { entries: s && Array.isArray(s.value) ? s.value : [] };
}

export const savePolicies = (entries) => request('POST', '/api/settings', [{ key: POLICY_KEY, value: entries, type: 'strings', appId: AGENTS_APP, scope: 'user' }]);

/** The user's stored "name=mode" entries as a map (later entries win; malformed ones are skipped). */
export function policyMap(entries) {
  const out = {};
  for (const e of Array.isArray(entries) ? entries : []) {
    const at = String(e).indexOf('=');
    if (at < 0) continue;
    const name = String(e).slice(0, at).trim();
    const mode = String(e).slice(at + 1).trim().toLowerCase();
    if (name && POLICIES.includes(mode)) out[name] = mode;
  }
  return out;
}

/** The entries with the tool's policy set to `mode` ('' drops it, so the tool's own policy applies). */
export function withPolicy(entries, name, mode) {
  const map = policyMap(entries);
  if (mode) map[name] = mode; else delete map[name];
  return Object.entries(map).map(([k, v]) => `${k}=${v}`);
}

// ---- projects and workspaces ----

export const listProjects = () => api.get('/projects');
export const createProject = (name, roots) => api.post('/projects', { name, roots, pinnedContext: [] });
export const updateProject = (id, change) => put(`/projects/${seg(id)}`, change);
export const deleteProject = (id) => del(`/projects/${seg(id)}`);
export const listWorkspaces = (projectID) => api.get(`/projects/${seg(projectID)}/workspaces`);
/** A workspace on the server's disk, or on one of the user's machines. */
export const createWorkspace = (projectID, name, path, machineID = '') => api.post(`/projects/${seg(projectID)}/workspaces`, { name, path, machineId: machineID });
export const listMachines = () => api.get('/machines');
/** Where a file for a workspace is uploaded (multipart, field "file"). */
export const uploadURL = (workspaceID) => `${base}/workspaces/${seg(workspaceID)}/files`;
export const taskContext = (id) => api.get(`/sessions/${seg(id)}/context`);
export const deleteWorkspace = (id) => del(`/workspaces/${seg(id)}`);

/** A project root or workspace path typed by the user: one absolute path per line. */
export function pathLines(text) {
  const lines = String(text || '').split('\n').map((l) => l.trim()).filter(Boolean);
  const bad = lines.find((l) => !l.startsWith('/'));
  return bad ? { error: `${bad} is not an absolute path (it starts with /).` } : { paths: lines };
}

// ---- changes ----

export const listChanges = (id) => api.get(`/sessions/${seg(id)}/changes`);
export const changeDiff = (id, changeID) => api.get(`/sessions/${seg(id)}/changes/${seg(changeID)}/diff`);
export const revertChange = (id, changeID, force = false) => api.post(`/sessions/${seg(id)}/changes/${seg(changeID)}/revert`, { force });

/** The changes grouped by the message whose turn made them, in order: [{ turnSeq, turnText, changes }]. */
/** Every file changed after the event `seq` put back as it was then; `force` overwrites later edits. */
export const restoreFiles = (id, seq, force = false) => api.post(`/sessions/${seg(id)}/changes/restore`, { seq, force });

/**
 * A restore's result as the page says it: { text, fail, conflicts } with
 * the files put back, those already as they were, those changed again
 * since (left alone unless forced) and those skipped with the reason.
 */
export function restoreText(result) {
  const r = result || {};
  const list = (xs) => (xs || []).join(', ');
  const parts = [];
  if ((r.restored || []).length) parts.push(`Put back: ${list(r.restored)}.`);
  if ((r.noop || []).length) parts.push(`Already as they were: ${list(r.noop)}.`);
  const conflicts = (r.conflicts || []).map((x) => x.path);
  if (conflicts.length) parts.push(`Changed again since, so left alone: ${list(conflicts)}.`);
  for (const s of r.skipped || []) parts.push(`Skipped ${s.path}: ${s.reason}.`);
  if (!parts.length) parts.push('No file changed after that point.');
  return { text: parts.join(' '), fail: conflicts.length > 0 || (r.skipped || []).length > 0, conflicts: conflicts.length > 0 };
}

export function changesByTurn(changes) {
  const groups = [];
  for (const c of changes || []) {
    const last = groups[groups.length - 1];
    if (last && last.turnSeq === (c.turnSeq || 0)) last.changes.push(c);
    else groups.push({ turnSeq: c.turnSeq || 0, turnText: c.turnText || '', changes: [c] });
  }
  return groups;
}

/**
 * The server's unified diff with file header lines that name the file the
 * way diff views read them: one file, changed, created (from /dev/null) or
 * deleted (to /dev/null), not a rename from "<path> (before)".
 */
export function diffForView(unified, path, op) {
  const lines = String(unified || '').split('\n');
  const from = op === 'created' ? '/dev/null' : `a/${path}`;
  const to = op === 'deleted' ? '/dev/null' : `b/${path}`;
  if (lines.length > 1 && lines[0].startsWith('--- ') && lines[1].startsWith('+++ ')) {
    lines[0] = `--- ${from}`;
    lines[1] = `+++ ${to}`;
  } else {
    lines.unshift(`--- ${from}`, `+++ ${to}`);
  }
  return lines.join('\n');
}

const EXTENSIONS = {
  sh: 'bash', bash: 'bash', c: 'cpp', cc: 'cpp', cpp: 'cpp', h: 'cpp', hpp: 'cpp', css: 'css', go: 'go', java: 'java',
  js: 'javascript', mjs: 'javascript', cjs: 'javascript', jsx: 'javascript', json: 'json', md: 'markdown',
  py: 'python', rs: 'rust', sql: 'sql', ts: 'typescript', tsx: 'typescript', html: 'xml', xml: 'xml', svg: 'xml',
  yaml: 'yaml', yml: 'yaml',
};

/** The syntax colours a file's name asks for ('' for plain text). */
export function languageOf(path) {
  const name = String(path || '').split('/').pop();
  const dot = name.lastIndexOf('.');
  return dot > 0 ? EXTENSIONS[name.slice(dot + 1).toLowerCase()] || '' : '';
}

/** What a revert's answer means for the user. */
export function revertText(result) {
  switch (result && result.status) {
    case 'reverted': return { text: 'The file is back as it was before the change.', fail: false };
    case 'noop': return { text: 'The file already is as it was before the change.', fail: false };
    case 'missingBefore': return { text: 'The file\'s content before the change was not kept, so it cannot be put back.', fail: true };
    case 'conflict': return { text: 'The file was changed again since; revert anyway to overwrite those edits.', fail: true, conflict: true };
    default: return { text: 'The server gave no result.', fail: true };
  }
}

// ---- the transcript ----

/**
 * A task's event page entries folded into what the page shows, in order:
 *   { kind: 'user', seq, text, html }
 *   { kind: 'assistant', seq, text, html, reasoning, streaming }
 *   { kind: 'tool', callID, name, args, state ('running'|'done'|'error'), result, approval, cards }
 * cards: the memory cards put in front of the result ({ slug, title, card }).
 *   { kind: 'error', seq, text }  { kind: 'note', seq, text }
 * approval: { confirmID, fields, decision ('' while asked) }.
 * Chunks build a streaming answer until the step's message replaces it; a
 * step that only called tools leaves no answer. With `live`, the pushes
 * have brought the chunks already and the page's chunks are skipped; what
 * pushes alone showed is marked `live` until its events come, and a user
 * message read late goes before it.
 */
export function foldEvents(items, events, { live = false } = {}) {
  const out = items.slice();
  const openDraft = () => {
    const last = out[out.length - 1];
    return last && last.kind === 'assistant' && last.streaming ? out.length - 1 : -1;
  };
  const toolAt = (pred) => {
    for (let i = out.length - 1; i >= 0; i -= 1) if (out[i].kind === 'tool' && pred(out[i])) return i;
    return -1;
  };
  for (const e of events || []) {
    const d = e.data && typeof e.data === 'object' ? e.data : {};
    switch (e.type) {
      case 'user/message': {
        // A summary that stands in for the messages before it.
        if (d.surfaceOp) {
          if (String(d.text || '').trim()) out.push({ kind: 'note', seq: e.seq, text: `Summary of the conversation so far: ${String(d.text).trim()}` });
          break;
        }
        // Before what the pushes of its own run showed already.
        let at = out.length;
        while (at > 0 && out[at - 1].live) at -= 1;
        out.splice(at, 0, { kind: 'user', seq: e.seq, text: String(d.text || ''), html: e.html || '', images: Array.isArray(d.images) ? d.images.length : 0 });
        break;
      }
      case 'assistant/chunk': {
        // Pages read while a run streams repeat the chunks its pushes brought.
        if (live) break;
        let at = openDraft();
        if (at < 0) {
          out.push({ kind: 'assistant', seq: e.seq, text: '', html: '', reasoning: '', streaming: true, pending: true, ...(e.seq ? {} : { live: true }) });
          at = out.length - 1;
        }
        const draft = { ...out[at] };
        if (typeof d.delta === 'string') draft.text += d.delta;
        if (typeof d.reasoning === 'string') draft.reasoning += d.reasoning;
        out[at] = draft;
        break;
      }
      case 'assistant/message': {
        // The oldest streamed answer still without its message: steps end
        // in order, and later steps may have streamed since.
        let from = out.length;
        while (from > 0 && out[from - 1].kind !== 'user') from -= 1;
        let at = -1;
        for (let i = from; i < out.length; i += 1) if (out[i].kind === 'assistant' && out[i].pending) { at = i; break; }
        const msg = { kind: 'assistant', seq: e.seq, text: String(d.text || ''), html: e.html || '', reasoning: String(d.reasoning || ''), streaming: false, usage: d.usage || null };
        const shown = msg.text.trim() || msg.reasoning.trim();
        if (at >= 0) { if (shown) out[at] = msg; else out.splice(at, 1); } else if (shown) out.push(msg);
        break;
      }
      case 'tool/call': {
        // A call its push showed already keeps its place and state.
        const at = d.callID ? toolAt((t) => t.callID === d.callID) : -1;
        if (at >= 0) out[at] = { ...out[at], name: String(d.name || out[at].name), args: String(d.args ?? out[at].args), live: false };
        else out.push({ kind: 'tool', callID: String(d.callID || ''), name: String(d.name || ''), args: String(d.args ?? ''), state: 'running', result: '', approval: null });
        break;
      }
      case 'approval/asked': {
        const at = toolAt((t) => t.name === d.tool && !t.approval && t.state === 'running');
        const approval = { confirmID: String(d.confirmID || ''), fields: Array.isArray(d.fields) ? d.fields : [], decision: '' };
        if (at >= 0) out[at] = { ...out[at], approval };
        else out.push({ kind: 'tool', callID: '', name: String(d.tool || ''), args: '', state: 'running', result: '', approval });
        break;
      }
      case 'approval/decided': {
        const at = toolAt((t) => t.approval && t.approval.confirmID === d.confirmID);
        if (at >= 0) out[at] = { ...out[at], approval: { ...out[at].approval, decision: String(d.decision || '') } };
        break;
      }
      case 'tool/result': {
        const at = toolAt((t) => t.callID === d.callID);
        const done = { state: d.isError ? 'error' : 'done', result: String(d.text ?? ''), cards: cardsOf(d.cards) };
        if (at >= 0) out[at] = { ...out[at], ...done };
        else out.push({ kind: 'tool', callID: String(d.callID || ''), name: String(d.name || ''), args: '', approval: null, ...done });
        break;
      }
      case 'turn/end': {
        const at = openDraft();
        if (at >= 0) out[at] = { ...out[at], streaming: false };
        // A turn that ended leaves no call running.
        for (let i = 0; i < out.length; i += 1) if (out[i].kind === 'tool' && out[i].state === 'running') out[i] = { ...out[i], state: 'stopped' };
        if (d.reason === 'aborted') out.push({ kind: 'note', seq: e.seq, text: 'Stopped.' });
        else if (d.reason && d.reason !== 'completed') out.push({ kind: 'error', seq: e.seq, text: String(d.error || TURN_END[d.reason] || d.reason) });
        break;
      }
      case 'compaction/end':
        out.push({ kind: 'note', seq: e.seq, text: 'The conversation so far was summarised to save context.' });
        break;
      default:
        break;
    }
  }
  return out;
}

/** The memory cards a tool result carried, as { slug, title, card }. */
export function cardsOf(raw) {
  if (!Array.isArray(raw)) return [];
  return raw.filter((c) => c && c.slug).map((c) => ({ slug: String(c.slug), title: String(c.title || c.slug), card: String(c.card || '') }));
}

/**
 * A tool result without the memory cards the server put in front of it
 * (each a <context-card slug="..."> element on lines of its own): the page
 * shows the cards apart.
 */
export function withoutCards(text) {
  const card = /^<context-card slug="[^"\n]*">\n[\s\S]*?\n<\/context-card>\n/;
  let t = String(text || '');
  while (card.test(t)) t = t.replace(card, '');
  return t;
}

const TURN_END = {
  error: 'The run failed.',
  loop: 'The run stopped: the model kept repeating the same tool calls.',
  errors: 'The run stopped after too many failed tool calls.',
};

/**
 * A live push of a run applied to the transcript: streamed text and
 * reasoning grow the open answer; tool events set a call's state, its
 * input and output. Everything else comes with the next events page.
 */
export function applyPush(items, event, data) {
  if (!data) return items;
  if (event === PUSH.chunk) {
    if (data.type === 'delta' || data.type === 'reasoning') {
      // A chunk that comes after the events page brought its step's message
      // is late (pushes and pages travel apart): the message holds its text.
      // A new step's text follows a tool call or a user's message instead.
      const last = items[items.length - 1];
      if (last && last.kind === 'assistant' && !last.streaming && last.seq) return items;
      const chunk = data.type === 'delta' ? { delta: String(data.delta || '') } : { reasoning: String(data.reasoning || '') };
      return foldEvents(items, [{ type: 'assistant/chunk', seq: 0, data: chunk }]);
    }
    if (data.type === 'error' && data.error) return [...items, { kind: 'error', seq: 0, text: String(data.error) }];
    return items;
  }
  if (event === PUSH.tool) {
    const out = items.slice();
    let at = -1;
    for (let i = out.length - 1; i >= 0; i -= 1) if (out[i].kind === 'tool' && out[i].callID === data.callID) { at = i; break; }
    const state = data.state === 'running' ? 'running' : data.state === 'error' ? 'error' : 'done';
    const fields = { state, ...(data.input ? { args: String(data.input) } : {}), ...(state !== 'running' && data.output !== undefined ? { result: String(data.output) } : {}), ...(Array.isArray(data.cards) ? { cards: cardsOf(data.cards) } : {}) };
    if (at >= 0) out[at] = { ...out[at], ...fields };
    else {
      // A call seen first by its push: the step's streamed text is over.
      const last = out[out.length - 1];
      if (last && last.kind === 'assistant' && last.streaming) out[out.length - 1] = { ...last, streaming: false };
      out.push({ kind: 'tool', callID: String(data.callID || ''), name: String(data.name || ''), args: '', result: '', approval: null, live: true, ...fields });
    }
    return out;
  }
  return items;
}
