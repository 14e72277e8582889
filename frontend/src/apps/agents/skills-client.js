// The skills' routes under /api/agents/skills and the pure helpers of
// their page: the skill form as a body, with the seed files checked as
// the server checks them before it writes them into a workspace.
import { request } from '../../shell/api.js';
import { appClient } from '../../shell/client.js';

const api = appClient('agents');
const seg = (v) => encodeURIComponent(String(v));

export const listSkills = () => api.get('/skills');
export const createSkill = (body) => api.post('/skills', body);
export const updateSkill = (id, body) => request('PUT', `/api/agents/skills/${seg(id)}`, body);
export const deleteSkill = (id) => request('DELETE', `/api/agents/skills/${seg(id)}`);

/** Where a skill is offered, in the order shown. */
export const USES = [
  { value: 'skill', label: 'As a skill a task can take up' },
  { value: 'mode', label: 'As a mode of a task' },
  { value: 'agenttype', label: 'As a kind of helper agent' },
];

export const MAX_SEED_FILES = 20;
export const MAX_SEED_BYTES = 262144;

/** What is wrong with a seed file's path, or '' for a clean relative path. */
export function seedPathProblem(raw) {
  const p = String(raw || '');
  if (!p.trim()) return 'Give the file a path.';
  if (p.includes('\\')) return `${p}: use / between folders, not \\.`;
  if (p.startsWith('/')) return `${p}: give a path inside the workspace, not from /.`;
  const parts = p.split('/');
  if (parts.includes('..')) return `${p}: a path may not climb out with "..".`;
  if (parts.some((s) => s === '' || s === '.')) return `${p}: write the path without empty or "." parts.`;
  return '';
}

/**
 * The skill form as the body of a create or update, or the fields to
 * correct. values: { name, description, prompt, tools (one a line),
 * uses: [value...], files: [{ path, content }] }.
 */
export function skillBody(values) {
  const errors = {};
  const name = String(values.name || '').trim();
  if (!name) errors.name = 'Name the skill.';
  const prompt = String(values.prompt || '');
  if (!prompt.trim()) errors.prompt = 'Write the instructions the skill gives the model.';
  const files = (values.files || []).filter((f) => String(f.path || '').trim() || String(f.content || ''));
  const seed = {};
  const fileErrors = [];
  if (files.length > MAX_SEED_FILES) fileErrors.push(`At most ${MAX_SEED_FILES} files.`);
  for (const f of files) {
    const wrong = seedPathProblem(f.path);
    if (wrong) { fileErrors.push(wrong); continue; }
    if (Object.hasOwn(seed, f.path)) { fileErrors.push(`${f.path} is given twice.`); continue; }
    if (new TextEncoder().encode(String(f.content || '')).length > MAX_SEED_BYTES) { fileErrors.push(`${f.path} is larger than 256 KB.`); continue; }
    seed[f.path] = String(f.content || '');
  }
  if (fileErrors.length) errors.files = fileErrors.join(' ');
  if (Object.keys(errors).length) return { errors };
  return {
    body: {
      name,
      description: String(values.description || '').trim(),
      prompt,
      toolAllowlist: String(values.tools || '').split(/[\n,]/).map((s) => s.trim()).filter(Boolean),
      usableAs: USES.map((u) => u.value).filter((u) => (values.uses || []).includes(u)),
      seedFiles: seed,
    },
  };
}

/** A stored skill back into the form's values. */
export function skillValues(s) {
  return {
    name: s.Name || '',
    description: s.Description || '',
    prompt: s.Prompt || '',
    tools: (s.ToolAllowlist || []).join('\n'),
    uses: s.UsableAs || [],
    files: Object.entries(s.SeedFiles || {}).map(([path, content]) => ({ path, content })),
  };
}
