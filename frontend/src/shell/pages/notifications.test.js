import assert from 'node:assert/strict';
import { test } from 'node:test';

import { formValues, saveBody, sendBody } from './notifications.js';

test('editing an e-mail channel: the masked password goes back as the mask, the flag and port as the server reads them', () => {
  const stored = { id: 7, label: 'Mail', type: 'email',
    config: { smtpHost: 'mx.example.com', smtpPort: 587, useAuth: false, username: 'u', password: '********', tlsPolicy: 'none' } };
  const v = formValues('email', stored);
  assert.deepEqual(v, { label: 'Mail', smtpHost: 'mx.example.com', smtpPort: '587', useAuth: 'false',
    username: 'u', password: '********', tlsPolicy: 'none' });
  assert.deepEqual(saveBody('email', 7, { ...v, label: ' Mail 2 ' }), { id: 7, label: 'Mail 2', config: {
    smtpHost: 'mx.example.com', smtpPort: '587', tlsPolicy: 'none', useAuth: false, username: 'u', password: '********' } });
  // A password typed anew replaces it; a cleared one is sent empty so the server refuses it.
  assert.equal(saveBody('email', 7, { ...v, password: 'n3w' }).config.password, 'n3w');
  assert.equal(saveBody('email', 7, { ...v, password: '' }).config.password, '');
});

test('a new channel starts from the defaults of its type and is saved with id 0', () => {
  assert.deepEqual(formValues('email', null), { label: '', tlsPolicy: 'mandatory', useAuth: 'true' });
  assert.deepEqual(saveBody('webhook', undefined, { ...formValues('webhook', null), label: 'Hook', url: 'http://h/x' }),
    { id: 0, label: 'Hook', config: { url: 'http://h/x', method: 'POST' } });
  // Keys of other types in the stored config stay out of the form.
  assert.deepEqual(formValues('telegram', { label: 'T', config: { token: '********', url: 'x' } }), { label: 'T', token: '********' });
});

test('the test send: the recipient each channel type takes', () => {
  const values = { title: 'T', message: 'M', rcpt: 'r@example.com' };
  const cases = [
    ['desktopNotification', { serviceId: 3, title: 'T', message: 'M', rcpt: 'desktop' }],
    ['email', { serviceId: 3, title: 'T', message: 'M', rcpt: 'r@example.com' }],
    ['ntfy', { serviceId: 3, title: 'T', message: 'M', rcpt: 'r@example.com' }],
    ['webhook', { serviceId: 3, title: '', message: 'M', rcpt: '' }],
  ];
  for (const [type, want] of cases) assert.deepEqual(sendBody(type, 3, values), want, type);
});
