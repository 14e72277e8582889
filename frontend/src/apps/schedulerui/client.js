// The scheduler app's routes (all POST under /api/scheduler).
import { appClient } from '../../shell/client.js';

const api = appClient('scheduler');

export const listTasks = () => api.post('/tasks', {});
/** One page of a task's run logs: LogPage { logs, totalCount, page, totalPages }. */
export const taskLogs = (taskId, pagination) => api.post('/task/logs', { taskId, pagination });
export const markLog = (taskId, recId, mark) => api.post('/task/logs/mark', { taskId, recId, mark });
export const deleteTask = (taskId) => api.post('/tasks/delete', { taskId });
export const pauseTask = (taskId) => api.post('/tasks/pause', { taskId });
export const resumeTask = (taskId) => api.post('/tasks/resume', { taskId });
export const runTask = (taskId) => api.post('/tasks/run', { taskId });

/**
 * The table's list query as the log route's pagination, and the route's
 * page as the table's result.
 */
export function logPagination(query) {
  const p = { page: query.page || 1, limit: Math.min(500, Math.max(1, query.pageSize || 50)) };
  if (query.orderBy) { p.sortBy = query.orderBy; p.sortDir = query.orderDir || 'asc'; }
  return p;
}

export function asTablePage(r, limit) {
  if (!r || !r.ok || !r.data) return r;
  const d = r.data;
  return { ...r, data: { data: Array.isArray(d.logs) ? d.logs : [], totalCount: d.totalCount || 0, page: d.page || 1, pageSize: limit, totalPages: d.totalPages || 0 } };
}
