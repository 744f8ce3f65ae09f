// What happened since the page was opened, newest first. Unlike a toast an
// event stays until the page is closed.

import type { EventKind } from './fleet';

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
