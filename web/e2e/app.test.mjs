// Browser tests of the application in headless Chromium.
//   npm run e2e                                   against the stub server (started here)
//   OSTREL_E2E_BASE_URL=http://127.0.0.1:8080 npm run e2e   against a running demo
// Against a real demo only the tests that do not rely on the stub's fixed data run.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { start, usingStub } from './harness.mjs';

const stubOnly = { skip: usingStub ? false : 'needs the stub server and its fixed data' };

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

/** A device address to open: device 5 of the stub, or the first device a real box lists. */
async function someDevice() {
  if (usingStub) return '5';
  const list = await (await fetch(`${h.base}/api/v1/devicemanager/devices`)).json();
  const ids = list.map((d) => d.id).filter((id) => id !== '0');
  return ids[0] ?? '0';
}

async function open(hash) {
  await page.goto(`${h.base}/${hash}`);
}

const card = (id) => page.locator(`[data-testid=device-${id}]`);
const toast = (text) => page.locator('.toast', { hasText: text });
const dialog = () => page.locator('dialog.dialog[open]');
const calls = async () => (usingStub ? h.stub('calls') : []);

/** A picture of a state the test reached, where OSTREL_E2E_SHOTS names a folder (ctest: <build>/e2e-screenshots/app). */
async function shot(p, name) {
  const dir = process.env.OSTREL_E2E_SHOTS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await p.screenshot({ path: join(dir, `${name}.png`), fullPage: true, timeout: 60000 });
}

/** The box's alarms as a program reads them. */
async function boxAlarms(base = h.base, init = {}) {
  return (await (await fetch(`${base}/api/v1/alarms`, init)).json()).alarms;
}

async function confirmDialog(button) {
  await dialog().waitFor();
  await dialog().getByRole('button', { name: button }).click();
  await dialog().waitFor({ state: 'detached' }).catch(() => {});
  await page.waitForFunction(() => !document.querySelector('dialog.dialog[open]'));
}

describe('device overview', () => {
  test('lists every device with a colour-coded state', async () => {
    await open('#/');
    await page.locator('[data-testid=device-grid] a.device-card').first().waitFor();
    const states = await page.locator('.device-card [data-state]').evaluateAll((els) => els.map((e) => e.getAttribute('data-state')));
    assert.ok(states.length > 0);
    for (const s of states) assert.match(s, /^(NEW|CONNECTED|DISCONNECTED)$/);
  });

  test('shows identity, loops, temperature and error state; hides the unused address 0', stubOnly, async () => {
    await open('#/');
    await card(5).waitFor();
    assert.match(await card(5).innerText(), /Connected[\s\S]*Vendor 5 · Type 1[\s\S]*SW 1\.5[\s\S]*2[\s\S]*23 °C[\s\S]*New error \(4 stored\)/);
    // a loop's fault flags reach the card
    assert.match(await card(5).locator('[data-testid=loop-faults]').innerText(), /Loop 1: Heating output error/);
    assert.match(await card(9).innerText(), /New/);
    assert.match(await card(3).innerText(), /Disconnected/);
    // device type 2 reports no temperature
    assert.doesNotMatch(await card(12).innerText(), /Temperature/i);
    assert.equal(await card(0).count(), 0);
  });

  test('makes new and vanished devices obvious', stubOnly, async () => {
    await open('#/');
    await card(5).waitFor();
    await h.stub('add_device', 'id=21&state=NEW');
    await page.locator('[data-testid=device-21].fresh').waitFor();
    await toast('Device 21 found on the bus').waitFor();
    await h.stub('remove_device', 'id=21');
    await page.locator('[data-testid=ghost-21]', { hasText: 'Gone' }).waitFor();
    assert.equal(await card(21).count(), 0);
  });

  test('saves discovered devices from the notice', stubOnly, async () => {
    await open('#/');
    await card(9).waitFor();
    await page.locator('.alert', { hasText: 'newly discovered' }).getByRole('button', { name: 'Save discovered devices' }).click();
    await card(9).locator('[data-state=CONNECTED]').waitFor();
    assert.ok((await calls()).some((c) => c[0] === 'save_devices'));
  });

  test('says in words when the box does not answer, and when it is back', stubOnly, async () => {
    await open('#/');
    await card(5).waitFor();
    await h.stub('down', 'seconds=8');
    await page.locator('[data-testid=offline-banner]', { hasText: 'No connection to the box' }).waitFor();
    // the last values stay visible meanwhile
    assert.equal(await card(5).count(), 1);
    await toast('The box answers again').waitFor({ timeout: 20000 });
    await page.locator('[data-testid=offline-banner]').waitFor({ state: 'detached' });
  });
});

describe('device page', () => {
  test('shows each loop with units, flags and a chart that grows while open', stubOnly, async () => {
    await open('#/device/5');
    const loop0 = page.locator('[data-testid=loop-0]');
    await loop0.waitFor();
    assert.match(await loop0.locator('[data-testid=rtemp]').innerText(), /Actual temperature[\s\S]*RTemp[\s\S]*-?\d+\.\d\s*°C/);
    assert.match(await loop0.locator('[data-testid=setpoint]').innerText(), /\d+\.\d\s*°C/);
    assert.match(await loop0.innerText(), /Cooling output\s*DV\s*\d+ %/);
    const flags1 = await page.locator('[data-testid=loop-1] [data-testid=flags]').innerText();
    assert.match(flags1, /Heating output error/);
    assert.match(flags1, /RTemp info/);
    assert.match(await page.locator('[data-testid=loop-1] [data-testid=dtemp]').innerText(), /not present/);
    // a second sample draws a line (M..L..) for the measured temperature
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid=loop-0] svg path')].some((p) => (p.getAttribute('d') || '').includes('L')), null, {
      timeout: 20000,
    });
  });

  test('sorts the error list and clears it only after confirmation', stubOnly, async () => {
    await open('#/device/5?tab=errors');
    const rows = page.locator('[data-testid=errlist] tbody tr');
    await rows.first().waitFor();
    assert.equal(await rows.count(), 4);
    const col = async (i) => rows.evaluateAll((trs, i) => trs.map((tr) => tr.children[i].textContent), i);
    const dates = await col(0);
    assert.deepEqual(dates, [...dates].sort().reverse(), 'newest first');
    await page.getByRole('button', { name: /text id/ }).click();
    // a code the box knows no meaning for says plainly that it is a code
    assert.deepEqual(await col(1), ['code 15', 'code 2001', 'code 4012', 'code 4012']);
    await page.getByRole('button', { name: /text id/ }).click();
    assert.deepEqual(await col(1), ['code 4012', 'code 4012', 'code 2001', 'code 15']);

    await page.locator('[data-testid=errlist-clear]').click();
    await confirmDialog('Cancel');
    assert.equal(await rows.count(), 4);
    assert.ok(!(await calls()).some((c) => c[0] === 'errlist_clear'));

    await page.locator('[data-testid=errlist-clear]').click();
    await confirmDialog('Delete error list');
    await page.getByText('No errors stored for this device.').waitFor();
    assert.ok((await calls()).some((c) => c[0] === 'errlist_clear' && c[1] === 5));
  });

  test('reports a device the box does not know', async () => {
    await open('#/device/126');
    await page.locator('[data-testid=not-found]', { hasText: 'knows no device with the address 126' }).waitFor();
  });
});

describe('history', () => {
  const two = (n) => String(n).padStart(2, '0');
  // box times: the stub's local time, which is this machine's as the browser's
  const boxTime = (ms) => {
    const d = new Date(ms);
    return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
  };
  const history = async (path, from, to) => {
    const r = await fetch(`${h.base}/api/v1/devicemanager/devices/${path}?from=${boxTime(from)}&to=${boxTime(to)}`);
    assert.equal(r.status, 200);
    return r.json();
  };
  const chartOf = (p, loop) => p.locator(`[data-testid=loop-${loop}] .chart`);
  /** window and drawing of a loop's chart, read at one moment */
  const drawn = (p, loop) =>
    chartOf(p, loop).evaluate((el) => {
      const grid = el.querySelector('line.grid');
      return {
        count: Number(el.dataset.count),
        t0: Number(el.dataset.t0),
        t1: Number(el.dataset.t1),
        left: Number(grid.getAttribute('x1')),
        right: Number(grid.getAttribute('x2')),
        rtemp: el.querySelector('path[data-series=RTemp]:not(.band)').getAttribute('d'),
        label: el.querySelector('svg').getAttribute('aria-label'),
      };
    });
  const filled = (p, loop) => p.waitForFunction((l) => Number(document.querySelector(`[data-testid=loop-${l}] .chart`)?.dataset.count) > 0, loop);
  /** what the chart's legend says for the point under its cursor: time and the three temperatures */
  const cursor = async (p, loop, key) => (await cursorIn(p, loop, key)).at;
  /** the same with the window the chart showed at that moment */
  const cursorIn = async (p, loop, key) => {
    const svg = chartOf(p, loop).locator('svg');
    await svg.focus();
    await svg.press(key);
    return chartOf(p, loop).evaluate((el) => ({
      t0: Number(el.dataset.t0),
      t1: Number(el.dataset.t1),
      at: {
        time: el.querySelector('[data-testid=chart-time]')?.textContent ?? '',
        values: ['RTemp', 'DTemp', 'SollTemp'].map((k) => el.querySelector(`[data-series=${k}] b`).textContent),
      },
    }));
  };
  const shown = (pt) => ({
    time: pt.time.slice(11),
    values: ['RTemp', 'DTemp', 'SollTemp'].map((k) => (pt[k] === null ? '—' : `${pt[k].toFixed(1)} °C`)),
  });

  test('a device page opened fresh charts the last hour from the box, a reload the same points, and it grows', stubOnly, async () => {
    const p = await h.newPage();
    await p.goto(`${h.base}/#/device/5`);
    await filled(p, 0);
    const before = await drawn(p, 0);
    assert.equal(before.t1 - before.t0, 3_600_000);
    const box = (await history('5/cloops/0/history', before.t0, before.t1)).points;
    assert.equal(box[0].time < boxTime(before.t0 + 60_000).replace('T', ' '), true, 'the box holds the whole hour');
    // a value stored in the very second the page read its window may come on top
    assert.ok(box.length - before.count <= 1 && box.length >= before.count, `${before.count} points charted, ${box.length} in the box`);
    assert.match(before.label, /The last 1 h: Actual \(RTemp\) from -?\d+\.\d to -?\d+\.\d °C, last/);

    // the cursor reads the values as the box stored them, oldest and newest (of the window at that moment)
    const first = await cursorIn(p, 0, 'Home');
    assert.deepEqual(first.at, shown((await history('5/cloops/0/history', first.t0, first.t1)).points[0]));
    const end = await cursorIn(p, 0, 'End');
    const last = end.at;
    const newest = (await history('5/cloops/0/history', end.t0, end.t1)).points;
    // again the one value that may have been stored in the second of "to"
    assert.ok([newest.length - 1, newest.length - 2].some((i) => newest[i] && last.time === shown(newest[i]).time), `${last.time} is not the box's newest`);
    assert.deepEqual(last, shown(newest.find((x) => x.time.endsWith(last.time))));

    await p.reload();
    await filled(p, 0);
    const again = await drawn(p, 0);
    assert.ok(again.t0 >= before.t0 && again.t0 - before.t0 < 120_000);
    // the newest point before the reload is there again with the same values: step back to it
    let seen = await cursor(p, 0, 'End');
    for (let i = 0; i < 60 && seen.time !== last.time; i++) seen = await cursor(p, 0, 'ArrowLeft');
    assert.deepEqual(seen, last);
    assert.ok(Math.abs(again.count - before.count) < 30, `${before.count} points before the reload, ${again.count} after`);

    // new values keep coming while the page is open
    await p.waitForFunction((t) => Number(document.querySelector('[data-testid=loop-0] .chart')?.dataset.t1) > t + 5000, again.t1, { timeout: 30000 });
    const later = await cursor(p, 0, 'End');
    assert.notEqual(later.time, last.time);
    await p.close();
  });

  test('a gap in the history is drawn as a gap', stubOnly, async () => {
    const p = await h.newPage();
    await p.goto(`${h.base}/#/device/5`);
    await filled(p, 0);
    const d = await drawn(p, 0);
    const box = (await history('5/cloops/0/history', d.t0, d.t1)).points;
    const at = (pt) => new Date(pt.time.replace(' ', 'T')).getTime();
    const gaps = box.slice(1).filter((pt, i) => at(pt) - at(box[i]) > 10_000);
    assert.ok(gaps.length >= 1, 'the stub has a gap in the last hour of device 5');
    // one line per stretch without a gap, each starting where the box's values start again
    const starts = [...d.rtemp.matchAll(/M(-?[\d.]+),/g)].map((m) => Number(m[1]));
    assert.equal(starts.length, gaps.length + 1, d.rtemp.slice(0, 200));
    const x = (t) => d.left + ((t - d.t0) / (d.t1 - d.t0)) * (d.right - d.left);
    gaps.forEach((pt, i) => assert.ok(Math.abs(starts[i + 1] - x(at(pt))) < 2, `line ${i + 1} starts at ${starts[i + 1]}, the values at ${x(at(pt))}`));
    assert.match(d.label, new RegExp(`${gaps.length} gaps? in the values`));

    // at minutes (24 h) the band of lowest to highest value goes with the average line
    await p.getByRole('toolbar', { name: 'Time range of the charts' }).getByRole('button', { name: '24 h' }).click();
    await p.waitForFunction(() => Number(document.querySelector('[data-testid=loop-0] .chart')?.dataset.t1) - Number(document.querySelector('[data-testid=loop-0] .chart')?.dataset.t0) === 86_400_000);
    await chartOf(p, 0).locator('path.band[data-series=RTemp]').waitFor();
    assert.match((await drawn(p, 0)).label, /The last 24 h, minute averages/);
    await p.close();
  });

  test('the device page downloads the CSV of the range shown, as the box sends it', stubOnly, async () => {
    const p = await h.newPage({ acceptDownloads: true });
    await p.goto(`${h.base}/#/device/5`);
    await filled(p, 0);
    await p.getByRole('toolbar', { name: 'Time range of the charts' }).getByRole('button', { name: '15 min' }).click();
    await p.waitForFunction(() => Number(document.querySelector('[data-testid=loop-0] .chart')?.dataset.t1) - Number(document.querySelector('[data-testid=loop-0] .chart')?.dataset.t0) === 900_000);
    // the link covers the window the charts show
    const shownNow = await p.evaluate(() => ({
      t0: Number(document.querySelector('[data-testid=loop-0] .chart').dataset.t0),
      from: new URL(document.querySelector('[data-testid=device-csv]').href).searchParams.get('from'),
    }));
    assert.equal(shownNow.from, boxTime(shownNow.t0));
    const link = p.locator('[data-testid=device-csv]');
    const [download] = await Promise.all([p.waitForEvent('download'), link.click()]);
    assert.equal(download.suggestedFilename(), 'device5-history.csv');
    // the range of the file as it was asked for at the click (the link moves on with the charts)
    const href = new URL(download.url());
    const lines = (await readFile(await download.path(), 'utf8')).trim().split(/\r?\n/);
    assert.equal(lines[0], 'time,cloop,RTemp,DTemp,SollTemp,SV_Out,DV_Out,HG_Out,faults');

    const from = new Date(href.searchParams.get('from')).getTime();
    const to = new Date(href.searchParams.get('to')).getTime();
    assert.ok(to - from === 900_000 && from >= shownNow.t0, `the file covers ${href.searchParams.get('from')} to ${href.searchParams.get('to')}`);
    const box = await history('5/history', from, to);
    const cell = (v) => (v === null ? '' : String(v));
    const expected = box.cloops.flatMap((c) =>
      c.points.map((pt) => [pt.time, c.cloop, ...['RTemp', 'DTemp', 'SollTemp', 'SV_Out', 'DV_Out', 'HG_Out'].map((k) => cell(pt[k])), pt.faults.join('|')]),
    );
    // a value stored in the very second of "to" may have come between the two reads
    const toText = href.searchParams.get('to').replace('T', ' ');
    const rows = lines
      .slice(1)
      .map((l) => l.split(','))
      .filter((r) => r[0] !== toText);
    expected.splice(0, expected.length, ...expected.filter((r) => r[0] !== toText));
    // numbers as numbers: the stub writes 21.0 where the JSON says 21
    const norm = (r) => r.map((c, i) => (i >= 2 && i <= 7 && c !== '' ? String(Number(c)) : c));
    assert.deepEqual(rows.map(norm), expected.map(norm));
    assert.ok(rows.filter((r) => r[1] === '1').every((r) => r[8] === 'HG_Err|RTemp_Info'), 'the faults of loop 1');
    assert.ok(rows.filter((r) => r[1] === '0').length >= 170, `${rows.length} rows for 15 min of two loops`);
    await p.close();
  });

  test('the loops table downloads the CSV of one loop for the range chosen', stubOnly, async () => {
    const p = await h.newPage({ acceptDownloads: true });
    await p.goto(`${h.base}/#/loops`);
    await p.getByRole('toolbar', { name: 'Time range of the CSV files' }).getByRole('button', { name: '24 h' }).click();
    const link = p.locator('[data-testid=loop-row-5-1] [data-testid=loop-csv]');
    await link.filter({ hasText: '24 h' }).waitFor();
    const [download] = await Promise.all([p.waitForEvent('download'), link.click()]);
    assert.equal(download.suggestedFilename(), 'device5-cloop1-history.csv');
    const lines = (await readFile(await download.path(), 'utf8')).trim().split(/\r?\n/);
    assert.match(lines[0], /^time,cloop,RTemp_min,RTemp_avg,RTemp_max,DTemp_min,/);
    const rows = lines.slice(1).map((l) => l.split(','));
    // a day of minutes but the few the stub's device was away
    assert.ok(rows.length > 1400 && rows.length <= 1441, `${rows.length} minutes`);
    assert.ok(rows.every((r) => r[1] === '1' && r[r.length - 1] === 'HG_Err|RTemp_Info'));
    const span = new Date(rows[rows.length - 1][0].replace(' ', 'T')) - new Date(rows[0][0].replace(' ', 'T'));
    assert.ok(span > 23.5 * 3_600_000 && span <= 86_400_000, `the minutes span ${span} ms`);
    await p.close();
  });
});

describe('message console', () => {
  test('checks identifier and payload before sending', async () => {
    await open(`#/device/${await someDevice()}?tab=console`);
    const send = page.locator('[data-testid=send]');
    for (const [text, msg] of [
      ['0g', 'Only hexadecimal digits'],
      ['abc', 'Odd number of hex digits'],
      ['1 2', 'exactly two hex digits'],
      ['00 11 22 33 44 55 66 77 88', 'At most 8 bytes'],
    ]) {
      await page.fill('#c-payload', text);
      await page.locator('.field-error', { hasText: msg }).waitFor();
      assert.equal(await send.isDisabled(), true);
    }
    await page.fill('#c-payload', '0a 1B');
    await page.getByText('2 bytes: 0A 1B').waitFor();
    await page.fill('#c-id', '16383');
    await page.locator('.field-error', { hasText: 'at most 16382' }).waitFor();
    await page.fill('#c-id', '0x10');
    assert.equal(await send.isDisabled(), false);
  });

  test('sends by id-type name and decodes the answer field by field', stubOnly, async () => {
    await open('#/device/5?tab=console');
    await page.getByRole('button', { name: 'Latest error entry' }).click();
    await page.locator('[data-testid=send]').click();
    const decoded = page.locator('[data-testid=decoded]');
    await decoded.waitFor();
    const text = await decoded.innerText();
    assert.match(text, /Error address\s+17/);
    assert.match(text, /Text id\s+4012/);
    assert.match(text, /03-14 09:26:55/);
    assert.ok((await calls()).some((c) => c[0] === 'send_message' && c[1] === 5 && c[2] === 3 && c[4] === 0));

    await page.getByRole('button', { name: 'Quick info', exact: true }).click();
    await page.selectOption('#c-loop', '1');
    await page.locator('[data-testid=send]').click();
    await page.locator('[data-testid=exchanges] > li').nth(1).waitFor();
    assert.match(await page.locator('[data-testid=decoded]').innerText(), /HG error\s+yes/);
    assert.equal(await page.locator('[data-testid=exchanges] > li').count(), 2);
  });

  test('says when the device does not answer', stubOnly, async () => {
    await open('#/device/3?tab=console');
    await page.getByRole('button', { name: 'Latest error entry' }).click();
    await page.locator('[data-testid=send]').click();
    await page.locator('.alert-warn', { hasText: 'did not answer' }).waitFor();
  });
});

describe('settings', () => {
  test('checks the static Ethernet fields and warns before the restart', stubOnly, async () => {
    await open('#/settings');
    await page.locator('#ethernet .kv', { hasText: '192.168.1.20' }).waitFor();
    await page.getByLabel('Static address').check();
    await page.fill('#eth-ip', '192.168.1.300');
    await page.locator('.field-error', { hasText: 'Not an IPv4 address' }).waitFor();
    assert.equal(await page.locator('[data-testid=eth-apply]').isDisabled(), true);
    await page.fill('#eth-ip', '192.168.1.30');
    await page.fill('#eth-gw', '10.0.0.1');
    await page.locator('.field-error', { hasText: 'same subnet' }).waitFor();
    await page.fill('#eth-gw', '192.168.1.1');
    await page.locator('[data-testid=eth-apply]').click();
    await dialog().getByText('restarts its server').waitFor();
    await confirmDialog('Apply and restart');
    const banner = page.locator('[data-testid=restart-banner]');
    await banner.getByText('New address:').waitFor();
    await banner.getByText('The box is back').waitFor({ timeout: 30000 });
    const eth = (await calls()).filter((c) => c[0] === 'eth').pop();
    assert.deepEqual(eth[1], { type: 'static', ip: '192.168.1.30', subnet_mask: '255.255.255.0', gateway: '192.168.1.1' });
  });

  test('sets the CAN bitrate after confirmation', stubOnly, async () => {
    await open('#/settings');
    await page.selectOption('#can-bitrate', '500000');
    await page.locator('[data-testid=can-apply]').click();
    await confirmDialog('Set bitrate and restart');
    const banner = page.locator('[data-testid=restart-banner]', { hasText: 'CAN bitrate set to 500 kbit/s' });
    await banner.getByText('The box is back').waitFor({ timeout: 30000 });
    assert.ok((await calls()).some((c) => c[0] === 'bitrate' && c[1] === 500000));
  });

  test("sets the box clock from this computer's clock", stubOnly, async () => {
    await open('#/settings');
    await page.locator('[data-testid=box-clock]', { hasText: /\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}/ }).waitFor();
    await page.locator('[data-testid=use-local-clock]').click();
    await toast('Box clock set to').waitFor();
    const c = (await calls()).filter((x) => x[0] === 'clock').pop();
    assert.match(c[1], /^\d{4}-\d{2}-\d{2}$/);
    assert.match(c[2], /^\d{2}:\d{2}:\d{2}$/);
  });

  test('reboots after confirmation and notices when the box is back', stubOnly, async () => {
    await open('#/settings');
    await page.locator('[data-testid=reboot]').click();
    await confirmDialog('Reboot now');
    const banner = page.locator('[data-testid=restart-banner]');
    await banner.getByText('does not answer yet').waitFor();
    await banner.getByText('The box is back').waitFor({ timeout: 30000 });
  });

  test('device manager: refuses a too small alive timeout and applies a good one', stubOnly, async () => {
    await open('#/manager');
    await page.locator('[data-testid=current-timeout]', { hasText: '30' }).waitFor();
    await page.fill('#timeout', '5');
    await page.locator('.field-error', { hasText: 'below 6 seconds' }).waitFor();
    await page.fill('#timeout', '45');
    await page.getByRole('button', { name: 'Apply to all devices' }).click();
    await toast('Alive timeout set to 45 s').waitFor();
    await page.locator('[data-testid=current-timeout]', { hasText: '45' }).waitFor();
  });
});

describe('files', () => {
  test('lists the file areas', async () => {
    await open('#/files/config/user');
    await page.locator('[data-testid=file-list], .empty').first().waitFor();
    assert.equal(await page.locator('.alert-err').count(), 0);
  });

  test('shows each file with its size and time', stubOnly, async () => {
    await open('#/files/config/user');
    await page.locator('[data-testid=file-plant\\.json] [data-testid=file-details]', { hasText: '24 B · 2026-12-31 23:59:58' }).waitFor();
    // a folder has neither
    assert.equal(await page.locator('[data-testid=file-recipes] [data-testid=file-details]').count(), 0);
  });

  test('browses, uploads with progress, refuses bad names and deletes after confirmation', stubOnly, async () => {
    await open('#/files/config/user');
    await page.locator('[data-testid=file-recipes]').getByRole('link').click();
    await page.locator('[data-testid=file-recipe_1\\.json]').waitFor();

    // slow the upload down so that the progress can be seen
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 512 * 1024 });
    await page.setInputFiles('#up-file', { name: 'my notes-1.txt', mimeType: 'text/plain', buffer: Buffer.alloc(1536 * 1024, 65) });
    assert.equal(await page.inputValue('#up-name'), 'my_notes_1.txt');
    await page.fill('#up-name', 'my-notes.txt');
    await page.locator('.field-error', { hasText: 'Only letters' }).waitFor();
    assert.equal(await page.locator('[data-testid=upload]').isDisabled(), true);
    await page.fill('#up-name', 'notes.txt');
    await page.locator('[data-testid=upload]').click();
    await page.locator('[data-testid=upload-progress] [role=progressbar]').waitFor();
    await toast('Uploaded recipes/notes.txt').waitFor({ timeout: 30000 });
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    await page.locator('[data-testid=file-notes\\.txt]').waitFor();
    assert.ok((await calls()).some((c) => c[0] === 'put' && c[1] === 'config/user' && c[2] === 'recipes/notes.txt' && c[3] === 1536 * 1024));

    await page.locator('[data-testid=file-notes\\.txt]').getByRole('button', { name: /Delete/ }).click();
    await confirmDialog('Delete');
    await page.locator('[data-testid=file-notes\\.txt]').waitFor({ state: 'detached' });

    // the box refuses to delete a folder that is not empty; say so
    await open('#/files/config/user');
    await page.locator('[data-testid=file-recipes]').getByRole('button', { name: /Delete/ }).click();
    await confirmDialog('Delete');
    await toast('it is not empty').waitFor();
  });

  test('update area: only update.img, shown with its size', stubOnly, async () => {
    await open('#/files/update');
    await page.locator('[data-testid=no-update]').waitFor();
    await page.setInputFiles('#up-file', { name: 'firmware-v2.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(3000, 1) });
    await page.getByText('stored as update.img').waitFor();
    await page.locator('[data-testid=upload]').click();
    await toast('Uploaded update.img').waitFor();
    await page.locator('[data-testid=file-update\\.img]', { hasText: '2.9 KiB' }).waitFor();
  });
});

describe('phone width', () => {
  test('no page is wider than a 390 px screen', async () => {
    const phone = await h.newPage({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    const d = await someDevice();
    for (const hash of ['#/', '#/loops', '#/events', `#/device/${d}`, `#/device/${d}?tab=errors`, `#/device/${d}?tab=console`, '#/manager', '#/settings', '#/files/config/user', '#/files/update']) {
      await phone.goto(`${h.base}/${hash}`);
      await phone.locator('.page-head').waitFor();
      await phone.waitForTimeout(300); // let the first answers render
      const w = await phone.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(w <= 390, `${hash} is ${w} px wide`);
    }
  });
});

describe('operator safety and small faults', () => {
  const destructive = [
    { name: 'reboot the box', hash: '#/settings', button: '[data-testid=reboot]', call: 'reboot' },
    { name: 'delete a file', hash: '#/files/config/user', button: '[data-testid=file-plant\\.json] button:has-text("Delete")', call: 'delete' },
  ];
  for (const c of destructive) {
    test(`pressing Enter twice does not ${c.name}: the confirmation focuses Cancel`, stubOnly, async () => {
      await h.stub('reset_calls');
      await open(c.hash);
      await page.locator(c.button).focus();
      await page.keyboard.press('Enter');
      await dialog().waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Cancel');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => !document.querySelector('dialog.dialog[open]'));
      assert.ok(!(await calls()).some((x) => x[0] === c.call), `${c.call} was called`);
    });
  }

  test('the file viewer closes when its file is deleted', stubOnly, async () => {
    await open('#/files/config/user');
    const row = page.locator('[data-testid=file-plant\\.json]');
    await row.getByRole('button', { name: /View/ }).click();
    await page.locator('[data-testid=file-view]').waitFor();
    await row.getByRole('button', { name: /Delete/ }).click();
    await confirmDialog('Delete');
    await page.locator('[data-testid=file-view]').waitFor({ state: 'detached' });
  });

  test('an unknown file area says "not found"', async () => {
    await open('#/files/nowhere');
    await page.locator('[data-testid=not-found]', { hasText: 'no file area "nowhere"' }).waitFor();
  });

  test('the console offers process data only for the loops the device has', stubOnly, async () => {
    await open('#/device/12?tab=console');
    const options = () => page.locator('#c-loop option').allInnerTexts();
    await page.waitForFunction(() => document.querySelectorAll('#c-loop option').length === 1);
    assert.deepEqual(await options(), ['0']);
    // an error request uses the field as a flag
    await page.selectOption('#c-type', '3');
    assert.deepEqual(await options(), ['0', '1', '2', '3']);
  });

  test("a chart's unit stays clear of its tick labels and a new chart is not pushed to one edge", stubOnly, async () => {
    await open('#/device/5');
    const svg = page.locator('[data-testid=loop-0] svg');
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid=loop-0] svg path')].some((p) => (p.getAttribute('d') || '').includes('L')), null, {
      timeout: 20000,
    });
    const g = await svg.evaluate((el) => {
      const box = (e) => e.getBoundingClientRect();
      const unit = box(el.querySelector('text.unit'));
      const ticks = [...el.querySelectorAll('text.axis:not(.unit)')].map(box);
      const overlap = ticks.some((t) => t.left < unit.right && unit.left < t.right && t.top < unit.bottom && unit.top < t.bottom);
      const xs = [...el.querySelector('path').getAttribute('d').matchAll(/[ML](-?[\d.]+),/g)].map((m) => Number(m[1]));
      const grid = [...el.querySelectorAll('line.grid')][0];
      return { overlap, mid: (Math.min(...xs) + Math.max(...xs)) / 2, left: Number(grid.getAttribute('x1')), right: Number(grid.getAttribute('x2')) };
    });
    assert.equal(g.overlap, false, 'the unit overlaps a tick label');
    const width = g.right - g.left;
    assert.ok(Math.abs(g.mid - (g.left + width / 2)) < width / 4, `the values sit at ${g.mid} in ${g.left}..${g.right}`);
  });

  for (const scheme of ['light', 'dark']) {
    test(`chips, badges and notices are readable in ${scheme} mode (contrast at least 4.5:1)`, stubOnly, async () => {
      const p = await h.newPage({ colorScheme: scheme });
      const low = [];
      for (const hash of ['#/', '#/device/5', '#/loops']) {
        await p.goto(`${h.base}/${hash}`);
        await p.locator('.device-card .badge, [data-testid=loop-0] .badge, [data-testid=loops-table]').first().waitFor();
        low.push(
          ...(await p.evaluate(() => {
            const rgba = (s) => (s.match(/[\d.]+/g) || []).map(Number);
            const lum = ([r, g, b]) => {
              const f = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
              return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
            };
            const background = (el) => {
              for (let e = el; e; e = e.parentElement) {
                const c = rgba(getComputedStyle(e).backgroundColor);
                if (c.length === 3 || (c.length === 4 && c[3] > 0.5)) return c;
              }
              return rgba(getComputedStyle(document.documentElement).backgroundColor);
            };
            const out = [];
            for (const el of document.querySelectorAll('.chip, .badge, .state, .alert, .banner, .stale, .fresh-tag, .tabs a, .nav a')) {
              const fg = rgba(getComputedStyle(el).color);
              const [a, b] = [lum(fg), lum(background(el))].sort((x, y) => y - x);
              const ratio = (a + 0.05) / (b + 0.05);
              if (ratio < 4.5) out.push(`${location.hash} ${el.className} "${el.textContent.trim().slice(0, 30)}" ${ratio.toFixed(2)}`);
            }
            return out;
          })),
        );
      }
      await p.close();
      assert.deepEqual(low, []);
    });
  }
});


describe('events and alarms', () => {
  test('a fresh tab shows the events the box logged before it was opened, also after a reload', stubOnly, async () => {
    await h.stub('set_flags', 'id=12&loop=0&flags=SV_Err');
    const tab = await h.newPage();
    await tab.goto(`${h.base}/#/events`);
    const raised = tab.locator('[data-testid=events][data-source=box] li[data-kind=loop_fault_raised]', { hasText: 'Device 12 loop 0' });
    await raised.waitFor();
    // from before this page (and any other) was opened
    await tab.locator('[data-testid=events] li[data-kind=app_started]').first().waitFor();
    assert.match(await raised.locator('time').innerText(), /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
    await h.stub('set_flags', 'id=12&loop=0&flags=');
    await tab.locator('[data-testid=events] li[data-kind=loop_fault_cleared]', { hasText: 'Device 12 loop 0' }).waitFor();
    await shot(tab, 'events-from-the-box');
    await tab.reload();
    await raised.waitFor();
    await tab.close();
  });

  test('an alarm shows on every page until it is acknowledged', stubOnly, async () => {
    await h.stub('add_error', 'id=12&text=77');
    await open('#/settings');
    const bar = page.locator('[data-testid=alarm-bar]');
    await bar.waitFor();
    const more = bar.getByRole('button', { name: /^Show all/ });
    if (await more.count()) await more.click();
    const line = bar.locator('[data-testid="alarm-error_new/12"]');
    await line.waitFor();
    await shot(page, 'alarm-bar');
    await line.getByRole('button', { name: 'Acknowledge' }).click();
    await line.waitFor({ state: 'detached' });
    // still active, so the box keeps it, acknowledged
    await open('#/events');
    const row = page.locator('[data-testid="alarm-row-error_new/12"]');
    await row.getByText(/active since .* · acknowledged \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}/).waitFor();
    assert.ok((await calls()).some((c) => c[0] === 'acknowledge' && c[1] === 'error_new/12'));
    // resetting the error state clears it, and acknowledged and cleared it is gone
    await fetch(`${h.base}/api/v1/devicemanager/devices/12/ops/errlist_reset`);
    await row.waitFor({ state: 'detached' });
  });

  test('a silent bus is one alarm: no alarm and no toast per device', stubOnly, async () => {
    await open('#/');
    await card(5).waitFor();
    const lostBefore = (await boxAlarms()).filter((a) => a.kind === 'device_lost').map((a) => a.id);
    await h.stub('bus_silent');
    await page.locator('[data-testid=alarm-bar] [data-kind=bus_silent]').waitFor();
    // the devices time out with the bus: every card says so
    await page.waitForFunction(() => {
      const states = [...document.querySelectorAll('.device-card [data-state]')].map((e) => e.getAttribute('data-state'));
      return states.length > 0 && states.every((s) => s === 'DISCONNECTED');
    });
    const alarms = await boxAlarms();
    assert.deepEqual(alarms.filter((a) => a.kind === 'device_lost').map((a) => a.id), lostBefore);
    assert.equal(alarms.filter((a) => a.kind === 'bus_silent').length, 1);
    // the bar counts what the box holds once the page read it
    const unacked = alarms.filter((a) => a.acknowledged === '').length;
    await page.locator('[data-testid=alarm-count]', { hasText: `${unacked} alarms` }).waitFor();
    assert.equal(await page.locator('.toast', { hasText: /stopped answering/ }).count(), 0);
    await shot(page, 'bus-silent-overview');

    await h.stub('bus_back');
    await card(5).locator('[data-state=CONNECTED]').waitFor();
    // all back in one poll: one toast for them all
    assert.equal(await page.locator('.toast', { hasText: /Device \d+ is back/ }).count(), 0);
    const silent = page.locator('[data-testid=alarm-bar] [data-kind=bus_silent]');
    await silent.locator('.badge', { hasText: 'cleared' }).waitFor();
    await silent.getByRole('button', { name: 'Acknowledge' }).click();
    await silent.waitFor({ state: 'detached' });
    assert.equal((await boxAlarms()).filter((a) => a.kind === 'bus_silent').length, 0);
  });
});

describe('one truth on every page', () => {
  test('while the box does not answer, the device page and the overview say "Unknown" and the loops table calls every value old', stubOnly, async () => {
    await open('#/device/5');
    await page.locator('h1 [data-state=CONNECTED]').waitFor();
    const overview = await h.newPage();
    await overview.goto(`${h.base}/#/`);
    await overview.locator('[data-testid=device-5] [data-state=CONNECTED]').waitFor();
    const loops = await h.newPage();
    await loops.goto(`${h.base}/#/loops`);
    await loops.locator('[data-testid=loop-row-5-0]').waitFor();
    await h.stub('down', 'seconds=12');
    await page.locator('h1 [data-state=UNKNOWN]').waitFor();
    await page.locator('[data-testid=device-unknown]').waitFor();
    assert.equal(await page.locator('[data-testid=loop-0] .stale', { hasText: 'The box does not answer' }).count(), 1);
    await shot(page, 'device-box-unreachable');
    await overview.locator('[data-testid=device-5] [data-state=UNKNOWN]').waitFor();
    // the chips count what the cards show
    const chips = await overview.locator('.chips[role=toolbar] .chip').allInnerTexts();
    assert.ok(chips.some((c) => /^Unknown\s*\d+$/.test(c)), chips.join(' | '));
    assert.ok(chips.some((c) => /^Connected\s*0$/.test(c)), chips.join(' | '));
    await shot(overview, 'overview-box-unreachable');
    await loops.locator('[data-testid=loop-row-5-0] .stale-tag', { hasText: 'box not answering' }).waitFor();
    const notCurrent = await loops.locator('.chip', { hasText: 'Not current' }).innerText();
    const all = await loops.locator('.chip', { hasText: 'All' }).innerText();
    assert.equal(notCurrent.replace(/\D/g, ''), all.replace(/\D/g, ''));
    await page.locator('h1 [data-state=CONNECTED]').waitFor({ timeout: 30000 });
    await overview.close();
    await loops.close();
  });

  test('the Ethernet dialog announces no new address when only the gateway changes, and says what the box reports after the restart', stubOnly, async () => {
    const eth = await (await fetch(`${h.base}/api/v1/system/network/devices/eth0/props`)).json();
    await open('#/settings');
    await page.locator('#ethernet .kv', { hasText: eth.ip }).waitFor();
    await page.getByLabel('Static address').check();
    assert.equal(await page.inputValue('#eth-ip'), eth.ip);
    const gateway = eth.gateway === '192.168.1.254' ? '192.168.1.253' : '192.168.1.254';
    await page.fill('#eth-gw', gateway);
    await page.locator('[data-testid=eth-apply]').click();
    await dialog().getByText('restarts its server').waitFor();
    assert.equal(await dialog().locator('[data-testid=new-address]').count(), 0);
    assert.doesNotMatch(await dialog().innerText(), /new address|address changes|will answer at/i);
    await confirmDialog('Apply and restart');
    const banner = page.locator('[data-testid=restart-banner]');
    await banner.getByText('The box is back').waitFor({ timeout: 30000 });
    assert.equal(await banner.getByText('New address').count(), 0);
    await page.locator('[data-testid=eth-outcome]', { hasText: `gateway ${gateway}, as applied` }).waitFor();
  });

  test('a phone shows every navigation item, and the notices leave the first device in view', stubOnly, async () => {
    await h.stub('add_device', 'id=23&state=NEW');
    const phone = await h.newPage({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    await phone.goto(`${h.base}/#/`);
    await phone.locator('[data-testid=alarm-bar]').waitFor();
    await phone.locator('.alert', { hasText: 'newly discovered' }).waitFor();
    const first = phone.locator('[data-testid=device-grid] a.device-card').first();
    await first.waitFor();
    const top = (await first.boundingBox()).y;
    assert.ok(top + 120 < 844, `the first device starts at ${top} px`);
    for (const link of await phone.locator('nav.nav a').all()) {
      const b = await link.boundingBox();
      assert.ok(b && b.x >= 0 && b.x + b.width <= 390, `${await link.innerText()} is out of sight`);
    }
    await shot(phone, 'phone-overview');
    await phone.close();
    await h.stub('remove_device', 'id=23');
  });

  test('the overview puts devices that need the operator first and offers a table for many devices', stubOnly, async () => {
    // a page of its own: the view chosen is kept in the browser
    const p = await h.newPage();
    await p.goto(`${h.base}/#/`);
    await p.locator('[data-testid=device-12]').waitFor();
    const order = await p.locator('[data-testid=device-grid] a.device-card').evaluateAll((els) => els.map((e) => e.dataset.testid));
    // 5 has a loop fault, 3 is lost: both before 9 and 12, which are fine
    for (const [first, later] of [['device-5', 'device-9'], ['device-3', 'device-12']]) {
      assert.ok(order.indexOf(first) < order.indexOf(later), order.join(' '));
    }
    await p.locator('[data-testid=view-table]').click();
    await p.locator('[data-testid=device-row-5]', { hasText: 'Heating output error' }).waitFor();
    assert.equal(await p.locator('a.device-card').count(), 0);
    await shot(p, 'overview-table');
    await p.close();
  });

  test('a skip link leads the keyboard past the navigation to the devices', stubOnly, async () => {
    await open('#/');
    await card(5).waitFor();
    await page.keyboard.press('Tab');
    assert.match(await page.evaluate(() => document.activeElement?.textContent ?? ''), /Skip to the devices/);
    await page.keyboard.press('Enter');
    await page.keyboard.press('Tab');
    assert.match(await page.evaluate(() => document.activeElement?.getAttribute('data-testid') ?? ''), /^device-\d+$/);
  });

  test('info bits show as information, not as warnings', stubOnly, async () => {
    await open('#/device/5');
    const flags = page.locator('[data-testid=loop-1] [data-testid=flags]');
    await flags.waitFor();
    assert.equal(await flags.locator('.badge-info', { hasText: 'RTemp info' }).count(), 1);
    assert.equal(await flags.locator('.badge-warn').count(), 0);
  });
});

describe('login', () => {
  const LOGINS = 'admin:secret:full,reader:pw:read';
  let hl;
  before(async () => {
    if (usingStub) hl = await start({ stubArgs: ['--login', LOGINS] });
  });
  after(async () => {
    await hl?.close();
  });

  test('the page shows who is logged in, acknowledges under that name and logs out', stubOnly, async () => {
    const p = await hl.newPage({ httpCredentials: { username: 'admin', password: 'secret' } });
    await p.goto(`${hl.base}/#/events`);
    await p.locator('[data-testid=session]', { hasText: 'admin' }).waitFor();
    const row = p.locator('[data-testid="alarm-row-device_lost/3"]');
    await row.getByRole('button', { name: 'Acknowledge' }).click();
    await row.getByText(/acknowledged .* by admin/).waitFor();
    await shot(p, 'login-acknowledged-by-admin');
    await p.locator('[data-testid=logout]').click();
    await p.locator('[data-testid=logged-out]').waitFor();
    await shot(p, 'logged-out');
    const c = await hl.stub('calls');
    assert.ok(c.some((x) => x[0] === 'acknowledge' && x[1] === 'device_lost/3' && x[2] === 'admin'));
    assert.ok(c.some((x) => x[0] === 'logout' && x[1] === 'admin'));
  });

  test('a read-only user sees the alarms but cannot acknowledge them', stubOnly, async () => {
    const p = await hl.newPage({ httpCredentials: { username: 'reader', password: 'pw' } });
    await p.goto(`${hl.base}/#/`);
    await p.locator('[data-testid=session]', { hasText: 'reader (read only)' }).waitFor();
    const ack = p.locator('[data-testid=alarm-bar] button', { hasText: /^Acknowledge/ }).first();
    await ack.waitFor();
    assert.equal(await ack.isDisabled(), true);
    const status = await p.evaluate(async () => {
      const r = await fetch('api/v1/alarms/ops/acknowledge', {
        method: 'POST',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
        body: 'id=all',
      });
      return r.status;
    });
    assert.equal(status, 403);
  });
});
