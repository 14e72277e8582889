import test from 'node:test';
import assert from 'node:assert/strict';
import { beforeAIVersions, boardInstruction, messageView, modelsOf, panelConversations, toolText } from './ai.js';
import { aiContext } from './client.js';

const board = 'B'.repeat(21);

test("the panel lists the whiteboard's conversations, the ones made for this board first, in the server's order", () => {
  const list = [
    { id: '1', scope: 'whiteboard', systemInstruction: '' },
    { id: '2', scope: 'journal', systemInstruction: boardInstruction(board) },
    { id: '3', scope: 'whiteboard', systemInstruction: boardInstruction(board) },
    { id: '4', scope: 'whiteboard', systemInstruction: boardInstruction('C'.repeat(21)) },
    { id: '5', scope: 'whiteboard', systemInstruction: boardInstruction(board) },
    null,
  ];
  assert.deepEqual(panelConversations(list, board).map((c) => c.id), ['3', '5', '1', '4']);
  assert.deepEqual(panelConversations(null, board), []);
});

test("only the versions saved before the AI's runs are offered to undo its edits", () => {
  const vs = [{ id: 'a', trigger: 'manual' }, { id: 'b', trigger: 'agent' }, { id: 'c', trigger: 'auto' }, { id: 'd', trigger: 'agent' }];
  assert.deepEqual(beforeAIVersions(vs).map((v) => v.id), ['b', 'd']);
  assert.deepEqual(beforeAIVersions({}), []);
});

test('a message shows its author, its text and each tool the AI used; a step with nothing to show is left out', () => {
  assert.deepEqual(messageView({ role: 'user', content: 'Draw the flow' }), { kind: 'message', who: 'You', text: 'Draw the flow', tools: [] });
  assert.deepEqual(messageView({ role: 'assistant', content: '', meta: { toolEvents: [
    { name: 'whiteboard_create_diagram', label: 'Create Whiteboard Diagram', state: 'done', output: '{"created":5}' },
    { name: 'whiteboard_lint', state: 'error', detail: 'board not found' },
  ] } }), { kind: 'message', who: 'AI', text: '', tools: [
    { name: 'Create Whiteboard Diagram', failed: false, detail: '{"created":5}' },
    { name: 'whiteboard_lint', failed: true, detail: 'board not found' },
  ] });
  assert.equal(messageView({ role: 'assistant', content: '' }), null);
  assert.equal(messageView(null), null);
  const card = messageView({ type: 'tool-confirm', state: 'pending', meta: { confirmID: 'k1', title: 'Add elements', fields: [{ label: 'input', value: '{}' }] } });
  assert.deepEqual(card, { kind: 'confirm', title: 'Add elements', confirmID: 'k1', pending: true, state: 'waiting for your answer', fields: [{ label: 'input', value: '{}' }] });
  assert.equal(messageView({ type: 'tool-confirm', state: 'confirmed', meta: {} }).pending, false);
});

test("a connection's models are read from either answer shape", () => {
  assert.deepEqual(modelsOf({ ok: true, data: { models: [{ name: 'm1', displayName: 'Model one' }, { id: 'm2' }, {}] } }),
    [{ value: 'm1', label: 'Model one' }, { value: 'm2', label: 'm2' }]);
  assert.deepEqual(modelsOf({ ok: true, data: { data: { models: [{ name: 'x' }] } } }), [{ value: 'x', label: 'x' }]);
  assert.deepEqual(modelsOf({ ok: false, data: 'down' }), []);
});

test('a message to the AI names the open board and at most 200 selected elements', () => {
  const ids = Array.from({ length: 250 }, (_, i) => `e${i}`);
  const c = aiContext(board, new Set(ids));
  assert.equal(c.whiteboard.boardId, board);
  assert.equal(c.whiteboard.selectedElementIds.length, 200);
  assert.equal(c.whiteboard.selectedElementIds[0], 'e0');
  assert.deepEqual(aiContext(board).whiteboard.selectedElementIds, []);
});

test("a board read shows as its text; other answers as they came", () => {
  const cases = [
    [JSON.stringify({ rev: 3, text: 'Board "A" (id x)\nrectangle [abcdef] "Go"' }), 'Board "A" (id x)\nrectangle [abcdef] "Go"'],
    [JSON.stringify({ created: 5, ids: { a: 'x' } }), JSON.stringify({ created: 5, ids: { a: 'x' } })],
    [JSON.stringify({ text: 7 }), JSON.stringify({ text: 7 })],
    ['["text"]', '["text"]'],
    ['AI edits are turned off for this board.', 'AI edits are turned off for this board.'],
    [undefined, ''],
  ];
  for (const [detail, want] of cases) assert.equal(toolText(detail), want, String(detail));
});
