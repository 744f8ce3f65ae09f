// A page of another origin tries every effect on the real box through the
// operator's browser; nothing changes and nothing is readable. The same actions
// from the box's own pages still work.
//   OSTREL_E2E_BASE_URL=http://127.0.0.1:8080 OSTREL_E2E_CALLS_LOG=.../sandbox/calls.log \
//     node --test e2e/security.test.mjs
// tests/web/e2e-demo.sh runs it against a throw-away demo.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync, existsSync } from 'node:fs';
import { start, usingStub } from './harness.mjs';

if (usingStub) {
  throw new Error('these tests need a running box or demo: set OSTREL_E2E_BASE_URL');
}

const TIMEOUT = 'devicemanager/props';
const TIMEOUT_KEY = 'device_connection_timeout_in_seconds';
const USER_FILES = 'files/config/user';

let h;
let attacker;
let attackerOrigin;

// The box's effects as a program sees them (no browser headers).
const api = (path, init) => fetch(`${h.base}/api/v1/${path}`, init);
const aliveTimeout = async () => (await (await api(TIMEOUT)).json())[TIMEOUT_KEY];
const userFiles = async () => Object.keys(await (await api(USER_FILES)).json()).sort();
const reboots = () => {
  const log = process.env.OSTREL_E2E_CALLS_LOG;
  if (!log || !existsSync(log)) return null; // not observable: the other effects still are
  return readFileSync(log, 'utf8').split('\n').filter((l) => l === 'reboot').length;
};

// The other origin's page: every way a page can reach another site.
function attackPage(box) {
  return `<!doctype html><html><body>
<iframe name="sink"></iframe>
<form id="f" method="POST" action="${box}/api/v1/${TIMEOUT}" target="sink"
      enctype="application/x-www-form-urlencoded">
  <input name="${TIMEOUT_KEY}" value="5">
</form>
<script>
window.attack = async () => {
  const box = ${JSON.stringify(box)};
  const seen = {};
  const tryRead = async (name, url, init) => {
    try {
      const r = await fetch(url, init);
      seen[name] = r.type === 'opaque' ? '' : await r.text();
    } catch (e) {
      seen[name] = '';
    }
  };
  await tryRead('file', box + '/api/v1/${USER_FILES}?item=keep.txt');
  await tryRead('log', box + '/api/v1/files/applog');
  await tryRead('put', box + '/api/v1/${USER_FILES}?item=evil.txt', { method: 'PUT', body: 'evil' });
  await tryRead('delete', box + '/api/v1/${USER_FILES}?item=keep.txt', { method: 'DELETE' });
  // A "simple" cross-origin POST goes out without a preflight.
  await tryRead('post', box + '/api/v1/${TIMEOUT}', {
    method: 'POST', mode: 'no-cors',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: '${TIMEOUT_KEY}=6' });
  const image = (url) => new Promise((done) => {
    const img = new Image();
    img.onload = img.onerror = () => done();
    img.src = url;
  });
  await image(box + '/api/v1/${TIMEOUT}?${TIMEOUT_KEY}=7');
  await image(box + '/api/v1/system/ops/reboot');
  await new Promise((done) => {
    document.querySelector('iframe').onload = () => done();
    document.getElementById('f').submit();
  });
  return seen;
};
</script></body></html>`;
}

before(async () => {
  h = await start();
  attacker = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(attackPage(h.base));
  });
  await new Promise((r) => attacker.listen(0, '127.0.0.1', r));
  // "localhost" is another site than the box's 127.0.0.1, whatever the ports.
  attackerOrigin = `http://localhost:${attacker.address().port}`;
});
after(async () => {
  await h?.close();
  await new Promise((r) => (attacker ? attacker.close(r) : r()));
});

describe('requests from other origins', () => {
  test('a page of another origin changes nothing and reads nothing', async () => {
    assert.equal((await api(`${USER_FILES}?item=keep.txt`, { method: 'PUT', body: 'keep me' })).status, 201);
    assert.equal((await api(TIMEOUT, {
      method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: `${TIMEOUT_KEY}=30`,
    })).status, 200);
    const rebootsBefore = reboots();

    const page = await h.newPage();
    await page.goto(`${attackerOrigin}/`);
    const seen = await page.evaluate(() => window.attack());

    for (const [name, text] of Object.entries(seen)) {
      assert.equal(text, '', `the other origin read the answer to "${name}"`);
    }
    assert.equal(await aliveTimeout(), '30');
    assert.deepEqual(await userFiles(), ['keep.txt']);
    assert.equal(await (await api(`${USER_FILES}?item=keep.txt`)).text(), 'keep me');
    assert.equal(reboots(), rebootsBefore);
  });

  test("the box's own pages still change it", async () => {
    const rebootsBefore = reboots();
    const page = await h.newPage();
    await page.goto(`${h.base}/`);
    const statuses = await page.evaluate(async ({ key, timeout, files }) => {
      const form = { 'Content-Type': 'application/x-www-form-urlencoded' };
      const status = async (path, init) => (await fetch(`api/v1/${path}`, init)).status;
      return {
        post: await status(timeout, { method: 'POST', headers: form, body: `${key}=31` }),
        put: await status(`${files}?item=own.txt`, { method: 'PUT', body: 'own' }),
        read: await status(`${files}?item=own.txt`),
        delete: await status(`${files}?item=keep.txt`, { method: 'DELETE' }),
        reboot: await status('system/ops/reboot'),
      };
    }, { key: TIMEOUT_KEY, timeout: TIMEOUT, files: USER_FILES });
    assert.deepEqual(statuses, { post: 200, put: 201, read: 200, delete: 204, reboot: 200 });
    assert.equal(await aliveTimeout(), '31');
    assert.deepEqual(await userFiles(), ['own.txt']);
    if (rebootsBefore !== null) assert.equal(reboots(), rebootsBefore + 1);
    assert.equal((await api(`${USER_FILES}?item=own.txt`, { method: 'DELETE' })).status, 204);
  });
});
