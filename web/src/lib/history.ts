// The box's history of its control loops, as the charts and the CSV export read it.
//
// The box answers a range at the resolution it chooses: every polled value (5 s)
// for a short recent range, minute aggregates (min/avg/max) otherwise, at most
// 10,080 points per loop (7 days of minutes). A time without a sample has no
// point; two neighbours more than two resolution steps apart are a gap.
//
// A view keeps the range it shows up to date with small reads: each poll asks
// from its newest point on, so an open page costs one short answer per 5 s
// instead of the whole range again.

import { Fields, apiUrl } from './api';
import { parseBoxTime } from './fieldbus';

export interface Point {
  t: number;
  v: Record<string, number | null>;
  /** lowest and highest value behind v, where v stands for more than one sample (minute aggregates, thinned points) */
  lo?: Record<string, number | null>;
  hi?: Record<string, number | null>;
  faults?: string[];
}

export const FIELDS = ['RTemp', 'DTemp', 'SollTemp', 'SV_Out', 'DV_Out', 'HG_Out'] as const;
const SENSORS = ['RTemp', 'DTemp'] as const;

export type RangeKey = '15m' | '1h' | '24h' | '7d';
export interface Range {
  key: RangeKey;
  label: string;
  ms: number;
}
export const RANGES: readonly Range[] = [
  { key: '15m', label: '15 min', ms: 15 * 60_000 },
  { key: '1h', label: '1 h', ms: 3_600_000 },
  { key: '24h', label: '24 h', ms: 24 * 3_600_000 },
  { key: '7d', label: '7 days', ms: 7 * 24 * 3_600_000 },
];
export const DEFAULT_RANGE: RangeKey = '1h';

/** The range for a key kept in this browser; an unknown one (an older app's) is the default. */
export function rangeOf(key: string): Range {
  return RANGES.find((r) => r.key === key) ?? RANGES.find((r) => r.key === DEFAULT_RANGE)!;
}

const two = (n: number) => String(n).padStart(2, '0');

/** A time (ms, read as the box's local time like every box time in this app) as the box takes it in a query. */
export function boxTimeText(ms: number): string {
  const d = new Date(ms);
  // "T" instead of the blank: the box takes query values without decoding them
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export interface HistoryAnswer {
  from: number;
  to: number;
  resolution: number;
  /** loop id -> points, oldest first */
  loops: Map<string, Point[]>;
}

function fail(what: string): never {
  throw new Error(`The history from the box is not readable: ${what}.`);
}

function time(v: unknown, what: string): number {
  const d = typeof v === 'string' ? parseBoxTime(v) : null;
  if (!d) fail(`${what} is not a time`);
  return d.getTime();
}

function points(raw: unknown): Point[] {
  if (!Array.isArray(raw)) fail('"points" is not a list');
  const out: Point[] = [];
  for (const x of raw) {
    if (!x || typeof x !== 'object') fail('a point is not an object');
    const r = x as Record<string, unknown>;
    const p: Point = { t: time(r.time, 'a point\'s "time"'), v: {} };
    for (const f of FIELDS) {
      const val = r[f];
      if (typeof val === 'number') {
        p.v[f] = val;
      } else if (val && typeof val === 'object') {
        const a = val as Record<string, unknown>;
        const num = (k: string) => (typeof a[k] === 'number' ? (a[k] as number) : null);
        p.v[f] = num('avg');
        (p.lo ??= {})[f] = num('min');
        (p.hi ??= {})[f] = num('max');
      } else {
        p.v[f] = null;
      }
    }
    p.faults = Array.isArray(r.faults) ? r.faults.filter((f): f is string => typeof f === 'string') : [];
    // a failed sensor reports a number that is no temperature (-102.4 °C): leave it out, for its whole minute
    for (const f of SENSORS) {
      if (p.faults.includes(`${f}_Err`)) {
        p.v[f] = null;
        if (p.lo) p.lo[f] = null;
        if (p.hi) p.hi[f] = null;
      }
    }
    out.push(p);
  }
  // oldest first, as the box sends them; a chart would draw back and forth otherwise
  for (let i = 1; i < out.length; i++) {
    if (out[i].t < out[i - 1].t) return out.sort((a, b) => a.t - b.t);
  }
  return out;
}

/** The answer of a loop's or a device's history node. */
export function parseHistory(json: unknown): HistoryAnswer {
  if (!json || typeof json !== 'object' || Array.isArray(json)) fail('not an object');
  const j = json as Record<string, unknown>;
  const resolution = typeof j.resolution_s === 'number' && j.resolution_s > 0 ? j.resolution_s : fail('no "resolution_s"');
  const loops = new Map<string, Point[]>();
  if (Array.isArray(j.cloops)) {
    for (const c of j.cloops) {
      if (!c || typeof c !== 'object') fail('a loop is not an object');
      const r = c as Record<string, unknown>;
      loops.set(String(r.cloop ?? ''), points(r.points));
    }
  } else {
    loops.set(String(j.cloop ?? ''), points(j.points));
  }
  return { from: time(j.from, '"from"'), to: time(j.to, '"to"'), resolution, loops };
}

/**
 * Samples combined per step of `stepMs` (the minute's start is the time): the
 * mean as the value, the lowest and highest value beside it, every fault seen.
 */
export function aggregate(pts: readonly Point[], stepMs: number): Point[] {
  const out: Point[] = [];
  let i = 0;
  while (i < pts.length) {
    const start = Math.floor(pts[i].t / stepMs) * stepMs;
    let j = i;
    while (j < pts.length && pts[j].t < start + stepMs) j++;
    out.push(combine(pts.slice(i, j), start));
    i = j;
  }
  return out;
}

/** Several points as one, at time t. */
export function combine(group: readonly Point[], t: number): Point {
  const p: Point = { t, v: {}, lo: {}, hi: {} };
  const keys = new Set(group.flatMap((g) => Object.keys(g.v)));
  for (const k of keys) {
    let sum = 0;
    let n = 0;
    let lo = Infinity;
    let hi = -Infinity;
    for (const g of group) {
      const v = g.v[k];
      if (v === null || v === undefined || !Number.isFinite(v)) continue;
      sum += v;
      n++;
      lo = Math.min(lo, g.lo?.[k] ?? v);
      hi = Math.max(hi, g.hi?.[k] ?? v);
    }
    p.v[k] = n ? sum / n : null;
    p.lo![k] = n ? lo : null;
    p.hi![k] = n ? hi : null;
  }
  const faults = new Set(group.flatMap((g) => g.faults ?? []));
  p.faults = [...faults].sort();
  return p;
}

/** Runs of points without a gap: neighbours more than maxGapMs apart start a new run. */
export function segments<P extends { t: number }>(pts: readonly P[], maxGapMs: number): P[][] {
  const out: P[][] = [];
  let run: P[] = [];
  for (const p of pts) {
    if (run.length && p.t - run[run.length - 1].t > maxGapMs) {
      out.push(run);
      run = [];
    }
    run.push(p);
  }
  if (run.length) out.push(run);
  return out;
}

/** At most about `max` points for the chart: every k neighbours as one, with their low and high. */
export function thin(run: readonly Point[], k: number): Point[] {
  if (k <= 1) return run.slice();
  const out: Point[] = [];
  for (let i = 0; i < run.length; i += k) {
    const g = run.slice(i, i + k);
    out.push(combine(g, g[0].t));
  }
  return out;
}

// ---------------------------------------------------------------------------
// A view of one range, kept up to date

export interface Snapshot {
  range: Range;
  resolution: number;
  /** the window shown, box times in ms */
  t0: number;
  t1: number;
  loops: ReadonlyMap<string, readonly Point[]>;
}

export interface NextRead {
  query: Fields;
  /** null for the first read of the range */
  cursor: number | null;
}

/** How far back a poll looks again: a sample the box stores a little after its time stamp is still caught. */
export const REREAD_MS = 60_000;

export class HistoryWindow {
  private snap: Snapshot | null = null;

  constructor(readonly range: Range) {}

  get snapshot(): Snapshot | null {
    return this.snap;
  }

  /** What to ask the box next; boxNow is the box's clock as well as it is known. */
  next(boxNow: number): NextRead {
    const s = this.snap;
    if (!s) {
      // the box's default is the last hour by its own clock: a clock estimate here could push
      // "from" past the depth of its 5 s values and get minutes instead
      return { query: this.range.key === '1h' ? {} : { from: boxTimeText(boxNow - this.range.ms) }, cursor: null };
    }
    let cursor = s.t1 - REREAD_MS;
    for (const pts of s.loops.values()) if (pts.length) cursor = Math.max(cursor, pts[pts.length - 1].t);
    cursor = Math.min(cursor, s.t1);
    // a minute is read whole again so that its aggregate takes in every sample of it
    if (s.resolution > 5) cursor = Math.floor(cursor / (s.resolution * 1000)) * s.resolution * 1000;
    return { query: { from: boxTimeText(cursor) }, cursor };
  }

  /** Takes in an answer to next(); false when the view must start afresh (ask next() again). */
  apply(a: HistoryAnswer, cursor: number | null): boolean {
    const s = this.snap;
    if (cursor === null || !s) {
      this.snap = { range: this.range, resolution: a.resolution, t1: a.to, t0: a.to - this.range.ms, loops: a.loops };
      return true;
    }
    // a coarser answer than the view's, or the box's clock set back: read the whole range again
    if (a.resolution > s.resolution || a.to < s.t1 - REREAD_MS) {
      this.snap = null;
      return false;
    }
    const t1 = Math.max(s.t1, a.to);
    const t0 = t1 - this.range.ms;
    const loops = new Map<string, Point[]>();
    for (const id of new Set([...s.loops.keys(), ...a.loops.keys()])) {
      const old = s.loops.get(id) ?? [];
      let fresh = a.loops.get(id) ?? [];
      if (a.resolution < s.resolution) fresh = aggregate(fresh, s.resolution * 1000);
      // the answer stands for everything from its first point on; what it does not repeat stays
      const from = fresh.length ? fresh[0].t : Infinity;
      loops.set(id, [...old.filter((p) => p.t >= t0 && p.t < from), ...fresh.filter((p) => p.t >= t0)]);
    }
    this.snap = { ...s, t0, t1, loops };
    return true;
  }
}

// ---------------------------------------------------------------------------
// CSV export and the text beside a chart

export function historyPath(device: string, loop?: string): string {
  return loop === undefined ? `devicemanager/devices/${device}/history` : `devicemanager/devices/${device}/cloops/${loop}/history`;
}

/** The name the box gives the file; the browser takes the box's Content-Disposition first. */
export function csvName(device: string, loop?: string): string {
  return loop === undefined ? `device${device}-history.csv` : `device${device}-cloop${loop}-history.csv`;
}

/**
 * Link to the box's CSV of the window t0..t1 (box times in ms) of a range. The
 * last hour is asked for as the box's default, its last hour at the click: the
 * window shown, moved on by at most one poll, and never so far back that the
 * box would answer it with minutes instead of its 5 s values.
 */
export function csvHref(device: string, loop: string | undefined, range: Range, t0: number, t1: number): string {
  const when: Fields = range.key === '1h' ? {} : { from: boxTimeText(t0), to: boxTimeText(t1) };
  return apiUrl(historyPath(device, loop), { format: 'csv', ...when });
}

export interface SummarySeries {
  key: string;
  label: string;
}

/** Number of gaps in a history: breaks between runs of values. */
export function countGaps(pts: readonly { t: number }[], maxGapMs: number): number {
  return Math.max(0, segments(pts, maxGapMs).length - 1);
}

/** The chart in words: range of each value, the last one, and the gaps. */
export function chartSummary(series: readonly SummarySeries[], pts: readonly Point[], unit: string, maxGapMs: number, span: string): string {
  if (pts.length === 0) return `No values in ${span}.`;
  const parts = series.map((s) => {
    let lo = Infinity;
    let hi = -Infinity;
    let last: number | null = null;
    for (const p of pts) {
      const v = p.v[s.key];
      if (v === null || v === undefined || !Number.isFinite(v)) continue;
      lo = Math.min(lo, p.lo?.[s.key] ?? v);
      hi = Math.max(hi, p.hi?.[s.key] ?? v);
      last = v;
    }
    if (last === null) return `${s.label}: no values`;
    return `${s.label} from ${lo.toFixed(1)} to ${hi.toFixed(1)} ${unit}, last ${last.toFixed(1)} ${unit}`;
  });
  const gaps = countGaps(pts, maxGapMs);
  return `${span[0].toUpperCase()}${span.slice(1)}: ${parts.join('; ')}; ${gaps === 0 ? 'no gaps' : gaps === 1 ? '1 gap' : `${gaps} gaps`} in the values.`;
}
