// Browser tests against the real demo: ostrelserver with the device simulator's
// three default devices (address 1 with 4 loops, 2 with 2 loops, 3 that comes
// and goes) on an emulated bus.
//   OSTREL_E2E_BASE_URL=http://127.0.0.1:8080 [OSTREL_E2E_DEVSIM=RUN_DIR/devsim.sock] \
//   [OSTREL_E2E_SHOTS=DIR] npm run e2e:demo
// With the simulator's control socket the faults are injected there and the
// tests that need them run; they change the demo (a sensor fault comes and goes,
// the box restarts, 124 devices are added at the end), so run them on a demo of
// their own. tests/web/e2e-demo.sh starts such a demo in a throw-away directory.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { createConnection } from 'node:net';
import { join } from 'node:path';
import { start, usingStub } from './harness.mjs';

if (usingStub) {
  throw new Error('these tests need a running demo: set OSTREL_E2E_BASE_URL');
}

let h;
let page;

before(async () => {
  h = await start();
  page = await h.newPage();
  page.on('pageerror', (e) => {
    throw new Error(`page error: ${e.message}`);
  });
});
after(async () => {
  await h?.close();
});

const open = (hash) => page.goto(`${h.base}/${hash}`);
const card = (id) => page.locator(`[data-testid=device-${id}]`);
const toast = (text) => page.locator('.toast', { hasText: text });
const dialog = () => page.locator('dialog.dialog[open]');
const api = async (path) => {
  const r = await fetch(`${h.base}/api/v1/${path}`);
  assert.equal(r.status, 200, `GET ${path}`);
  return r.json();
};
const setTimeoutOfDevices = async (seconds) => {
  const r = await fetch(`${h.base}/api/v1/devicemanager/props`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: `device_connection_timeout_in_seconds=${seconds}`,
  });
  assert.equal(r.status, 200);
};

const devsimSocket = process.env.OSTREL_E2E_DEVSIM || '';
const withFaults = { skip: devsimSocket ? false : 'needs the simulator control socket: set OSTREL_E2E_DEVSIM' };
const shots = process.env.OSTREL_E2E_SHOTS || '';
if (shots) mkdirSync(shots, { recursive: true });
const shot = async (name, p = page, fullPage = true) => shots && p.screenshot({ path: join(shots, `${name}.png`), fullPage, timeout: 60000 });

/** One command to the device simulator; resolves with its answer. */
function sim(command) {
  return new Promise((resolve, reject) => {
    const c = createConnection(devsimSocket);
    let out = '';
    // zero or more data lines, then one starting with "ok" or "error:"
    const last = /(^|\n)(ok|error:)[^\n]*\n$/;
    c.on('data', (d) => {
      out += d;
      if (last.test(out)) c.end();
    });
    c.on('end', () => (/(^|\n)ok[^\n]*\n$/.test(out) ? resolve(out) : reject(new Error(`devsim ${command}: ${out}`))));
    c.on('error', reject);
    c.write(`${command}\n`);
  });
}
const chipCount = async (label) => Number(await page.locator('.chip', { hasText: label }).locator('.chip-n').innerText());
// The events page shows the box's own log where the box keeps one (kinds such as
// device_lost), else what the page saw (kinds such as lost): the same happenings.
const KINDS = { lost: ['device_lost', 'lost'], back: ['device_back', 'back'] };
const eventLines = async () =>
  page.locator('[data-testid=events] li').evaluateAll((lis) => lis.map((li) => ({ kind: li.dataset.kind, text: li.querySelector('.event-text')?.textContent ?? '' })));
const isEvent = (e, what, device) => KINDS[what].includes(e.kind) && new RegExp(`Device ${device}\\b`).test(e.text);
const eventLine = (what, device) =>
  page.locator(KINDS[what].map((k) => `[data-testid=events] li[data-kind=${k}]`).join(', '), { hasText: new RegExp(`Device ${device}\\b`) }).first();

describe('the demo box', () => {
  test('the overview lists the simulated devices', async () => {
    await open('#/');
    // alive messages come every 5 s; the first may still be on its way
    await card(1).waitFor({ timeout: 20000 });
    await card(2).waitFor({ timeout: 20000 });
    assert.match(await card(1).innerText(), /SW 1\.4/);
    assert.match(await card(2).innerText(), /SW 2\.13/);
    for (const id of [1, 2]) {
      assert.match(await card(id).locator('[data-state]').getAttribute('data-state'), /^(NEW|CONNECTED)$/);
    }
  });

  test("a loop's live values change while the page is open", async () => {
    await open('#/device/1');
    const rtemp = page.locator('[data-testid=loop-0] [data-testid=rtemp]');
    await rtemp.filter({ hasText: /\d+\.\d\s*°C/ }).waitFor({ timeout: 20000 });
    const first = await rtemp.innerText();
    // the box polls every 5 s and the simulated sensor is never quite still
    await page.waitForFunction(
      (before) => {
        const el = document.querySelector('[data-testid=loop-0] [data-testid=rtemp]');
        return el && el.textContent !== before;
      },
      await rtemp.textContent(),
      { timeout: 30000 },
    );
    assert.notEqual(await rtemp.innerText(), first);
    assert.match(await page.locator('[data-testid=loop-0] [data-testid=setpoint]').innerText(), /40\.0\s*°C/);
    // the heater's 7-bit level (0..127) is shown as a percentage
    assert.match(await page.locator('[data-testid=loop-0]').innerText(), /Heating output\s*HG\s*(\d{1,2}|100) %/);
  });

  test('a raw message gets its answer, decoded', async () => {
    await open('#/device/1?tab=console');
    await page.getByRole('button', { name: 'Quick info', exact: true }).click();
    await page.selectOption('#c-loop', '1');
    await page.locator('[data-testid=send]').click();
    const decoded = page.locator('[data-testid=decoded]');
    await decoded.waitFor();
    // loop 1 of a simulated device holds 45 °C as its set point
    assert.match(await decoded.innerText(), /Set point \(SollTemp\)\s+45\.0\s*°C/);
    assert.equal(await page.locator('[data-testid=exchanges] > li').count(), 1);
  });

  test('a file is uploaded, listed and deleted after confirmation', async () => {
    await open('#/files/config/user');
    await page.locator('[data-testid=file-list], .empty').first().waitFor();
    const body = Buffer.from('set point 42\n'.repeat(1000));
    await page.setInputFiles('#up-file', { name: 'e2e_notes.txt', mimeType: 'text/plain', buffer: body });
    await page.locator('[data-testid=upload]').click();
    await toast('Uploaded e2e_notes.txt').waitFor({ timeout: 30000 });
    const row = page.locator('[data-testid=file-e2e_notes\\.txt]');
    await row.waitFor();
    const download = await fetch(`${h.base}/api/v1/files/config/user?item=e2e_notes.txt`);
    assert.equal(download.status, 200);
    assert.ok(Buffer.from(await download.arrayBuffer()).equals(body), 'the box stored what was uploaded');

    await row.getByRole('button', { name: /Delete/ }).click();
    await dialog().waitFor();
    await dialog().getByRole('button', { name: 'Delete' }).click();
    await row.waitFor({ state: 'detached' });
    const listing = await api('files/config/user');
    assert.ok(!JSON.stringify(listing).includes('e2e_notes.txt'), 'the file is gone on the box');
  });

  test('the settings forms refuse invalid input before anything is sent', async () => {
    await open('#/settings');
    await page.locator('[data-testid=eth-form]').waitFor();
    await page.getByLabel('Static address').check();
    await page.fill('#eth-ip', '192.168.7.300');
    await page.locator('.field-error', { hasText: 'Not an IPv4 address' }).waitFor();
    assert.equal(await page.locator('[data-testid=eth-apply]').isDisabled(), true);

    await open('#/manager');
    await page.locator('[data-testid=current-timeout]', { hasText: /^\d+$/ }).waitFor();
    await page.fill('#timeout', '5');
    await page.locator('.field-error', { hasText: 'below 6 seconds' }).waitFor();
  });
});

// Faults injected through the simulator, seen where the operator looks.
describe('faults on the demo box', () => {
  after(async () => {
    if (!devsimSocket) return;
    await sim('sensor 1 0 off').catch(() => {});
    await sim('online 1').catch(() => {});
    await sim('online 2').catch(() => {});
    await setTimeoutOfDevices(30).catch(() => {});
  });

  test("a failed sensor reaches the device's card and is never shown as a temperature", withFaults, async () => {
    await open('#/');
    await card(1).waitFor({ timeout: 20000 });
    const before = await chipCount('With errors');
    await sim('sensor 1 0 on');
    await card(1).locator('[data-testid=loop-faults]', { hasText: 'Loop 0: Sensor fault' }).waitFor({ timeout: 20000 });
    assert.equal(await chipCount('With errors'), before + 1);
    await page.locator('.chip', { hasText: 'With errors' }).click();
    await card(1).waitFor();
    await shot('overview-sensor-fault');

    await open('#/device/1');
    const rtemp = page.locator('[data-testid=loop-0] [data-testid=rtemp]');
    await rtemp.filter({ hasText: 'sensor fault' }).waitFor({ timeout: 20000 });
    assert.doesNotMatch(await rtemp.innerText(), /\d\s*°C/);
    assert.match(await page.locator('[data-testid=loop-0] [data-testid=flags]').innerText(), /Sensor fault/);

    await open('#/loops');
    const row = page.locator('[data-testid=loop-row-1-0]');
    await row.waitFor({ timeout: 20000 });
    assert.match(await row.innerText(), /sensor fault/);
    assert.doesNotMatch(await row.innerText(), /-102/);

    await sim('sensor 1 0 off');
    await open('#/');
    await card(1).waitFor();
    await card(1).locator('[data-testid=loop-faults]').waitFor({ state: 'detached', timeout: 20000 });
  });

  test('after "Reset error state" the card says the errors are acknowledged and how many are stored', withFaults, async () => {
    await open('#/');
    await card(2).waitFor({ timeout: 20000 });
    await sim('error 2 42 7');
    await card(2).filter({ hasText: /New error \(\d+ stored\)/ }).waitFor({ timeout: 30000 });
    const stored = (await card(2).innerText()).match(/New error \((\d+) stored\)/)[1];

    await open('#/device/2?tab=errors');
    await page.locator('[data-testid=errlist-reset]').click();
    await dialog().waitFor();
    await dialog().getByRole('button', { name: 'Reset error state' }).click();
    await toast('Error state reset').waitFor();
    await open('#/');
    await card(2).filter({ hasText: `Acknowledged, ${stored} stored` }).waitFor({ timeout: 20000 });
    assert.doesNotMatch(await card(2).innerText(), /No error/);
  });

  test("quick info the box answers from its cache for a silent device says so, with the values' age", withFaults, async () => {
    await sim('silent 1');
    try {
      await open('#/device/1?tab=console');
      await page.waitForTimeout(12000);
      await page.getByRole('button', { name: 'Quick info', exact: true }).click();
      await page.selectOption('#c-loop', '1');
      const before = await page.locator('[data-testid=exchanges] > li').count();
      await page.locator('[data-testid=send]').click();
      await page.waitForFunction((n) => document.querySelectorAll('[data-testid=exchanges] > li').length > n, before);
      // the newest exchange is the open one
      const cached = page.locator('[data-testid=exchanges] > li').first().locator('[data-testid=cached]');
      await cached.waitFor();
      assert.match(await cached.innerText(), /from its cache, not by the device: the device last sent these values at \d\d:\d\d:\d\d box time, (\d+ s|\d+ min) ago/);
    } finally {
      await sim('online 1');
    }
  });

  test('a device that falls silent keeps its last values, marked old, and the events list it lost and back', withFaults, async () => {
    await setTimeoutOfDevices(6);
    await open('#/');
    await card(2).locator('[data-state=CONNECTED], [data-state=NEW]').waitFor({ timeout: 20000 });
    await sim('silent 2');
    await card(2).locator('[data-state=DISCONNECTED]').waitFor({ timeout: 30000 });
    const text = await card(2).innerText();
    assert.match(text, /LOOPS\s*2/i, 'the number of loops last known');
    assert.match(await card(2).locator('[data-testid=last-known]').innerText(), /Last known .*loop 0 -?\d+\.\d °C \((just now|\d+ s ago)\) · loop 1/);
    await open('#/device/2');
    await page.locator('[data-testid=loops-last-known]').waitFor();
    assert.match(await page.locator('[data-testid=loop-0] [data-testid=rtemp]').innerText(), /\d\.\d\s*°C/);

    await sim('online 2');
    await page.goto(`${h.base}/#/events`);
    // the events of this page load only: wait for the loss and the return to be seen
    await sim('silent 2');
    await eventLine('lost', 2).waitFor({ timeout: 30000 });
    await sim('online 2');
    await eventLine('back', 2).waitFor({ timeout: 30000 });
    const lines = await eventLines();
    assert.ok(lines.findIndex((e) => isEvent(e, 'back', 2)) < lines.findIndex((e) => isEvent(e, 'lost', 2)), 'newest first');
    await setTimeoutOfDevices(30);
  });

  test('while the box does not answer every card says its state is unknown', withFaults, async () => {
    await open('#/');
    await card(1).waitFor({ timeout: 20000 });
    await page.route('**/api/**', (r) => r.abort('connectionrefused'));
    try {
      await page.locator('[data-testid=offline-banner]').waitFor({ timeout: 20000 });
      const states = await page.locator('.device-card [data-state]').evaluateAll((els) => els.map((e) => e.getAttribute('data-state')));
      assert.ok(states.length >= 2);
      assert.deepEqual([...new Set(states)], ['UNKNOWN']);
    } finally {
      await page.unroute('**/api/**');
    }
    await card(1).locator('[data-state=CONNECTED], [data-state=NEW]').waitFor({ timeout: 20000 });
  });

  test('a restart of the box for a settings change raises no alarm for devices that were fine before and after', withFaults, async () => {
    await api('devicemanager/ops/save_devices');
    await open('#/');
    await card(1).locator('[data-state=CONNECTED]').waitFor({ timeout: 20000 });
    await card(2).locator('[data-state=CONNECTED]').waitFor({ timeout: 20000 });
    await page.goto(`${h.base}/#/settings`);
    // the box does not report its bitrate: nothing is chosen for the operator
    assert.equal(await page.locator('#can-bitrate').inputValue(), '');
    assert.equal(await page.locator('[data-testid=can-apply]').isDisabled(), true);
    await page.selectOption('#can-bitrate', '250000');
    await page.locator('[data-testid=can-apply]').click();
    await dialog().getByRole('button', { name: 'Set bitrate and restart' }).click();
    await page.locator('[data-testid=restart-banner]', { hasText: 'The box is back' }).waitFor({ timeout: 60000 });

    await page.goto(`${h.base}/#/`);
    await card(1).locator('[data-state=CONNECTED]').waitFor({ timeout: 30000 });
    await card(2).locator('[data-state=CONNECTED]').waitFor({ timeout: 30000 });
    await page.waitForTimeout(6000);
    await page.goto(`${h.base}/#/events`);
    // the page asks the box for its log first
    await page.locator('[data-testid=events] li').first().waitFor();
    // newest first: what came after the restart was asked for
    const all = await eventLines();
    const asked = all.findIndex((e) => /CAN bitrate/i.test(e.text) || e.kind === 'app_restarting');
    assert.ok(asked >= 0, all.map((e) => e.text).join('\n'));
    const after = all.slice(0, asked);
    for (const id of [1, 2]) {
      assert.ok(!after.some((e) => isEvent(e, 'lost', id)), `no alarm for device ${id}:\n${after.map((e) => e.text).join('\n')}`);
    }
    assert.equal(await page.locator('.toast', { hasText: 'stopped answering' }).count(), 0);
    await shot('events');
  });

  test('all loops of 127 devices in one sortable, filterable table', withFaults, async () => {
    const known = new Set([...(await sim('status')).matchAll(/^device (\d+)/gm)].map((m) => m[1]));
    for (let a = 0; a <= 126; a++) if (!known.has(String(a))) await sim(`add addr=${a},loops=4`);
    await sim('sensor 50 2 on');
    await open('#/loops');
    const rows = page.locator('[data-testid=loops-table] tbody tr');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=loops-table] tbody tr').length >= 500, null, { timeout: 60000 });
    await shot('loops-127-devices', page, false);

    await page.getByRole('button', { name: /^Actual/ }).click();
    await page.locator('th[aria-sort=ascending]', { hasText: 'Actual' }).waitFor();
    const actual = await rows.evaluateAll((trs) => trs.slice(0, 60).map((tr) => parseFloat(tr.children[2].textContent)).filter((v) => !Number.isNaN(v)));
    assert.deepEqual(actual, [...actual].sort((a, b) => a - b));

    await page.locator('.chip', { hasText: 'With faults' }).click();
    await page.locator('[data-testid=loop-row-50-2]', { hasText: 'sensor fault' }).waitFor({ timeout: 20000 });
    await page.fill('.table-search', 'device 50 ');
    assert.equal(await rows.count(), 1);

    const phone = await h.newPage({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2 });
    await phone.goto(`${h.base}/#/loops`);
    await phone.waitForFunction(() => document.querySelectorAll('[data-testid=loops-table] tbody tr').length >= 500, null, { timeout: 60000 });
    await shot('loops-127-devices-phone', phone, false);
    await phone.close();
    await sim('sensor 50 2 off');
  });
});
