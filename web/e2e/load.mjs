// What one open page costs the box: API requests and bytes per minute and, given
// the server's process id, the server's CPU time per minute while the page is open.
//   node e2e/load.mjs [--hash '#/loops'] [--seconds 120] [--pid PID] [--dist DIR]
// (OSTREL_E2E_BASE_URL as for the tests.) --dist serves the app's files from DIR
// instead of the box, so that two builds can be compared against one demo;
// --hash none measures the box with no page open.
import { readFileSync, existsSync } from 'node:fs';
import { extname, join } from 'node:path';
import { start } from './harness.mjs';

const args = Object.fromEntries(
  process.argv
    .slice(2)
    .join(' ')
    .split(/\s*--/)
    .filter(Boolean)
    .map((a) => {
      const i = a.indexOf(' ');
      return i < 0 ? [a, ''] : [a.slice(0, i), a.slice(i + 1).trim()];
    }),
);
const hash = args.hash ?? '#/';
const seconds = Number(args.seconds ?? 120);
const pid = args.pid ? Number(args.pid) : null;
const TICKS = 100; // USER_HZ on Linux

/** user + system CPU seconds of a process, from /proc */
function cpu() {
  if (pid === null) return 0;
  const f = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const rest = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return (Number(rest[11]) + Number(rest[12])) / TICKS;
}

const h = await start();
try {
  let requests = 0;
  let bytes = 0;
  let page = null;
  if (hash !== 'none') {
    page = await h.newPage();
    if (args.dist) {
      const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };
      await page.route(
        (url) => !url.pathname.startsWith('/api/'),
        (route) => {
          const p = new URL(route.request().url()).pathname;
          const file = join(args.dist, p === '/' ? 'index.html' : p);
          if (!existsSync(file)) return route.fulfill({ status: 404 });
          return route.fulfill({ status: 200, contentType: types[extname(file)] ?? 'application/octet-stream', body: readFileSync(file) });
        },
      );
    }
    page.on('requestfinished', async (r) => {
      if (!new URL(r.url()).pathname.startsWith('/api/')) return;
      requests += 1;
      bytes += (await r.sizes()).responseBodySize;
    });
    await page.goto(`${h.base}/${hash}`);
    await page.waitForTimeout(10000); // let the first loads settle before counting
    requests = 0;
    bytes = 0;
  }
  const c0 = cpu();
  const t0 = Date.now();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const minutes = (Date.now() - t0) / 60000;
  const c1 = cpu();
  const row = {
    page: hash,
    build: args.dist ?? 'served by the box',
    'requests/min': Math.round((requests / minutes) * 10) / 10,
    'API kB/min': Math.round(bytes / minutes / 1024),
    'server CPU %': pid === null ? null : Math.round(((c1 - c0) / (minutes * 60)) * 1000) / 10,
  };
  console.log(JSON.stringify(row));
} finally {
  await h.close();
}
