// Ordering of table rows. The box answers every value as a string; ordering must
// still be numeric for numbers and chronological for its time stamps.

export type SortDir = 'asc' | 'desc';

export interface SortState<K extends string> {
  key: K;
  dir: SortDir;
}

const NUMBER = /^-?[0-9]+(\.[0-9]+)?$/;
const TIME = /^\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}:\d{2}/;

/** Values that are not a real value (missing, special time values) sort after all real ones. */
function isBlank(v: string): boolean {
  return v === '' || v === 'not-a-date-time' || v === '+infinity' || v === '-infinity';
}

export function compareValues(a: string | undefined, b: string | undefined): number {
  const x = (a ?? '').trim();
  const y = (b ?? '').trim();
  const bx = isBlank(x);
  const by = isBlank(y);
  if (bx || by) return bx === by ? 0 : bx ? 1 : -1;
  if (NUMBER.test(x) && NUMBER.test(y)) return Number(x) - Number(y);
  // the box's time stamps are fixed-width, so they order correctly as text
  if (TIME.test(x) && TIME.test(y)) return x < y ? -1 : x > y ? 1 : 0;
  return x.localeCompare(y, undefined, { numeric: true, sensitivity: 'base' });
}

/**
 * Sorted copy of rows. Ties are broken by the keys in `then` (ascending), and
 * then by the original order, so that a refresh does not shuffle equal rows.
 * Blank values stay at the end in both directions.
 */
export function sortRows<T extends Record<string, string | undefined>>(
  rows: readonly T[],
  sort: SortState<Extract<keyof T, string>>,
  then: Extract<keyof T, string>[] = [],
): T[] {
  const sign = sort.dir === 'asc' ? 1 : -1;
  return rows
    .map((row, i) => ({ row, i }))
    .sort((p, q) => {
      const a = p.row[sort.key] ?? '';
      const b = q.row[sort.key] ?? '';
      const ba = isBlank(a.trim());
      const bb = isBlank(b.trim());
      if (ba !== bb) return ba ? 1 : -1;
      let c = sign * compareValues(a, b);
      for (const k of then) {
        if (c !== 0) break;
        c = compareValues(p.row[k], q.row[k]);
      }
      return c !== 0 ? c : p.i - q.i;
    })
    .map((x) => x.row);
}

/** Next state when a column header is clicked: same column flips, a new column starts ascending. */
export function toggleSort<K extends string>(s: SortState<K>, key: K, firstDir: SortDir = 'asc'): SortState<K> {
  if (s.key === key) return { key, dir: s.dir === 'asc' ? 'desc' : 'asc' };
  return { key, dir: firstDir };
}
