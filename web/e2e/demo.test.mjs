// Browser tests against the real demo: ostrelserver with the device simulator's
// three default devices (address 1 with 4 loops, 2 with 2 loops, 3 that comes
// and goes) on an emulated bus.
//   OSTREL_E2E_BASE_URL=http://127.0.0.1:8080 npm run e2e:demo
// tests/web/e2e-demo.sh starts such a demo in a throw-away directory and runs this.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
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
    assert.match(await page.locator('[data-testid=loop-0]').innerText(), /HG output\s*(\d{1,2}|100) %/);
  });

  test('a raw message gets its answer, decoded', async () => {
    await open('#/device/1?tab=console');
    await page.getByRole('button', { name: 'Quick info', exact: true }).click();
    await page.selectOption('#c-loop', '1');
    await page.locator('[data-testid=send]').click();
    const decoded = page.locator('[data-testid=decoded]');
    await decoded.waitFor();
    // loop 1 of a simulated device holds 45 °C as its set point
    assert.match(await decoded.innerText(), /Set point\s+45\.0\s*°C/);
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
