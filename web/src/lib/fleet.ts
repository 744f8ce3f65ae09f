// Every device with every control loop, read in one request for the whole page:
// the overview, the loops table and the events all look at this one picture, so
// the box answers one list per poll however many views are open.
//
// The box forgets the loops of a device that stops sending alive messages, and a
// restarted box lists its stored devices as disconnected with blank identities
// until they speak again. The picture keeps what was last known, marked old,
// and tells a restart of the box apart from devices that really went silent.

import { get, isUnreachable, onConnection } from './api';
import { DeviceSummary, DeviceState, isPlaceholder, parseDeviceList } from './devices';
import { QuickInfo, decodeQuickInfoBytes, hexToBytes, parseBoxTime, quickInfoBadges } from './fieldbus';
import { EventKind, logEvent } from './events';
import { onWatch } from './watch';

export interface LoopView {
  id: string;
  q: QuickInfo;
  /** box time of the quick info in ms (browser clock reading), null when the loop has not answered */
  boxTime: number | null;
  /** browser time at which the box time above was estimated to be current */
  readAt: number;
  /** the box's clock at readAt (else the newest answer of the whole list) */
  boxNow: number | null;
}

export interface DeviceView extends DeviceSummary {
  /** stored errors; null when the box did not say */
  errCount: number | null;
  loops: LoopView[];
  /** the loops (and their number) are what was last known, not what the box reports now */
  fromMemory: boolean;
  /** browser time of the last read in which the device was connected or new */
  lastHeard: number | null;
}

export interface Fleet {
  devices: DeviceView[];
  updatedAt: number | null;
  error: unknown;
  /** the box does not answer: no state shown can be trusted */
  boxDown: boolean;
  /** the box restarted and devices are still announcing themselves again */
  settling: boolean;
}

export const FLEET_POLL_MS = 5000; // the box itself asks the devices every 5 s
/** how long after a restart of the box a device may take to announce itself again */
export const SETTLE_MS = 45_000;

/** Loop entries of the box's list answer; a device without loops answers "" instead of []. */
export function parseLoops(raw: unknown, readAt: number): LoopView[] {
  if (!Array.isArray(raw)) return [];
  const loops = raw
    .filter((x): x is Record<string, unknown> => !!x && typeof x === 'object')
    .map((x) => {
      const ts = typeof x.timestamp === 'string' ? x.timestamp : '';
      const when = parseBoxTime(ts);
      const q = decodeQuickInfoBytes(hexToBytes(typeof x.payload === 'string' ? x.payload : '') ?? []);
      q.timestamp = when ? ts : null;
      return { id: String(x.id ?? ''), q, boxTime: when ? when.getTime() : null, readAt, boxNow: null as number | null };
    })
    .filter((l) => l.id !== '')
    .sort((a, b) => Number(a.id) - Number(b.id));
  return loops;
}

/** Age of a loop's values in ms, measured on the box's clock so that a wrong browser clock does not matter. */
export function loopAge(l: LoopView, now: number): number | null {
  if (l.boxTime === null || l.boxNow === null) return null;
  return Math.max(0, l.boxNow - l.boxTime) + Math.max(0, now - l.readAt);
}

/** Error flags of a loop's current values; a loop that never answered has none. */
export function loopFaults(q: QuickInfo): string[] {
  if (q.timestamp === null) return [];
  return quickInfoBadges(q)
    .filter((b) => b.level === 'err')
    .map((b) => b.text);
}

export function deviceFaulty(d: DeviceView): boolean {
  return d.errState || d.loops.some((l) => loopFaults(l.q).length > 0);
}

/**
 * A connected device's newest value older than this has stopped answering the
 * box's quick-info polls: the box asks every 5 s and this page reads every 5 s,
 * so a live device's values are at most about 10 s old; three polling periods
 * leave room for a busy bus. The box itself calls the device lost only after
 * its alive timeout (30 s or more).
 */
export const SILENT_MS = 15_000;

/** The state to show: the last poll's state is only the truth while the box answers. */
export function shownState(d: Pick<DeviceView, 'state'>, boxDown: boolean): DeviceState {
  return boxDown ? 'UNKNOWN' : d.state;
}

/**
 * Age of what is known of a device: the age of its newest loop values on the
 * box's clock, the one age every view gives for them; the time it was last seen
 * connected only where it reports no loop with values.
 */
export function deviceAge(d: Pick<DeviceView, 'loops' | 'lastHeard'>, now: number): number | null {
  let best: number | null = null;
  for (const l of d.loops) {
    const a = loopAge(l, now);
    if (a !== null && (best === null || a < best)) best = a;
  }
  if (best !== null) return best;
  return d.lastHeard !== null ? Math.max(0, now - d.lastHeard) : null;
}

/** Listed as connected (or new) but without a new value for longer than SILENT_MS. */
export function deviceSilent(d: DeviceView, now: number): boolean {
  if (d.fromMemory || (d.state !== 'CONNECTED' && d.state !== 'NEW') || d.loops.length === 0) return false;
  const a = deviceAge(d, now);
  return a !== null && a > SILENT_MS;
}

/**
 * Devices that need the operator first (an alarm, a loop fault or a new error),
 * then the others, each group by address; a stable order so that cards move
 * only when a device's need changes.
 */
export function attentionFirst<T extends DeviceView>(devices: readonly T[], alarmed: ReadonlySet<string>): T[] {
  const needs = (d: T) => alarmed.has(d.id) || deviceFaulty(d);
  return [...devices.filter(needs), ...devices.filter((d) => !needs(d))];
}

interface Memory {
  numLoops: number;
  loops: LoopView[];
}

/** Turns successive reads into views with memory, and into events. Pure apart from its own state. */
export class FleetTracker {
  private prev = new Map<string, DeviceView>();
  private memory = new Map<string, Memory>();
  /** devices seen disconnected while the box settles after a restart: id -> since */
  private held = new Map<string, number>();
  /** devices whose loss was reported, so that their return is reported too */
  private reportedLost = new Set<string>();
  private settleUntil = 0;
  private first = true;

  constructor(private readonly emit: (kind: EventKind, text: string) => void) {}

  /** The box went away or restarted: hold losses until the devices had time to speak again. */
  boxRestarted(now: number) {
    this.settleUntil = Math.max(this.settleUntil, now + SETTLE_MS);
  }

  settling(now: number): boolean {
    return now < this.settleUntil;
  }

  /** clockOffset: the box's clock minus this browser's, when known; else the newest answer stands for the box's now */
  update(json: unknown, now: number, clockOffset: number | null = null): DeviceView[] {
    const list = parseDeviceList(json).filter((d) => !isPlaceholder(d));
    const raw = new Map<string, Record<string, unknown>>();
    if (Array.isArray(json)) {
      for (const x of json) if (x && typeof x === 'object') raw.set(String((x as Record<string, unknown>).id ?? ''), x as Record<string, unknown>);
    }
    // a restarted box lists its stored devices with a blank identity
    if (!this.first && list.some((d) => this.prev.get(d.id)?.vendorId !== '0' && this.prev.has(d.id) && d.vendorId === '0' && d.deviceType === '0' && d.state === 'DISCONNECTED')) {
      this.boxRestarted(now);
    }
    let boxNow: number | null = null;
    const views = list.map((d): DeviceView => {
      const r = raw.get(d.id) ?? {};
      const loops = parseLoops(r.cloops, now);
      for (const l of loops) if (l.boxTime !== null && (boxNow === null || l.boxTime > boxNow)) boxNow = l.boxTime;
      const count = Number(r['err-count']);
      const before = this.prev.get(d.id);
      const live = d.state === 'CONNECTED' || d.state === 'NEW';
      const v: DeviceView = {
        ...d,
        errCount: typeof r['err-count'] === 'string' && Number.isFinite(count) ? count : null,
        loops,
        fromMemory: false,
        lastHeard: live ? now : (before?.lastHeard ?? null),
      };
      if (d.numLoops > 0 && loops.length > 0) {
        this.memory.set(d.id, { numLoops: d.numLoops, loops });
      } else if (!live) {
        const m = this.memory.get(d.id);
        if (m) Object.assign(v, { numLoops: m.numLoops, loops: m.loops, fromMemory: true });
        // a restart blanks the identity too; keep the one last heard
        if (before && d.vendorId === '0' && d.deviceType === '0') {
          Object.assign(v, { vendorId: before.vendorId, deviceType: before.deviceType, softwareVersion: before.softwareVersion, temperature: before.temperature });
        }
      }
      return v;
    });
    if (clockOffset !== null) boxNow = now + clockOffset;
    for (const v of views) for (const l of v.loops) if (!v.fromMemory) l.boxNow = boxNow;
    this.events(views, now);
    this.prev = new Map(views.map((v) => [v.id, v]));
    this.first = false;
    return views;
  }

  private events(views: DeviceView[], now: number) {
    if (this.first) {
      for (const v of views) if (v.state === 'DISCONNECTED') this.reportedLost.add(v.id);
      const off = views.filter((v) => v.state === 'DISCONNECTED').length;
      this.emit('box', `${views.length} device${views.length === 1 ? '' : 's'} on the bus${off ? `, ${off} of them disconnected` : ''}.`);
      return;
    }
    const settling = this.settling(now);
    for (const v of views) {
      const old = this.prev.get(v.id);
      if (!old) {
        this.emit('found', `Device ${v.id} found on the bus.`);
        continue;
      }
      if (v.state === 'DISCONNECTED' && old.state !== 'DISCONNECTED') {
        if (settling) this.held.set(v.id, now);
        else this.lost(v.id);
      }
      if (v.state !== 'DISCONNECTED') {
        this.held.delete(v.id);
        if (old.state === 'DISCONNECTED' && this.reportedLost.delete(v.id)) this.emit('back', `Device ${v.id} is back.`);
      }
      if (v.errState && !old.errState) this.emit('error', `Device ${v.id} stored a new error${v.errCount !== null ? ` (${v.errCount} stored)` : ''}.`);
      if (!v.fromMemory && !old.fromMemory) {
        for (const l of v.loops) {
          const was = old.loops.find((x) => x.id === l.id);
          if (!was) continue;
          const raised = loopFaults(l.q).filter((f) => !loopFaults(was.q).includes(f));
          const cleared = loopFaults(was.q).filter((f) => !loopFaults(l.q).includes(f));
          if (raised.length) this.emit('error', `Device ${v.id} loop ${l.id}: ${raised.join(', ')}.`);
          if (cleared.length) this.emit('ok', `Device ${v.id} loop ${l.id}: ${cleared.join(', ')} cleared.`);
        }
      }
    }
    for (const id of this.prev.keys()) {
      if (!views.some((v) => v.id === id)) {
        this.held.delete(id);
        this.emit('lost', `Device ${id} left the list (a new device that falls silent before it is saved is forgotten).`);
      }
    }
    // losses held through a restart that did not end by themselves
    if (!settling) {
      for (const id of this.held.keys()) this.lost(id);
      this.held.clear();
    }
  }

  private lost(id: string) {
    this.reportedLost.add(id);
    this.emit('lost', `Device ${id} stopped answering.`);
  }
}

// ---------------------------------------------------------------------------
// The page's one poll

type Listener = (f: Fleet) => void;
let fleet: Fleet = { devices: [], updatedAt: null, error: null, boxDown: false, settling: false };
const listeners = new Set<Listener>();
const tracker = new FleetTracker(logEvent);
let timer: ReturnType<typeof setTimeout> | null = null;
let running = false;
let inflight = false;
let again = false;

function set(next: Partial<Fleet>) {
  fleet = { ...fleet, ...next };
  listeners.forEach((l) => l(fleet));
}

// The box's clock against this browser's, read now and then: ages are measured on the
// box's clock (its time stamps are its local time), and the newest answer alone would
// make everything look fresh when the whole bus falls silent.
const CLOCK_READ_MS = 10 * 60_000;
let clockOffset: number | null = null;
let clockReadAt = 0;

/** The box's clock now (its local time read as this browser's, like every box time here), as well as it is known. */
export function boxNow(): number {
  return Date.now() + (clockOffset ?? 0);
}

/** The box's local clock minus this browser's clock in ms; null when the box does not say. */
export async function readBoxClock(): Promise<number | null> {
  const t0 = Date.now();
  const j = (await get('system/datetime/props', { timeoutMs: 5000 })) as Record<string, unknown>;
  const box = parseBoxTime(`${String(j.date ?? '')} ${String(j.time ?? '')}`);
  // the box says whole seconds: its clock is half a second later on average
  return box ? box.getTime() + 500 - (t0 + Date.now()) / 2 : null;
}

async function poll() {
  if (inflight) {
    again = true;
    return;
  }
  inflight = true;
  if (timer) clearTimeout(timer);
  timer = null;
  try {
    if (Date.now() - clockReadAt > CLOCK_READ_MS) {
      clockReadAt = Date.now();
      clockOffset = await readBoxClock().catch(() => clockOffset);
    }
    const json = await get('devicemanager/devices', { query: { cloops: 1 } });
    const now = Date.now();
    const devices = tracker.update(json, now, clockOffset);
    if (fleet.boxDown) logEvent('box', 'The box answers again.');
    set({ devices, updatedAt: now, error: null, boxDown: false, settling: tracker.settling(now) });
  } catch (e) {
    const down = isUnreachable(e);
    if (down) boxGone(true);
    set({ error: e, boxDown: down });
  }
  inflight = false;
  if (again) {
    again = false;
    return poll();
  }
  timer = setTimeout(poll, document.hidden ? Math.max(FLEET_POLL_MS, 30000) : FLEET_POLL_MS);
}

/**
 * The box stopped answering some request: every state shown is unknown from
 * now, not from this poll's next failure. Only the poll's own failure holds
 * back losses as for a restart: a single slow request (a raw message to a
 * silent device waits up to 15 s) is no restart.
 */
function boxGone(restarting: boolean) {
  if (restarting) tracker.boxRestarted(Date.now());
  if (fleet.boxDown) return;
  logEvent('box', 'The box does not answer.');
  set({ boxDown: true });
}

export function startFleet() {
  if (running) return;
  running = true;
  // any request of the page may be the first to find the box gone, and the first to find it back
  onConnection((c) => {
    if (!c.online) boxGone(false);
    else if (fleet.boxDown) void poll();
  });
  document.addEventListener('visibilitychange', () => !document.hidden && void poll());
  onWatch((w) => {
    if (w) tracker.boxRestarted(Date.now());
  });
  void poll();
}

export function refreshFleet() {
  void poll();
}

export function getFleet(): Fleet {
  return fleet;
}

export function onFleet(l: Listener): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

export type { DeviceState };
