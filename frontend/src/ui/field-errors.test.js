import assert from 'node:assert/strict';
import { test } from 'node:test';

import { fieldErrors } from './field-errors.js';

test('a refused body puts each refusal beside its input, the unknown ones above the form', () => {
  const r = { ok: false, data: [
    { field: 'Email', tag: 'email' },
    { field: 'NewPassword', tag: 'password' },
    { field: 'Request.Username', tag: 'required' },
    { field: 'Secret', tag: 'max' },
    { field: 'Email', tag: 'required' },
  ] };
  assert.deepEqual(fieldErrors(r, ['email', 'newPassword', 'username']), {
    errors: {
      email: 'Enter an e-mail address.',
      newPassword: 'Use six or more characters with three of: a digit, a lower-case letter, an upper-case letter, a symbol.',
      username: 'This field is required.',
    },
    general: 'Secret: This is too long.',
  });
});

test('a sentence is the whole form\'s; a success has no errors', () => {
  assert.deepEqual(fieldErrors({ ok: false, data: 'Invalid credentials' }, ['email']), { errors: {}, general: 'Invalid credentials' });
  assert.deepEqual(fieldErrors({ ok: false, data: null }, ['email']).general, 'The server refused the request.');
  assert.deepEqual(fieldErrors({ ok: true, data: [{ field: 'Email', tag: 'email' }] }, ['email']), { errors: {}, general: '' });
  assert.deepEqual(fieldErrors({ ok: false, data: [{ field: 'Mode', tag: 'weird' }] }, ['mode']).errors, { mode: 'This value is not accepted (weird).' });
});
