// The box's alarms: conditions that need an operator (a device lost, the bus
// silent, the CAN interface failed, a loop fault, a new stored error), each
// with the times it was raised, cleared and acknowledged. The box keeps an
// alarm until it is both cleared and acknowledged, so what this page shows is
// what every other browser and the next shift see too.

import { ApiError, get, post } from './api';

export type AlarmKind = 'device_lost' | 'bus_silent' | 'can_failed' | 'loop_fault' | 'error_new' | string;

export interface Alarm {
  id: string;
  kind: AlarmKind;
  device: string;
  cloop: string;
  flag: string;
  text: string;
  /** box local time "YYYY-MM-DD HH:MM:SS"; "" where not (yet) set */
  raised: string;
  cleared: string;
  acknowledged: string;
  user: string;
  active: boolean;
}

const str = (v: unknown) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');

export function parseAlarms(j: unknown): Alarm[] {
  const list = j && typeof j === 'object' && Array.isArray((j as Record<string, unknown>).alarms) ? ((j as Record<string, unknown>).alarms as unknown[]) : [];
  return list
    .filter((x): x is Record<string, unknown> => !!x && typeof x === 'object')
    .map((x) => ({
      id: str(x.id),
      kind: str(x.kind),
      device: str(x.device),
      cloop: str(x.cloop),
      flag: str(x.flag),
      text: str(x.text),
      raised: str(x.raised),
      cleared: str(x.cleared),
      acknowledged: str(x.acknowledged),
      user: str(x.user),
      active: x.active === true || x.active === 'true' || x.active === '1',
    }))
    .filter((a) => a.id !== '');
}

export const unacknowledged = (a: Alarm) => a.acknowledged === '';

/**
 * What the alarm bar lists: every alarm no one has acknowledged, active ones
 * first, each group newest raised first (the box's times are fixed-width, so
 * they order as text).
 */
export function barAlarms(alarms: readonly Alarm[]): Alarm[] {
  const newest = (a: Alarm, b: Alarm) => (a.raised < b.raised ? 1 : a.raised > b.raised ? -1 : 0);
  const open = alarms.filter(unacknowledged);
  return [...open.filter((a) => a.active).sort(newest), ...open.filter((a) => !a.active).sort(newest)];
}

/** Devices with an active alarm, or one no one has acknowledged yet. */
export function alarmedDevices(alarms: readonly Alarm[]): Set<string> {
  return new Set(alarms.filter((a) => a.device !== '' && (a.active || unacknowledged(a))).map((a) => a.device));
}

/** State of an alarm in words, with who acknowledged it. */
export function alarmStatus(a: Alarm): string {
  const parts = [a.active ? `active since ${a.raised}` : `raised ${a.raised}, cleared ${a.cleared || '—'}`];
  if (a.acknowledged) parts.push(`acknowledged ${a.acknowledged}${a.user ? ` by ${a.user}` : ''}`);
  else parts.push('not acknowledged');
  return parts.join(' · ');
}

// ---------------------------------------------------------------------------
// The page's poll of the alarm list

export interface Alarms {
  alarms: Alarm[];
  /** false when the box keeps no alarms (an older server): nothing is shown then */
  supported: boolean | null;
  error: unknown;
}

export const ALARM_POLL_MS = 5000;

let state: Alarms = { alarms: [], supported: null, error: null };
const listeners = new Set<(a: Alarms) => void>();
let timer: ReturnType<typeof setTimeout> | null = null;
let running = false;
let inflight: Promise<void> | null = null;

function set(next: Partial<Alarms>) {
  state = { ...state, ...next };
  listeners.forEach((l) => l(state));
}

async function poll(): Promise<void> {
  if (timer) clearTimeout(timer);
  timer = null;
  try {
    set({ alarms: parseAlarms(await get('alarms')), supported: true, error: null });
  } catch (e) {
    if (e instanceof ApiError && e.kind === 'http' && e.status === 404) set({ alarms: [], supported: false, error: null });
    else set({ error: e });
  }
  timer = setTimeout(run, document.hidden ? Math.max(ALARM_POLL_MS, 30000) : ALARM_POLL_MS);
}

function run(): Promise<void> {
  // a refresh while a read is under way waits for it instead of starting a second one
  inflight ??= poll().finally(() => (inflight = null));
  return inflight;
}

export function startAlarms() {
  if (running) return;
  running = true;
  document.addEventListener('visibilitychange', () => !document.hidden && void run());
  void run();
}

export function refreshAlarms(): Promise<void> {
  return inflight ? inflight.then(run) : run();
}

export function getAlarms(): Alarms {
  return state;
}

export function onAlarms(l: (a: Alarms) => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

/** Acknowledges one alarm, or every alarm with "all"; the number the box acknowledged. */
export async function acknowledge(id: string): Promise<number> {
  const j = (await post('alarms/ops/acknowledge', { id })) as Record<string, unknown>;
  await refreshAlarms();
  return Number(j?.acknowledged ?? 0) || 0;
}
