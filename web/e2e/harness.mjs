// Shared set-up of the browser tests: a base URL (the real demo, or the stub
// server started here) and a headless Debian Chromium driven by playwright-core.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createServer } from 'node:net';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));

/** Set OSTREL_E2E_BASE_URL to test a running box or demo instead of the stub server. */
export const externalBase = process.env.OSTREL_E2E_BASE_URL || '';
/** Tests that need the stub's test hooks run only against the stub. */
export const usingStub = !externalBase;

const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

async function waitFor(url, ms) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      const r = await fetch(url);
      if (r.ok) return;
    } catch {
      /* not up yet */
    }
    if (Date.now() > end) throw new Error(`server at ${url} did not come up`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/**
 * Starts what is needed; returns { base, browser, newPage(opts), stub(action, query), close() }.
 * stubArgs: more options for a stub server of its own (e.g. ['--login', 'admin:pw:full']).
 */
export async function start({ stubArgs = [] } = {}) {
  let server = null;
  let filesDir = null;
  let base = externalBase.replace(/\/$/, '');
  if (!base) {
    if (!existsSync(join(here, '..', 'dist', 'index.html'))) {
      throw new Error('web/dist is missing: run scripts/build-web.sh first');
    }
    const port = await freePort();
    filesDir = mkdtempSync(join(tmpdir(), 'ostrel-e2e-files-'));
    server = spawn(
      process.env.OSTREL_PYTHON || '/usr/bin/python3',
      [join(here, '..', 'devserver', 'server.py'), '--port', String(port), '--scenario', 'e2e', '--files', filesDir, '--docroot', join(here, '..', 'dist'), ...stubArgs],
      { stdio: ['ignore', 'ignore', 'inherit'] },
    );
    base = `http://127.0.0.1:${port}`;
    // with a login the box answers 401 until asked properly: the test hooks answer without
    await waitFor(stubArgs.length ? `${base}/__stub/calls` : `${base}/api/v1`, 15000);
  }
  // launch() gives Chromium a fresh temporary profile (--user-data-dir) and removes it on close
  const browser = await chromium.launch({
    executablePath: process.env.OSTREL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
  });
  const contexts = [];
  return {
    base,
    browser,
    async newPage(opts = {}) {
      const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 }, ...opts });
      contexts.push(ctx);
      // The page may try other addresses (a box's new address after a settings
      // change); such requests must never leave this machine.
      const allowed = new Set(['127.0.0.1', 'localhost', '[::1]', new URL(base).hostname]);
      await ctx.route(
        (url) => !allowed.has(url.hostname) && url.protocol !== 'data:',
        (route) => route.abort('addressunreachable'),
      );
      const page = await ctx.newPage();
      page.setDefaultTimeout(15000);
      return page;
    },
    async stub(action, query = '') {
      if (!usingStub) throw new Error('stub hooks are only available with the stub server');
      const r = await fetch(`${base}/__stub/${action}${query ? `?${query}` : ''}`, { method: 'POST' });
      if (!r.ok) throw new Error(`stub ${action}: ${r.status}`);
      return r.json();
    },
    async close() {
      for (const c of contexts) await c.close().catch(() => {});
      await browser.close().catch(() => {});
      if (server) {
        server.kill('SIGTERM');
        await new Promise((r) => server.once('exit', r));
      }
      if (filesDir) rmSync(filesDir, { recursive: true, force: true });
    },
  };
}
