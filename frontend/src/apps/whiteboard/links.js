// Element links: what following a link does, and the size an image takes
// when it is placed.
import { normalizeLink } from './core/model/links.js';

/**
 * What opening an element's link does, from this board: 'element' (select
 * and show an element of this board), 'board' (open another board, maybe at
 * one of its elements), 'web' (a web or mail address, opened outside the
 * page) or null when the text is no link the model allows.
 */
export function linkAction(text, boardId) {
  const n = normalizeLink(text);
  if (n.error || !n.link) return null;
  const link = n.link;
  const el = /\?el=([A-Za-z0-9_-]{21})$/.exec(link);
  if (link.startsWith('?el=')) return { kind: 'element', elementId: el[1] };
  const board = /^\/views\/whiteboard\/b\/([A-Za-z0-9]{21})/.exec(link);
  if (board) {
    if (board[1] === boardId && el) return { kind: 'element', elementId: el[1] };
    return { kind: 'board', boardId: board[1], elementId: el ? el[1] : null, path: link };
  }
  return { kind: 'web', href: link };
}

/** The link text that points at a board (and one of its elements). */
export const boardLink = (boardId, elementId) => `/views/whiteboard/b/${boardId}${elementId ? `?el=${elementId}` : ''}`;

/** The size an image is placed at: its own, shrunk to fit `max` on its longer side; never below 1. */
export function placedSize(width, height, max = 480) {
  const w = Number(width) > 0 ? Number(width) : max;
  const h = Number(height) > 0 ? Number(height) : max;
  const k = Math.min(1, max / Math.max(w, h));
  return { width: Math.max(1, Math.round(w * k * 100) / 100), height: Math.max(1, Math.round(h * k * 100) / 100) };
}
