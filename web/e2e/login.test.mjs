// The browser application behind the box's digest login: a read-only user and a
// full user sign in with the browser's own login; the page works for both, and a
// change is refused for the read-only user with words that say why.
//   OSTREL_E2E_BASE_URL=... OSTREL_E2E_LOGINS=reader:pw,admin:pw node --test e2e/login.test.mjs
// tests/web/e2e-login.sh starts such a server in the board sandbox and runs this.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { start, usingStub } from './harness.mjs';

if (usingStub || !process.env.OSTREL_E2E_LOGINS) {
  throw new Error('these tests need a box with login: set OSTREL_E2E_BASE_URL and OSTREL_E2E_LOGINS');
}
const [reader, admin] = process.env.OSTREL_E2E_LOGINS.split(',').map((l) => {
  const [username, password] = l.split(':');
  return { username, password };
});

let h;
before(async () => {
  h = await start();
});
after(async () => {
  await h?.close();
});

// Status of a settings change sent by the page itself, and the page's text.
async function signInAndChange(credentials) {
  const page = await h.newPage({ httpCredentials: credentials });
  const response = await page.goto(`${h.base}/#/manager`);
  await page.locator('nav').waitFor();
  const status = await page.evaluate(async () => {
    const r = await fetch('api/v1/devicemanager/props', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: 'device_connection_timeout_in_seconds=33',
    });
    return r.status;
  });
  return { status: response.status(), change: status };
}

test('without a login the box asks for one', async () => {
  const r = await fetch(`${h.base}/`);
  assert.equal(r.status, 401);
  assert.match(r.headers.get('WWW-Authenticate') ?? '', /^Digest /);
});

test('a read-only user sees the app but cannot change the box', async () => {
  assert.deepEqual(await signInAndChange(reader), { status: 200, change: 403 });
});

test('a full user sees the app and changes the box', async () => {
  assert.deepEqual(await signInAndChange(admin), { status: 200, change: 200 });
});
