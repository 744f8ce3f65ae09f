// Follows the box through restarts: settings that change the network or the
// CAN bus restart the server application, a reboot restarts the whole box.
// The page keeps running meanwhile and says when the box answers again.

import { ApiError, getConnection, get, onConnection } from './api';
import { logEvent } from './events';

/** stayed: a reboot was asked for, but the box kept answering and did not restart */
export type WatchPhase = 'waiting' | 'down' | 'back' | 'gone' | 'stayed';

/** the watch has ended and says how */
export const watchEnded = (w: Pick<Watch, 'phase'>) => w.phase === 'back' || w.phase === 'gone' || w.phase === 'stayed';

export interface Watch {
  reason: string;
  phase: WatchPhase;
  startedAt: number;
  /** time the box was first seen not answering */
  downAt: number | null;
  endedAt: number | null;
  /** where the box will answer after the change, when that is not this page's address */
  newAddress: string | null;
  newAddressUp: boolean;
  /** a reboot must be seen going down before "back" means anything */
  expectDown: boolean;
  note: string;
}

type Listener = (w: Watch | null) => void;
let current: Watch | null = null;
const listeners = new Set<Listener>();
let timer: ReturnType<typeof setTimeout> | null = null;

function emit() {
  listeners.forEach((l) => l(current));
}

export function onWatch(l: Listener): () => void {
  listeners.add(l);
  l(current);
  return () => listeners.delete(l);
}

export function dismissWatch() {
  current = null;
  if (timer) clearTimeout(timer);
  timer = null;
  emit();
}

const PING_MS = 1500;
/** the application restarts within seconds; the box reboots within a few minutes */
const GIVE_UP_MS = { restart: 60_000, reboot: 300_000 };
/** a reboot that has not taken the box down after this long did not happen */
const NO_DOWN_MS = 90_000;
/** grace before the first check after an application restart was requested */
const RESTART_GRACE_MS = 2000;

/**
 * Next phase from one reachability check. Pure, so the rules are easy to follow:
 * - a reboot counts as back only after the box was seen down;
 * - an application restart can be too quick to be seen down, so any answer after
 *   the grace period counts as back.
 */
export function nextPhase(w: Watch, up: boolean, now: number): Pick<Watch, 'phase' | 'downAt' | 'endedAt' | 'note'> {
  const r = { phase: w.phase, downAt: w.downAt, endedAt: w.endedAt, note: w.note };
  if (watchEnded(w)) return r;
  if (!up) {
    if (r.downAt === null) r.downAt = now;
    r.phase = 'down';
    if (now - w.startedAt > (w.expectDown ? GIVE_UP_MS.reboot : GIVE_UP_MS.restart)) {
      r.phase = 'gone';
      r.endedAt = now;
      r.note = w.newAddress
        ? `The box does not answer here any more. Open it at its new address.`
        : 'The box has not come back. Check its power and network connection, then reload this page.';
    }
    return r;
  }
  if (w.expectDown && r.downAt === null) {
    if (now - w.startedAt > NO_DOWN_MS) {
      r.phase = 'stayed';
      r.endedAt = now;
      r.note = 'The box kept answering and does not seem to have restarted.';
    }
    return r;
  }
  if (!w.expectDown && now - w.startedAt < RESTART_GRACE_MS) return r;
  r.phase = 'back';
  r.endedAt = now;
  return r;
}

async function ping(): Promise<boolean> {
  try {
    await get('', { timeoutMs: 2500 });
    return true;
  } catch (e) {
    // an HTTP error still means the server answers
    return e instanceof ApiError && e.kind === 'http';
  }
}

async function pingOther(address: string): Promise<boolean> {
  try {
    // another origin answers opaquely; reaching it at all is what counts
    const ctl = new AbortController();
    const t = setTimeout(() => ctl.abort(), 2500);
    await fetch(address, { mode: 'no-cors', cache: 'no-store', signal: ctl.signal });
    clearTimeout(t);
    return true;
  } catch {
    return false;
  }
}

async function tick() {
  const w = current;
  if (!w || watchEnded(w)) return;
  const up = await ping();
  if (current !== w) return;
  const now = Date.now();
  const next = { ...w, ...nextPhase(w, up, now) };
  if (w.newAddress && !up) next.newAddressUp = await pingOther(w.newAddress);
  if (current !== w) return;
  current = next;
  if (next.phase === 'back') logEvent('restart', `The box is back after ${Math.round((now - w.startedAt) / 1000)} s.`);
  if (next.phase === 'gone') logEvent('restart', 'The box did not come back.');
  if (next.phase === 'stayed') logEvent('restart', 'The box kept answering and did not restart.');
  emit();
  if (next.phase === 'waiting' || next.phase === 'down') timer = setTimeout(tick, PING_MS);
}

export function startWatch(reason: string, opts: { expectDown?: boolean; newAddress?: string | null; note?: string } = {}) {
  if (timer) clearTimeout(timer);
  current = {
    reason,
    phase: 'waiting',
    startedAt: Date.now(),
    downAt: null,
    endedAt: null,
    newAddress: opts.newAddress ?? null,
    newAddressUp: false,
    expectDown: !!opts.expectDown,
    note: opts.note ?? '',
  };
  logEvent('restart', `${reason} The box restarts.`);
  emit();
  timer = setTimeout(tick, opts.expectDown ? PING_MS : RESTART_GRACE_MS);
}

// While the box does not answer for any other reason, check now and then so the
// banner disappears by itself even on pages that do not poll.
let offlineTimer: ReturnType<typeof setTimeout> | null = null;
onConnection((c) => {
  if (c.online || offlineTimer) return;
  const again = async () => {
    offlineTimer = null;
    if (getConnection().online || current) return;
    await ping();
    if (!getConnection().online) offlineTimer = setTimeout(again, 3000);
  };
  offlineTimer = setTimeout(again, 3000);
});
