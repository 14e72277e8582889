// The memory's routes under /api/agents/memory (administrators only) and
// the pure helpers of its page: the article form as a create or update
// body, the slug rule, the articles of the bundle index with their search,
// the category tree's paths, and the sentences of an export or import.
import { appClient } from '../../shell/client.js';
import { queryString } from './client.js';

const api = appClient('agents');

export const memoryTree = () => api.get('/memory/tree');
export const memoryIndex = () => api.get('/memory/index');
export const createArticle = (body) => api.post('/memory/articles/create', body);
export const updateArticle = (body) => api.post('/memory/articles/update', body);
export const deleteArticle = (slug) => api.post('/memory/articles/delete', { slug });
export const flagStale = (slug, stale, note) => api.post('/memory/articles/flag-stale', { slug, stale: !!stale, note: String(note || '') });
export const exportMemory = (outDir) => api.get(`/memory/export/okf${queryString({ outDir: String(outDir || '').trim() })}`);
export const importMemory = (inDir, force) => api.post('/memory/import/okf', { inDir: String(inDir || '').trim(), force: !!force });

const SLUG = /^[a-z0-9]+([._-][a-z0-9]+)*$/;

/**
 * What is wrong with a slug, or '' when the server will take it. The
 * server trims and lower-cases it first, and so does this check.
 */
export function slugProblem(raw) {
  const slug = String(raw || '').trim().toLowerCase();
  if (!slug) return 'Give the article a slug, for example terminal-datasrc-dispatch.';
  if (new TextEncoder().encode(slug).length > 128) return 'A slug has at most 128 characters.';
  if (slug === 'index' || slug === 'log') return `"${slug}" is kept for the exported index and log files: choose another slug.`;
  if (!SLUG.test(slug)) return 'Use lower-case letters and digits, separated by single ".", "_" or "-" (not first or last).';
  return '';
}

/** A slug suggested from a title: lower-case words joined by "-". */
export function slugFromTitle(title) {
  return String(title || '').toLowerCase().normalize('NFKD').replace(/[\u0300-\u036f]/g, '')
    .replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 128).replace(/-+$/, '');
}

/** One entry a line, trimmed, blank lines dropped (globs may hold commas). */
export const lines = (text) => String(text || '').split(/\r?\n/).map((s) => s.trim()).filter(Boolean);

/** Tags: separated by commas or line breaks. */
export const tagList = (text) => String(text || '').split(/[,\n]/).map((s) => s.trim()).filter(Boolean);

/**
 * The new article form as the create route's body, or the fields to
 * correct. values: { title, slug, description, type, tags, coverage,
 * resource, seeAlso, path, content } as typed.
 */
export function articleBody(values) {
  const errors = {};
  if (!String(values.title || '').trim()) errors.title = 'Give the article a title.';
  const slugWrong = slugProblem(values.slug);
  if (slugWrong) errors.slug = slugWrong;
  if (Object.keys(errors).length) return { errors };
  const body = {
    title: String(values.title).trim(),
    slug: String(values.slug).trim().toLowerCase(),
    content: String(values.content || ''),
    coverage: lines(values.coverage),
  };
  const text = (key) => { const v = String(values[key] || '').trim(); if (v) body[key] = v; };
  text('description'); text('type'); text('resource'); text('path');
  const tags = tagList(values.tags);
  if (tags.length) body.tags = tags;
  const seeAlso = lines(values.seeAlso);
  if (seeAlso.length) body.seeAlso = seeAlso;
  return { body };
}

/**
 * The update route's body for what the edit form changed against the
 * article as the page knows it, or null when nothing changed. The page
 * never holds an article's stored text, so content goes only when the
 * user wrote new text; an emptied title is a field error.
 */
export function updateBody(before, values) {
  if (!String(values.title || '').trim()) return { errors: { title: 'An article keeps a title.' } };
  const body = { slug: before.slug };
  for (const key of ['title', 'description', 'type', 'resource']) {
    const now = String(values[key] || '').trim();
    if (now !== String(before[key] || '').trim()) body[key] = now;
  }
  if (String(values.content || '').trim()) body.content = String(values.content);
  if (values.coverage !== undefined && lines(values.coverage).length) body.coverage = lines(values.coverage);
  return Object.keys(body).length > 1 ? { body } : { body: null };
}

/** The field a refusal of the authoring routes belongs to ('' for the form). */
export function fieldOfFailure(text) {
  const t = String(text || '');
  if (/\bslug\b/i.test(t)) return 'slug';
  if (/\btitle\b/i.test(t)) return 'title';
  if (/\bcard\b/i.test(t)) return 'content';
  return '';
}

/**
 * Every article the bundle index names, once, in title order:
 * { slug, title, description, type, resource, stale, staleNote }.
 */
export function indexArticles(index) {
  const bySlug = new Map();
  const add = (ref, extra) => {
    if (!ref || !ref.slug) return;
    const had = bySlug.get(ref.slug) || { slug: ref.slug, title: '', description: '', type: '', resource: '', stale: false, staleNote: '' };
    bySlug.set(ref.slug, {
      ...had,
      title: ref.title || had.title,
      description: ref.description || had.description,
      stale: had.stale || !!ref.stale,
      staleNote: ref.staleNote || had.staleNote,
      ...extra,
    });
  };
  const ix = index || {};
  for (const g of ix.byType || []) for (const a of g.articles || []) add(a, { type: g.type || '' });
  for (const r of ix.resources || []) add({ slug: r.slug, title: r.title }, { resource: r.resource || '' });
  for (const a of ix.recentStale || []) add(a, {});
  return [...bySlug.values()].sort((a, b) => (a.title < b.title ? -1 : a.title > b.title ? 1 : a.slug < b.slug ? -1 : 1));
}

/**
 * The articles that hold every word of the query (any case) in their
 * title, slug, description, type, resource or category path; every article
 * for a blank query. paths: slug -> category path from treePaths.
 */
export function searchArticles(articles, query, paths = new Map()) {
  const words = String(query || '').toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return articles;
  return articles.filter((a) => {
    const hay = [a.title, a.slug, a.description, a.type, a.resource, paths.get(a.slug) || ''].join('\n').toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}

/** slug -> the "/"-joined categories above the article's node. */
export function treePaths(nodes) {
  const out = new Map();
  const walk = (list, above) => {
    for (const n of list || []) {
      if (n.type === 'article' && n.articleSlug) out.set(n.articleSlug, above.join('/'));
      else if (n.type === 'category') walk(n.children, [...above, n.label]);
    }
  };
  walk(nodes, []);
  return out;
}

/** The number of articles under a tree node (itself included). */
export function articleCount(node) {
  if (!node) return 0;
  if (node.type === 'article') return 1;
  return (node.children || []).reduce((n, c) => n + articleCount(c), 0);
}

const plural = (n, one, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

/** An export's result as the page says it. */
export function exportText(stats) {
  const s = stats || {};
  const n = Number(s.articleCount) || 0;
  const extras = [s.indexWritten ? 'the index' : '', s.logWritten ? 'the log' : ''].filter(Boolean);
  return `Exported ${plural(n, 'article')}${extras.length ? ` with ${extras.join(' and ')}` : ''} to ${s.outDir || 'the export folder'}.`;
}

/** An import's result: the counts, and each refused file as its own line. */
export function importText(stats) {
  const s = stats || {};
  const head = `Imported from ${s.inDir || 'the folder'}: ${Number(s.articlesCreated) || 0} created, ${Number(s.articlesUpdated) || 0} updated, ${Number(s.articlesSkipped) || 0} skipped.`;
  const errors = Array.isArray(s.errors) ? s.errors.map(String) : [];
  return { text: head, errors, fail: errors.length > 0 };
}

/** The conflicts and warnings of a create or update, one sentence each. */
export function authoringNotes(result) {
  const r = result || {};
  const out = [];
  for (const c of r.conflicts || []) out.push(`Its coverage overlaps ${c.title || c.slug} (${c.slug}) at ${(c.overlap || []).join(', ')}.`);
  for (const w of r.warnings || []) out.push(String(w));
  return out;
}

// ---- memory projects: the git repositories the memory documents ----

export const listMemoryProjects = () => api.get('/memory/projects');
export const createMemoryProject = (body) => api.post('/memory/projects/create', body);
export const deleteMemoryProject = (id) => api.post('/memory/projects/delete', { id });

export const UNIT_MODES = [
  { value: 'directories', label: 'Each directory is a unit to document' },
  { value: 'doc-only', label: 'Documentation only, never walked' },
];

/**
 * The new project form as the body of a create, or the fields to correct.
 * values: { key, label, cloneUrl, refs (one a line or by commas), unitMode,
 * ignore (one a line), token }.
 */
export function memoryProjectBody(values) {
  const errors = {};
  const list = (v) => String(v || '').split(/[\n,]/).map((s) => s.trim()).filter(Boolean);
  const key = String(values.key || '').trim().toLowerCase();
  if (!/^[a-z0-9][a-z0-9_-]*$/.test(key)) errors.key = 'Give one lower-case word: letters, digits, "-" and "_", starting with a letter or digit.';
  const cloneUrl = String(values.cloneUrl || '').trim();
  if (!cloneUrl) errors.cloneUrl = 'Give the address git clones the repository from.';
  else if (/\s/.test(cloneUrl)) errors.cloneUrl = 'An address has no spaces.';
  const refs = list(values.refs);
  if (!refs.length) errors.refs = 'Name at least one branch or ref, such as main.';
  const unitMode = values.unitMode || 'directories';
  if (!UNIT_MODES.some((m) => m.value === unitMode)) errors.unitMode = 'Choose how the repository is walked.';
  if (Object.keys(errors).length) return { errors };
  const body = { key, label: String(values.label || '').trim() || key, cloneUrl, refs, unitMode, ignore: list(values.ignore) };
  const token = String(values.token || '').trim();
  if (token) body.token = token;
  return { body };
}

export const updateMemoryProject = (body) => api.post('/memory/projects/update', body);

/** The list of a text field: one entry a line or by commas, trimmed, blanks dropped. */
const entries = (v) => String(v || '').split(/[\n,]/).map((s) => s.trim()).filter(Boolean);
const sameList = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
const UNIT_VALUES = new Set(UNIT_MODES.map((u) => u.value));

/** A stored project as the edit form's starting values. */
export function projectValues(p) {
  return {
    label: String(p.label || ''),
    cloneUrl: String(p.cloneUrl || ''),
    refs: (p.refs || []).join('\n'),
    unitMode: p.unitMode || 'directories',
    ignore: (p.ignore || []).join('\n'),
    order: String(p.order ?? 0),
    enabled: p.enabled !== false,
    token: '',
  };
}

/**
 * The update route's body for what the edit form changed against the stored
 * project (the route leaves out what is absent), { body: null } when nothing
 * changed, or the fields to correct. A token goes only when one was typed:
 * the stored one is never sent back.
 */
export function projectUpdateBody(before, values) {
  const errors = {};
  const start = projectValues(before);
  const body = { id: before.id };
  const label = String(values.label || '').trim();
  if (!label) errors.label = 'A project keeps a name.';
  else if (label !== start.label) body.label = label;
  const cloneUrl = String(values.cloneUrl || '').trim();
  if (!cloneUrl) errors.cloneUrl = 'Give the address git clones the repository from.';
  else if (/\s/.test(cloneUrl)) errors.cloneUrl = 'An address has no spaces.';
  else if (cloneUrl !== start.cloneUrl) body.cloneUrl = cloneUrl;
  const refs = entries(values.refs);
  if (!refs.length) errors.refs = 'Name at least one branch or ref, such as main.';
  else if (!sameList(refs, before.refs || [])) body.refs = refs;
  if (!UNIT_VALUES.has(values.unitMode)) errors.unitMode = 'Choose how the repository is walked.';
  else if (values.unitMode !== start.unitMode) body.unitMode = values.unitMode;
  const ignore = entries(values.ignore);
  if (!sameList(ignore, before.ignore || [])) body.ignore = ignore;
  const order = String(values.order ?? '').trim();
  if (!/^-?\d{1,9}$/.test(order)) errors.order = 'Give a whole number; lower numbers come first.';
  else if (Number(order) !== Number(before.order || 0)) body.order = Number(order);
  if (!!values.enabled !== start.enabled) body.enabled = !!values.enabled;
  const token = String(values.token || '').trim();
  if (token) body.token = token;
  if (Object.keys(errors).length) return { errors };
  return Object.keys(body).length > 1 ? { body } : { body: null };
}


/** The field a refusal of the project routes belongs to ('' for the form). */
export function projectFieldOfFailure(text) {
  const t = String(text || '');
  if (/\bkey\b/i.test(t)) return 'key';
  if (/clone|url|address/i.test(t)) return 'cloneUrl';
  if (/\bref/i.test(t)) return 'refs';
  if (/unit ?mode/i.test(t)) return 'unitMode';
  return '';
}

// ---- coverage: the directories of a project that no article covers ----

export const coverageResults = () => api.get('/memory/coverage/report/results');

/** Runs the report: every enabled project, or one project's key; refs default to the project's own. */
export const coverageReport = (project = '', refs = []) => api.get(`/memory/coverage/report${queryString({
  project: String(project || '').trim(),
  refs: entries(Array.isArray(refs) ? refs.join('\n') : refs).join(','),
})}`);

/**
 * What a report says of each project it looked at, in its order:
 * { key, label, refs, uncovered, errors, text }. The server lists no
 * uncovered unit (null) when every directory is covered, and an empty list
 * when the walk found no directory at all; a project whose refs all failed
 * has no refs checked.
 */
export function coverageRows(report) {
  const r = report || {};
  const errors = Array.isArray(r.errors) ? r.errors : [];
  const rows = (Array.isArray(r.projects) ? r.projects : []).map((p) => {
    const refs = Array.isArray(p.refsChecked) ? p.refsChecked : [];
    const uncovered = Array.isArray(p.uncovered) ? p.uncovered : null;
    const failed = errors.filter((e) => e.key === p.key).map((e) => `${e.ref ? `${e.ref}: ` : ''}${e.error}`);
    return { key: p.key, label: p.label || p.key, refs, uncovered: uncovered || [], errors: failed, text: coverageSentence(refs, uncovered, failed.length > 0) };
  });
  // An error of a project the report has no row for still shows.
  for (const e of errors) {
    if (rows.some((row) => row.key === e.key)) continue;
    rows.push({ key: e.key, label: e.key, refs: [], uncovered: [], errors: [`${e.ref ? `${e.ref}: ` : ''}${e.error}`], text: 'Not checked.' });
  }
  return rows;
}

function coverageSentence(refs, uncovered, failed) {
  if (!refs.length) return failed ? 'Not checked: no ref could be read.' : 'Not checked.';
  const at = ` at ${refs.join(', ')}`;
  if (uncovered === null) return `Every directory is covered${at}.`;
  if (!uncovered.length) return `No directory with files was found${at}.`;
  return `${plural(uncovered.length, 'directory', 'directories')} no article covers${at}.`;
}

/** The stored results of the last reports, one a project: as coverageRows gives them, with their time. */
export function storedCoverageRows(rows) {
  return (Array.isArray(rows) ? rows : []).map((row) => {
    const refs = Array.isArray(row.refsChecked) ? row.refsChecked : [];
    const uncovered = Array.isArray(row.uncovered) ? row.uncovered : null;
    const errors = row.error ? [String(row.error)] : [];
    return {
      key: row.projectKey, label: row.projectLabel || row.projectKey, refs, uncovered: uncovered || [], errors,
      text: coverageSentence(refs, uncovered, errors.length > 0), updatedAt: row.updatedAt || '',
    };
  });
}

// ---- what the memory knows about one resource ----

export const resourceKnowledge = (resource) => api.get(`/memory/resource-knowledge${queryString({ resource: String(resource || '').trim() })}`);

/** The answer of a resource look-up: { found, resource, articles }. */
export function knowledgeOf(answer) {
  const a = answer || {};
  const articles = (Array.isArray(a.articles) ? a.articles : []).map((x) => ({
    slug: x.slug, title: x.title || x.slug, description: x.description || '', type: x.type || '', stale: !!x.stale, staleNote: x.staleNote || '',
  }));
  return { found: a.status === 'found' && articles.length > 0, resource: String(a.resource || ''), articles };
}
