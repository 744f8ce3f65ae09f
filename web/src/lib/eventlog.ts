// The box's event log: what happened on the box and its bus, kept by the box
// across restarts, so a reload or another browser sees the same history. Each
// event has a number that grows by one and is never reused; a page reads the
// newest ones once and then only those after the newest it has.

export interface BoxEvent {
  seq: number;
  /** box local time "YYYY-MM-DD HH:MM:SS" */
  time: string;
  kind: string;
  device: string;
  cloop: string;
  flag: string;
  text: string;
  user: string;
}

export interface EventPage {
  events: BoxEvent[];
  lastSeq: number;
}

const str = (v: unknown) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');

export function parseEvents(j: unknown): EventPage {
  const o = j && typeof j === 'object' && !Array.isArray(j) ? (j as Record<string, unknown>) : {};
  const list = Array.isArray(o.events) ? o.events : [];
  const events = list
    .filter((x): x is Record<string, unknown> => !!x && typeof x === 'object')
    .map((x) => ({
      seq: Number(x.seq),
      time: str(x.time),
      kind: str(x.kind),
      device: str(x.device),
      cloop: str(x.cloop),
      flag: str(x.flag),
      text: str(x.text),
      user: str(x.user),
    }))
    .filter((e) => Number.isInteger(e.seq) && e.seq > 0);
  const last = Number(o.last_seq);
  return { events, lastSeq: Number.isFinite(last) ? last : events.reduce((m, e) => Math.max(m, e.seq), 0) };
}

/** Newer events in front of the ones held, newest first, each number once, at most max. */
export function mergeEvents(held: readonly BoxEvent[], fresh: readonly BoxEvent[], max: number): BoxEvent[] {
  const seen = new Set<number>();
  return [...fresh, ...held]
    .filter((e) => !seen.has(e.seq) && (seen.add(e.seq), true))
    .sort((a, b) => b.seq - a.seq)
    .slice(0, max);
}

export type EventLevel = 'err' | 'warn' | 'ok' | 'info' | 'plain';

/** Short label and colour of each kind; a kind this page does not know shows as its name. */
export const EVENT_KINDS: Record<string, [label: string, level: EventLevel]> = {
  app_started: ['started', 'plain'],
  app_restarting: ['restarting', 'warn'],
  app_stopped: ['stopped', 'warn'],
  device_discovered: ['found', 'info'],
  device_saved: ['saved', 'plain'],
  device_lost: ['lost', 'err'],
  device_back: ['back', 'ok'],
  bus_silent: ['bus silent', 'err'],
  bus_back: ['bus back', 'ok'],
  can_failed: ['CAN failed', 'err'],
  can_recovered: ['CAN back', 'ok'],
  loop_fault_raised: ['fault', 'err'],
  loop_fault_cleared: ['fault cleared', 'ok'],
  error_stored: ['error', 'err'],
  error_state_reset: ['error reset', 'plain'],
  error_list_cleared: ['errors cleared', 'plain'],
  settings_changed: ['change', 'plain'],
  graphite_lost: ['Graphite lost', 'warn'],
  graphite_back: ['Graphite back', 'ok'],
};

export function eventKind(kind: string): [string, EventLevel] {
  return EVENT_KINDS[kind] ?? [kind.replace(/_/g, ' '), 'plain'];
}

/** The operator's filters: problems (and their ends), changes made by people or the box, or all. */
export type EventFilter = 'all' | 'problems' | 'changes';

const CHANGES = new Set(['device_saved', 'error_state_reset', 'error_list_cleared', 'settings_changed', 'app_started', 'app_restarting', 'app_stopped']);

export function matchesFilter(e: BoxEvent, f: EventFilter, text: string): boolean {
  if (f === 'changes' && !CHANGES.has(e.kind)) return false;
  if (f === 'problems' && CHANGES.has(e.kind)) return false;
  const needle = text.trim().toLowerCase();
  if (needle === '') return true;
  if (/^[0-9]+$/.test(needle)) return e.device === needle;
  return `${e.text} ${eventKind(e.kind)[0]} ${e.user}`.toLowerCase().includes(needle);
}
