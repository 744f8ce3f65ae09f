// What happened since the page was opened, newest first. Unlike a toast an
// event stays until the page is closed.

export type EventKind = 'found' | 'lost' | 'back' | 'error' | 'ok' | 'settings' | 'restart' | 'box';

export interface AppEvent {
  seq: number;
  at: number;
  kind: EventKind;
  text: string;
}

const MAX_EVENTS = 500;
let events: AppEvent[] = [];
let seq = 0;
const listeners = new Set<(e: readonly AppEvent[]) => void>();

export function logEvent(kind: EventKind, text: string) {
  events = [{ seq: ++seq, at: Date.now(), kind, text }, ...events].slice(0, MAX_EVENTS);
  listeners.forEach((l) => l(events));
}

export function getEvents(): readonly AppEvent[] {
  return events;
}

export function onEvents(l: (e: readonly AppEvent[]) => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

export interface ToastText {
  text: string;
  level: 'ok' | 'err' | 'info';
}

const TOASTED: Partial<Record<EventKind, [ToastText['level'], (n: number) => string]>> = {
  found: ['info', (n) => `${n} devices found on the bus.`],
  lost: ['err', (n) => `${n} devices stopped answering.`],
  back: ['ok', (n) => `${n} devices are back.`],
};

/**
 * Toasts for the events of one poll: one per kind, so that a bus falling silent
 * says so once and does not cover the page with a toast per device. Losses are
 * not toasted where the box keeps alarms: the alarm bar shows them, once.
 */
export function toastsFor(batch: readonly Pick<AppEvent, 'kind' | 'text'>[], alarmsShown: boolean): ToastText[] {
  const out: ToastText[] = [];
  for (const [kind, [level, many]] of Object.entries(TOASTED) as [EventKind, [ToastText['level'], (n: number) => string]][]) {
    if (kind === 'lost' && alarmsShown) continue;
    const of = batch.filter((e) => e.kind === kind);
    if (of.length === 1) out.push({ text: of[0].text, level });
    else if (of.length > 1) out.push({ text: many(of.length), level });
  }
  return out;
}
