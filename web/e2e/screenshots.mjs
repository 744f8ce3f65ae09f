// Screenshots of the main pages at desktop and phone width, for a look by eye.
//   node e2e/screenshots.mjs [out-dir]     (OSTREL_E2E_BASE_URL as for the tests)
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { start } from './harness.mjs';

const out = process.argv[2] || '/tmp/ostrel-shots';
mkdirSync(out, { recursive: true });
const h = await start();
// The stub's richest device is 5; the demo's is 1.
const dev = process.env.OSTREL_SHOT_DEVICE || '5';
const pages = [
  ['overview', '#/'],
  ['loops', '#/loops'],
  ['events', '#/events'],
  ['device', `#/device/${dev}`],
  ['device3', '#/device/3'],
  ['errors', `#/device/${dev}?tab=errors`],
  ['console', `#/device/${dev}?tab=console`],
  ['manager', '#/manager'],
  ['settings', '#/settings'],
  ['files', '#/files/config/user'],
  ['update', '#/files/update'],
];
try {
  for (const [size, viewport] of [
    ['desktop', { width: 1280, height: 900 }],
    ['phone', { width: 390, height: 844 }],
  ]) {
    for (const dark of [false, true]) {
      if (dark && size === 'phone') continue;
      const page = await h.newPage({ viewport, colorScheme: dark ? 'dark' : 'light', deviceScaleFactor: size === 'phone' ? 2 : 1 });
      for (const [name, hash] of pages) {
        await page.goto(`${h.base}/${hash}`);
        await page.waitForTimeout(name === 'device' ? 6500 : 1200);
        if (name === 'console') {
          await page.click('[data-testid=send]');
          await page.waitForSelector('[data-testid=decoded]');
        }
        const file = join(out, `${name}-${size}${dark ? '-dark' : ''}.png`);
        // a table of every loop of a full bus is too tall for one picture: its first screen tells enough
        await page.screenshot({ path: file, fullPage: name !== 'loops', timeout: 60000 });
        console.log(file);
      }
    }
  }
} finally {
  await h.close();
}
