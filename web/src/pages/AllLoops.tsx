import { useState } from 'preact/hooks';
import { describeError } from '../lib/api';
import { DeviceView, LoopView, SILENT_MS, boxNow, loopAge, loopFaults } from '../lib/fleet';
import { csvHref, csvName } from '../lib/history';
import { outputPercent } from '../lib/fieldbus';
import { SortState, sortRows, toggleSort } from '../lib/sort';
import { Alert, Card, SortHeader, ago } from '../components/ui';
import { href, useFleet, useNow, useStored } from '../hooks';
import { RangeChips, useRange } from './Loops';

type Row = {
  device: string;
  loop: string;
  actual: string;
  set: string;
  heat: string;
  cool: string;
  valve: string;
  faults: string;
  /** seconds, as text so that the table sort treats it as a number */
  age: string;
};
type Key = keyof Row;
type Show = 'all' | 'faults' | 'old';

interface Line {
  row: Row;
  d: DeviceView;
  l: LoopView;
  fault: boolean;
  old: boolean;
  /** why the values are not current, for the row's tag */
  why: string;
}

/** Why a loop's values are not current: the box not answering makes every value old. */
function staleReason(d: DeviceView, answered: boolean, age: number | null, boxDown: boolean): string {
  if (boxDown) return 'box not answering';
  if (d.fromMemory || d.state === 'DISCONNECTED') return 'disconnected';
  if (!answered) return 'no answer';
  if (age !== null && age > SILENT_MS) return 'no new values';
  return '';
}

function lines(devices: readonly DeviceView[], now: number, boxDown: boolean): Line[] {
  const out: Line[] = [];
  for (const d of devices) {
    for (const l of d.loops) {
      const q = l.q;
      const answered = q.timestamp !== null;
      const age = loopAge(l, now);
      const faults = loopFaults(q);
      const why = staleReason(d, answered, age, boxDown);
      out.push({
        d,
        l,
        fault: faults.length > 0,
        old: why !== '',
        why,
        row: {
          device: d.id,
          loop: l.id,
          // a failed sensor's number is no temperature: it sorts with the blanks
          actual: answered && q.RTemp_Exist && !q.RTemp_Err ? q.RTemp.toFixed(1) : '',
          set: answered ? q.SollTemp.toFixed(1) : '',
          heat: answered && q.HG_Exist ? String(outputPercent(q.HG_Out)) : '',
          cool: answered && q.DV_Exist ? String(outputPercent(q.DV_Out)) : '',
          valve: answered && q.SV_Exist ? (q.SV_Out > 0 ? '1' : '0') : '',
          faults: faults.join(', '),
          age: age !== null ? String(Math.round(age / 1000)) : '',
        },
      });
    }
  }
  return out;
}

export function AllLoopsPage() {
  // 500 rows: their ages move on with each poll, not every second
  const now = useNow(5000);
  const fleet = useFleet();
  const [sort, setSort] = useStored<SortState<Key>>('ostrel.loops.sort', { key: 'device', dir: 'asc' });
  const [show, setShow] = useState<Show>('all');
  const [text, setText] = useState('');
  const [range, setRange] = useRange();
  // the CSV links end at the box's now of this render: they move on with the table
  const t1 = boxNow();
  const t0 = t1 - range.ms;

  const all = lines(fleet.devices, now, fleet.boxDown);
  const needle = text.trim().toLowerCase();
  const filtered = all.filter(
    (x) =>
      (show === 'all' || (show === 'faults' ? x.fault : x.old)) &&
      (needle === '' || `device ${x.row.device} loop ${x.row.loop} ${x.row.faults}`.toLowerCase().includes(needle) || x.row.device === needle),
  );
  const byRow = new Map(filtered.map((x) => [x.row, x]));
  const rows = sortRows(
    filtered.map((x) => x.row),
    sort,
    ['device', 'loop'],
  );
  const onSort = (k: Key) => setSort(toggleSort(sort, k, k === 'faults' || k === 'age' ? 'desc' : 'asc'));
  const chip = (v: Show, label: string, n: number) => (
    <button class={`chip ${show === v ? 'active' : ''}`} aria-pressed={show === v} onClick={() => setShow(v)}>
      {label}
      <span class="chip-n">{n}</span>
    </button>
  );
  const th = (k: Key, label: string, cls?: string) => <SortHeader label={label} k={k} sort={sort} onSort={onSort} class={cls} />;

  return (
    <>
      <div class="page-head">
        <h1>All control loops</h1>
        <span class="muted small">{fleet.updatedAt === null ? 'loading…' : `updated ${ago(fleet.updatedAt, now)}`}</span>
      </div>
      {fleet.error != null && (
        <Alert>
          {describeError(fleet.error)}
          {fleet.boxDown && ' The values below are the last ones received.'}
        </Alert>
      )}
      <div class="table-tools">
        <div class="chips" role="toolbar" aria-label="Filter loops">
          {chip('all', 'All', all.length)}
          {chip('faults', 'With faults', all.filter((x) => x.fault).length)}
          {chip('old', 'Not current', all.filter((x) => x.old).length)}
        </div>
        <input
          type="search"
          class="table-search"
          placeholder="Device, loop or fault…"
          aria-label="Filter by device, loop or fault"
          value={text}
          onInput={(e) => setText((e.target as HTMLInputElement).value)}
        />
      </div>
      {all.length > 0 && (
        <div class="range-bar">
          <span class="range-label">
            History as CSV, per loop:
          </span>
          <RangeChips range={range} onChange={setRange} label="Time range of the CSV files" />
        </div>
      )}
      {fleet.updatedAt !== null && all.length === 0 && (
        <Card>
          <p class="empty">No device has reported a control loop yet.</p>
        </Card>
      )}
      {all.length > 0 && (
        <div class="table-wrap loops-wrap">
          <table class="table loops-table" data-testid="loops-table">
            <thead>
              <tr>
                {th('device', 'Device')}
                {th('loop', 'Loop', 'num')}
                {th('actual', 'Actual °C', 'num')}
                {th('set', 'Set point °C', 'num')}
                {th('heat', 'Heating %', 'num')}
                {th('cool', 'Cooling %', 'num')}
                {th('valve', 'Valve')}
                {th('faults', 'Faults')}
                {th('age', 'Age', 'num')}
                <th>History</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((r) => {
                const x = byRow.get(r)!;
                const q = x.l.q;
                return (
                  <tr key={`${r.device}/${r.loop}`} class={`${x.fault ? 'row-fault' : ''} ${x.old ? 'row-old' : ''}`} data-testid={`loop-row-${r.device}-${r.loop}`}>
                    <td data-label="Device">
                      <a href={href(['device', r.device])}>Device {r.device}</a>
                    </td>
                    <td class="num" data-label="Loop">
                      {r.loop}
                    </td>
                    <td class="num" data-label="Actual">
                      {q.timestamp === null ? '—' : !q.RTemp_Exist ? 'none' : q.RTemp_Err ? <span class="fault">sensor fault</span> : `${r.actual} °C`}
                    </td>
                    <td class="num" data-label="Set point">
                      {r.set ? `${r.set} °C` : '—'}
                    </td>
                    <td class="num" data-label="Heating">
                      {r.heat ? `${r.heat} %` : '—'}
                    </td>
                    <td class="num" data-label="Cooling">
                      {r.cool ? `${r.cool} %` : '—'}
                    </td>
                    <td data-label="Valve">{r.valve === '' ? '—' : r.valve === '1' ? 'open' : 'closed'}</td>
                    <td data-label="Faults" class={x.fault ? 'fault' : 'muted'}>
                      {r.faults || 'none'}
                    </td>
                    <td class="num" data-label="Age">
                      {r.age === '' ? '—' : ago(now - Number(r.age) * 1000, now)}
                      {x.old && <span class="stale-tag">{x.why}</span>}
                    </td>
                    <td data-label="History">
                      <a
                        href={csvHref(r.device, r.loop, range, t0, t1)}
                        download={csvName(r.device, r.loop)}
                        aria-label={`CSV of device ${r.device} loop ${r.loop}, last ${range.label}`}
                        data-testid="loop-csv"
                      >
                        CSV {range.label}
                      </a>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
      {all.length > 0 && rows.length === 0 && <p class="muted">No loop matches this filter.</p>}
    </>
  );
}
