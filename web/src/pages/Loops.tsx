import { DeviceView, LoopView, deviceAge, loopAge } from '../lib/fleet';
import { OUTPUT_LEVEL_MAX, outputPercent, parseBoxTime, quickInfoBadges } from '../lib/fieldbus';
import { describeError } from '../lib/api';
import { DEFAULT_RANGE, Point, RANGES, Range, Snapshot, csvHref, csvName, rangeOf } from '../lib/history';
import { Badge, Card, ago, clock } from '../components/ui';
import { LineChart, Series } from '../components/Chart';
import { Polled, useHistory, useNow, useStored } from '../hooks';

const SERIES: Series[] = [
  { key: 'RTemp', label: 'Actual (RTemp)', color: 'var(--c-rtemp)' },
  { key: 'DTemp', label: 'Second sensor (DTemp)', color: 'var(--c-dtemp)' },
  { key: 'SollTemp', label: 'Set point', color: 'var(--c-set)', dashed: true },
];

/** The time range of the charts and of the CSV export, kept in this browser for every page that offers one. */
export function useRange(): [Range, (r: Range) => void] {
  const [key, setKey] = useStored<string>('ostrel.history.range', DEFAULT_RANGE);
  return [rangeOf(key), (r: Range) => setKey(r.key)];
}

export function RangeChips({ range, onChange, label }: { range: Range; onChange: (r: Range) => void; label: string }) {
  return (
    <div class="chips" role="toolbar" aria-label={label} data-testid="range">
      {RANGES.map((r) => (
        <button key={r.key} class={`chip ${r.key === range.key ? 'active' : ''}`} aria-pressed={r.key === range.key} onClick={() => onChange(r)}>
          {r.label}
        </button>
      ))}
    </div>
  );
}

/** The loops of one device from the page's poll of all devices, each with its history from the box; the last
 * known ones while it is away. */
export function LoopsTab({ id, device, loading, boxDown = false }: { id: string; device?: DeviceView; loading: boolean; boxDown?: boolean }) {
  const [range, setRange] = useRange();
  const history = useHistory(id, range);
  if (!device) return <p class="muted">{loading ? 'Loading control loops…' : 'No control loops known for this device.'}</p>;
  if (device.loops.length === 0) {
    return (
      <Card>
        <p class="empty">
          This device reports no control loops
          {device.state === 'DISCONNECTED' ? ' while it is disconnected, and none were received since this page was opened' : ''}.
        </p>
      </Card>
    );
  }
  const snap = history.data;
  return (
    <div class="loops">
      <div class="range-bar">
        <RangeChips range={range} onChange={setRange} label="Time range of the charts" />
        {snap && (
          <a class="btn btn-ghost" href={csvHref(id, undefined, range, snap.t0, snap.t1)} download={csvName(id)} data-testid="device-csv">
            Download CSV of the {range.label} shown
          </a>
        )}
      </div>
      {history.error != null && (
        <p class="small stale" data-testid="history-error">
          History: {describeError(history.error, { 404: 'The box keeps no history of this device.' })}
        </p>
      )}
      {device.fromMemory && (
        <p class="stale small" data-testid="loops-last-known">
          The device is not connected: the values below are the last ones received{lastReceived(device)}.
        </p>
      )}
      {device.loops.map((l) => (
        <LoopCard
          key={l.id}
          l={l}
          history={history}
          live={!boxDown && !device.fromMemory && (device.state === 'CONNECTED' || device.state === 'NEW')}
          boxDown={boxDown}
        />
      ))}
    </div>
  );
}

function Value(props: { label: string; sub: string; value: number; unit: string; present: boolean; err?: boolean; testid?: string }) {
  return (
    <div class={`value ${props.present ? '' : 'absent'} ${props.err ? 'value-err' : ''}`} data-testid={props.testid}>
      <span class="value-label">{props.label}</span>
      <span class="value-sub">{props.sub}</span>
      {!props.present ? (
        <span class="value-num none">not present</span>
      ) : props.err ? (
        // a failed sensor reports a number that is no temperature
        <span class="value-num fault">sensor fault</span>
      ) : (
        <span class="value-num">
          {Number.isFinite(props.value) ? props.value.toFixed(1) : '—'}
          <span class="unit">{props.unit}</span>
        </span>
      )}
    </div>
  );
}

/** value is a percentage (SV: 0 or 100); level, where given, the raw 7-bit output level behind it. */
function Output(props: { label: string; sub: string; value: number; level?: number; present: boolean; onOff?: boolean; err?: boolean }) {
  const pct = Math.max(0, Math.min(100, props.value));
  return (
    <div class={`output ${props.present ? '' : 'absent'} ${props.err ? 'value-err' : ''}`}>
      <div class="output-head">
        <span>
          {props.label} <span class="value-sub">{props.sub}</span>
        </span>
        <b title={props.level !== undefined ? `level ${props.level} of ${OUTPUT_LEVEL_MAX}` : undefined}>
          {props.present ? (props.err ? 'error · ' : '') + (props.onOff ? (props.value > 0 ? 'open (100 %)' : 'closed (0 %)') : `${pct} %`) : 'not present'}
        </b>
      </div>
      <div class="meter" aria-hidden="true">
        <div class="meter-fill" style={{ width: props.present ? `${pct}%` : '0%' }} />
      </div>
    </div>
  );
}

/** The one age of a device's values, as the device page's banner gives it. */
function lastReceived(d: DeviceView): string {
  const now = Date.now();
  const age = deviceAge(d, now);
  return age !== null ? `, ${ago(now - age, now)}` : '';
}

const NO_POINTS: readonly Point[] = [];

function LoopCard({ l, history, live, boxDown }: { l: LoopView; history: Polled<Snapshot>; live: boolean; boxDown: boolean }) {
  const now = useNow(1000);
  const q = l.q;
  const snap = history.data;
  const points = snap?.loops.get(l.id) ?? NO_POINTS;
  const badges = quickInfoBadges(q);
  const when = q.timestamp ? parseBoxTime(q.timestamp) : null;
  const age = loopAge(l, now);

  return (
    <Card
      class="loop"
      title={<>Loop {l.id}</>}
      actions={
        <span class="small muted">
          mode {Number.isFinite(q.Op_Mode) ? q.Op_Mode : '—'} · {when ? `box time ${clock(when)}${age !== null ? ` (${ago(now - age, now)})` : ''}` : 'no values yet'}
        </span>
      }
    >
      <div data-testid={`loop-${l.id}`} class={live ? '' : 'is-stale'}>
        {/* the card's head gives the age of these values */}
        {!live && <p class="small stale">{boxDown ? 'The box does not answer' : 'Device not connected'}: these are the last values received.</p>}
        {q.timestamp === null && <p class="small muted">The device has not answered for this loop yet.</p>}
        <div class="values">
          <Value label="Actual temperature" sub="RTemp" value={q.RTemp} unit="°C" present={q.RTemp_Exist} err={q.RTemp_Err} testid="rtemp" />
          <Value label="Second sensor" sub="DTemp" value={q.DTemp} unit="°C" present={q.DTemp_Exist} err={q.DTemp_Err} testid="dtemp" />
          <Value label="Set point" sub="SollTemp" value={q.SollTemp} unit="°C" present testid="setpoint" />
        </div>
        <div class="outputs">
          <Output label="Heating output" sub="HG" value={outputPercent(q.HG_Out)} level={q.HG_Out} present={q.HG_Exist} err={q.HG_Err} />
          <Output label="Cooling output" sub="DV" value={outputPercent(q.DV_Out)} level={q.DV_Out} present={q.DV_Exist} err={q.DV_Err} />
          <Output label="Cooling valve" sub="SV" value={q.SV_Out} present={q.SV_Exist} onOff err={q.SV_Err} />
        </div>
        <div class="badges" data-testid="flags">
          {badges.length === 0 ? (
            <Badge level="ok">no error or info flags</Badge>
          ) : (
            badges.map((b) => (
              // an info bit tells something, it warns of nothing
              <Badge key={b.text} level={b.level === 'err' ? 'err' : 'info'} title={b.level === 'info' ? 'Information from the device, not a fault' : undefined}>
                {b.text}
              </Badge>
            ))
          )}
        </div>
        <LineChart
          series={SERIES}
          points={points}
          unit="°C"
          t0={snap?.t0}
          t1={snap?.t1}
          maxGapMs={snap ? 2 * snap.resolution * 1000 : undefined}
          span={snap ? `the last ${snap.range.label}${snap.resolution > 5 ? ', minute averages with their lowest and highest value' : ''}` : undefined}
          empty={
            history.loading && !snap
              ? 'Loading the history of the box…'
              : history.error != null && !snap
                ? 'No history from the box.'
                : `The box holds no values of this loop in the last ${snap?.range.label ?? 'hour'}.`
          }
        />
      </div>
    </Card>
  );
}
