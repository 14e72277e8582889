// The structured list query the server's list routes take:
//   { filterGroup: { filters: [{ field, operator, value }], groups: [...], logic },
//     page, pageSize, orderBy, orderDir }
// Pages are counted from 1. A data table keeps its state (page, sort,
// filter groups) and turns it into this request with buildQuery.

export const OPERATORS = ['=', '!=', '>', '<', '>=', '<=', 'LIKE', 'NOT_LIKE', 'IN', 'NOT_IN', 'IS_NULL', 'IS_NOT_NULL', 'JSON_CONTAINS'];
const NO_VALUE = new Set(['IS_NULL', 'IS_NOT_NULL']);

/** A filter group the server accepts, or null when it restricts nothing. */
export function buildGroup(group) {
  if (!group) return null;
  const filters = [];
  for (const f of group.filters || []) {
    if (!f || !f.field || !OPERATORS.includes(f.operator)) continue;
    if (NO_VALUE.has(f.operator)) {
      filters.push({ field: f.field, operator: f.operator, value: null });
      continue;
    }
    // A filter the user has not filled in yet restricts nothing.
    if (f.value === undefined || f.value === null || f.value === '') continue;
    if ((f.operator === 'IN' || f.operator === 'NOT_IN') && (!Array.isArray(f.value) || f.value.length === 0)) continue;
    filters.push({ field: f.field, operator: f.operator, value: f.value });
  }
  const groups = (group.groups || []).map(buildGroup).filter(Boolean);
  if (!filters.length && !groups.length) return null;
  const out = { filters, logic: group.logic === 'OR' ? 'OR' : 'AND' };
  if (groups.length) out.groups = groups;
  return out;
}

/**
 * The request for `state` = { page, pageSize, sort: { field, dir }, filter }.
 * `search` (optional) adds a LIKE filter on each of `searchFields`, joined
 * by OR, to the user's own filters.
 */
export function buildQuery({ page = 1, pageSize = 50, sort, filter, search, searchFields = [] } = {}) {
  let top = buildGroup(filter);
  const text = typeof search === 'string' ? search.trim() : '';
  if (text && searchFields.length) {
    const anyField = { filters: searchFields.map((field) => ({ field, operator: 'LIKE', value: `*${text}*` })), logic: 'OR' };
    top = top ? { filters: [], groups: [top, anyField], logic: 'AND' } : anyField;
  }
  const req = {
    filterGroup: top || { filters: [], logic: 'AND' },
    page: Math.max(1, Math.floor(page) || 1),
    pageSize: Math.max(1, Math.floor(pageSize) || 50),
  };
  if (sort && sort.field) {
    req.orderBy = sort.field;
    req.orderDir = sort.dir === 'desc' ? 'desc' : 'asc';
  }
  return req;
}

/** The next sort when a column's header is clicked: asc, desc, then none. */
export function nextSort(sort, field) {
  if (!sort || sort.field !== field) return { field, dir: 'asc' };
  if (sort.dir === 'asc') return { field, dir: 'desc' };
  return null;
}

/** The page count of a page result; at least 1, so "page 1 of 1" for none. */
export function pageCount(result) {
  if (!result) return 1;
  if (Number.isInteger(result.totalPages) && result.totalPages > 0) return result.totalPages;
  const size = result.pageSize > 0 ? result.pageSize : 50;
  return Math.max(1, Math.ceil((Number(result.totalCount) || 0) / size));
}
