import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { Connection, get, getConnection, onConnection } from './lib/api';
import { Watch, onWatch } from './lib/watch';
import { Fleet, boxNow, getFleet, onFleet } from './lib/fleet';
import { HistoryWindow, Range, Snapshot, historyPath, parseHistory } from './lib/history';
import { AppEvent, getEvents, onEvents } from './lib/events';
import { Alarms, getAlarms, onAlarms } from './lib/alarms';
import { Session, getSession, onSession } from './lib/session';

export interface Polled<T> {
  data: T | undefined;
  error: unknown;
  loading: boolean;
  /** time of the last successful read */
  updatedAt: number | null;
  refresh: () => void;
}

/**
 * Runs fn now and then every intervalMs after the previous run has finished
 * (never two at a time). Keeps the last good data when a read fails, so views
 * stay readable while the box restarts. Slows down while the tab is hidden.
 */
export function usePoll<T>(fn: (signal: AbortSignal) => Promise<T>, intervalMs: number, deps: unknown[]): Polled<T> {
  const [state, setState] = useState<{ data?: T; error: unknown; loading: boolean; updatedAt: number | null }>({
    error: null,
    loading: true,
    updatedAt: null,
  });
  const kick = useRef<() => void>(() => {});
  const fnRef = useRef(fn);
  fnRef.current = fn;

  useEffect(() => {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let ctl: AbortController | null = null;
    setState({ error: null, loading: true, updatedAt: null });

    const run = async () => {
      if (timer) clearTimeout(timer);
      timer = null;
      ctl?.abort();
      const mine = new AbortController();
      ctl = mine;
      try {
        const data = await fnRef.current(mine.signal);
        if (stopped || mine.signal.aborted) return;
        setState({ data, error: null, loading: false, updatedAt: Date.now() });
      } catch (e) {
        if (stopped || mine.signal.aborted) return;
        setState((s) => ({ ...s, error: e, loading: false }));
      }
      if (!stopped && intervalMs > 0) {
        timer = setTimeout(run, document.hidden ? Math.max(intervalMs, 30000) : intervalMs);
      }
    };
    kick.current = () => void run();
    const onVisible = () => !document.hidden && run();
    document.addEventListener('visibilitychange', onVisible);
    void run();
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
      ctl?.abort();
      document.removeEventListener('visibilitychange', onVisible);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);

  const refresh = useCallback(() => kick.current(), []);
  return { ...state, data: state.data, refresh };
}

/**
 * A form value seeded from what the box reports, then owned by the user.
 * The seed is taken while rendering, not in an effect: an effect runs after
 * the page is painted, with the values of that render, so a key pressed in
 * between was written over by the box's value and the field showed the old
 * value again. After edit() the box's value no longer replaces the draft;
 * follow() hands it back, and the next value the box reports is taken.
 */
export function useDraft<S, F>(source: S | undefined, seed: (s: S) => F, empty: F): [F, (v: F) => void, () => void] {
  const [st, setSt] = useState<{ value: F; edited: boolean; from: S | undefined }>({ value: empty, edited: false, from: undefined });
  let cur = st;
  if (!st.edited && source !== undefined && source !== st.from) {
    cur = { value: seed(source), edited: false, from: source };
    setSt(cur);
  }
  const edit = useCallback((value: F) => setSt((s) => ({ ...s, value, edited: true })), []);
  const follow = useCallback(() => setSt((s) => ({ ...s, edited: false })), []);
  return [cur.value, edit, follow];
}

export interface Route {
  path: string[];
  query: Record<string, string>;
}

function parseHash(): Route {
  const h = location.hash.replace(/^#\/?/, '');
  const [p, q = ''] = h.split('?');
  const query: Record<string, string> = {};
  for (const part of q.split('&')) {
    if (!part) continue;
    const i = part.indexOf('=');
    const k = decodeURIComponent(i < 0 ? part : part.slice(0, i));
    query[k] = i < 0 ? '' : decodeURIComponent(part.slice(i + 1));
  }
  return { path: p.split('/').filter(Boolean).map(decodeURIComponent), query };
}

export function useRoute(): Route {
  const [r, setR] = useState(parseHash);
  useEffect(() => {
    const on = () => setR(parseHash());
    addEventListener('hashchange', on);
    return () => removeEventListener('hashchange', on);
  }, []);
  return r;
}

export function href(path: string[], query: Record<string, string | undefined> = {}): string {
  const q = Object.entries(query)
    .filter(([, v]) => v !== undefined && v !== '')
    .map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(v!)}`)
    .join('&');
  return `#/${path.map(encodeURIComponent).join('/')}${q ? `?${q}` : ''}`;
}

export function useConnection(): Connection {
  const [c, setC] = useState(getConnection);
  useEffect(() => onConnection(setC), []);
  return c;
}

export function useWatch(): Watch | null {
  const [w, setW] = useState<Watch | null>(null);
  useEffect(() => onWatch(setW), []);
  return w;
}

/** Current time, updated every periodMs; for "3 s ago" texts and clocks. */
export function useNow(periodMs = 1000): number {
  const [now, setNow] = useState(Date.now);
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), periodMs);
    return () => clearInterval(t);
  }, [periodMs]);
  return now;
}

/** Value kept in localStorage (settings the operator chose in this browser). */
export function useStored<T>(key: string, initial: T): [T, (v: T) => void] {
  const [v, setV] = useState<T>(() => {
    try {
      const s = localStorage.getItem(key);
      return s === null ? initial : (JSON.parse(s) as T);
    } catch {
      return initial;
    }
  });
  const set = useCallback(
    (nv: T) => {
      setV(nv);
      try {
        localStorage.setItem(key, JSON.stringify(nv));
      } catch {
        /* private mode or full storage: keep it for this page only */
      }
    },
    [key],
  );
  return [v, set];
}

/** Every device with its loops, from the page's one poll of the box. */
export function useFleet(): Fleet {
  const [f, setF] = useState(getFleet);
  useEffect(() => {
    setF(getFleet());
    return onFleet(setF);
  }, []);
  return f;
}

export function useEvents(): readonly AppEvent[] {
  const [e, setE] = useState(getEvents);
  useEffect(() => {
    setE(getEvents());
    return onEvents(setE);
  }, []);
  return e;
}

/** The box's history of a device's loops over a range, followed every 5 s while the page is open. */
export function useHistory(device: string, range: Range): Polled<Snapshot> {
  const win = useRef<{ key: string; w: HistoryWindow } | null>(null);
  return usePoll(
    async (signal) => {
      const key = `${device}/${range.key}`;
      if (win.current?.key !== key) win.current = { key, w: new HistoryWindow(range) };
      const w = win.current.w;
      // at most one fresh start: an answer coarser than the view's makes the view read its range again
      for (let tries = 0; tries < 2; tries++) {
        const { query, cursor } = w.next(boxNow());
        const answer = parseHistory(await get(historyPath(device), { query, signal }));
        if (w.apply(answer, cursor)) return w.snapshot!;
      }
      throw new Error('The resolution of the history from the box changed twice in a row.');
    },
    5000,
    [device, range.key],
  );
}

/** The box's alarms, from the page's one poll of them. */
export function useAlarms(): Alarms {
  const [a, setA] = useState(getAlarms);
  useEffect(() => {
    setA(getAlarms());
    return onAlarms(setA);
  }, []);
  return a;
}

/** Who is signed in; null until the box said. */
export function useSession(): Session | null {
  const [s, setS] = useState(getSession);
  useEffect(() => {
    setS(getSession());
    return onSession(setS);
  }, []);
  return s;
}
