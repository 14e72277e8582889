import assert from 'node:assert/strict';
import { test } from 'node:test';

import { countOf, userModelBody } from './models-client.js';

test('token counts are whole numbers above 0, or nothing', () => {
  for (const [text, want] of [['', 0], ['  ', 0], ['128000', 128000], ['128 000', 128000], ['200_000', 200000], ['0', NaN], ['1.5', NaN], ['-5', NaN], ['lots', NaN]]) {
    assert.ok(Object.is(countOf(text), want), `${text}: ${countOf(text)}`);
  }
});

test('the model form becomes the save body, or names the fields to correct', () => {
  assert.deepEqual(userModelBody({ service: '', model: ' ', contextWindow: 'big', maxOutputTokens: '0' }).errors, {
    service: 'Choose the service that serves the model.', model: 'Give the model\'s name as the service knows it.',
    contextWindow: 'A whole number of tokens, or nothing.', maxOutputTokens: 'A whole number of tokens, or nothing.',
  });
  assert.deepEqual(userModelBody({ service: 'openai', model: 'm', reasoning: true, levels: 'low, extra high', defaultLevel: 'max' }).errors,
    { levels: 'Levels are short words such as low or high: extra high.', defaultLevel: 'The default must be one of the levels.' });
  // Without levels of its own, the default is one of low, medium and high.
  assert.equal(userModelBody({ service: 'openai', model: 'm', reasoning: true, defaultLevel: 'High' }).body.defaultReasoningLevel, 'high');
  assert.deepEqual(userModelBody({ service: ' openai ', model: ' gpt-next ', displayName: ' Next ', contextWindow: '200 000', reasoning: true, levels: 'Low,high, low', defaultLevel: 'high' }).body,
    { service: 'openai', model: 'gpt-next', displayName: 'Next', supportsReasoning: true, contextWindow: 200000, reasoningLevels: ['low', 'high'], defaultReasoningLevel: 'high' });
  // Levels are left out of a model that does not reason.
  assert.deepEqual(userModelBody({ service: 'ollama', model: 'local', levels: 'bad level', defaultLevel: 'x' }).body,
    { service: 'ollama', model: 'local', displayName: '', supportsReasoning: false });
});
