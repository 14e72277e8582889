// The AI chat's routes under /api/aichat, which the agents app serves from
// chat sessions, and the pure helpers of the chat page.
import { appClient } from '../../shell/client.js';

const api = appClient('aichat');
const seg = (v) => encodeURIComponent(String(v));

export const availableScopes = () => api.get('/scopes/available');
export const listConversations = (scope = '') => api.get(`/conversations${scope ? `?scope=${seg(scope)}` : ''}`);
export const createConversation = ({ scope, title, connectionID, model }) =>
  api.post('/conversations', { scope, title: title || '', connectionID: Number.parseInt(String(connectionID || ''), 10) || null, model: model || '' });
export const renameConversation = (id, title) => api.post(`/conversations/${seg(id)}/rename`, { title });
export const deleteConversation = (id) => api.post(`/conversations/${seg(id)}/delete`, {});
export const toggleFavorite = (id) => api.post(`/conversations/${seg(id)}/favorite`, {});
export const setProvider = (id, connectionID, model) =>
  api.post(`/conversations/${seg(id)}/provider`, { connectionID: Number.parseInt(String(connectionID || ''), 10) || null, model: model || '' });
export const setSystemInstruction = (id, systemInstruction) => api.post(`/conversations/${seg(id)}/system-instruction`, { systemInstruction });
export const chatMessages = (id) => api.get(`/conversations/${seg(id)}/messages`);
export const clearMessages = (id) => api.post(`/conversations/${seg(id)}/messages/clear`, {});
export const sendChat = (id, { text, connectionID, model }) => {
  const body = { text };
  const conn = Number.parseInt(String(connectionID || ''), 10);
  if (conn > 0) body.connectionID = conn;
  if (model) body.model = model;
  return api.post(`/conversations/${seg(id)}/send`, body);
};
export const confirmTool = (confirmID, allow) => api.post('/tools/confirm', { confirmID, allow });

/** What a tool confirmation card's state tells the user. */
export const CARD_STATE = {
  pending: 'waiting for your answer',
  confirmed: 'allowed',
  rejected: 'refused',
  expired: 'no longer open (the server restarted)',
};

/** Favourites first, each group in the server's order (newest first). */
export function orderConversations(list) {
  const all = Array.isArray(list) ? list : [];
  return [...all.filter((c) => c.favorited), ...all.filter((c) => !c.favorited)];
}
