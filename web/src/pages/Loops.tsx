import { describeError, get } from '../lib/api';
import { DeviceState } from '../lib/devices';
import { OUTPUT_LEVEL_MAX, QuickInfo, outputPercent, parseBoxTime, quickInfoBadges, quickInfoFromJson } from '../lib/fieldbus';
import { Alert, Badge, Card, clock } from '../components/ui';
import { LineChart, Point, Series } from '../components/Chart';
import { usePoll } from '../hooks';

const LOOP_POLL_MS = 5000; // the box itself asks the devices every 5 s
const MAX_POINTS = 4000;

// Samples per device and loop, kept while this page is open (also across tab switches).
const history = new Map<string, Point[]>();

function record(key: string, q: QuickInfo): Point[] {
  const pts = history.get(key) ?? [];
  const t = q.timestamp ? parseBoxTime(q.timestamp)?.getTime() : undefined;
  if (t === undefined) return pts;
  const last = pts[pts.length - 1];
  if (last && last.t === t) return pts;
  // a clock change on the box sends time backwards: start the picture afresh
  const next = last && t < last.t ? [] : pts.slice(-(MAX_POINTS - 1));
  const ok = (exist: boolean, err: boolean, v: number) => (exist && !err && Number.isFinite(v) ? v : null);
  next.push({
    t,
    v: {
      RTemp: ok(q.RTemp_Exist, q.RTemp_Err, q.RTemp),
      DTemp: ok(q.DTemp_Exist, q.DTemp_Err, q.DTemp),
      SollTemp: Number.isFinite(q.SollTemp) ? q.SollTemp : null,
    },
  });
  history.set(key, next);
  return next;
}

const SERIES: Series[] = [
  { key: 'RTemp', label: 'RTemp', color: 'var(--c-rtemp)' },
  { key: 'DTemp', label: 'DTemp', color: 'var(--c-dtemp)' },
  { key: 'SollTemp', label: 'Set point', color: 'var(--c-set)', dashed: true },
];

export function LoopsTab({ id, state }: { id: string; state?: DeviceState }) {
  const loops = usePoll(
    async (signal) => {
      const j = await get(`devicemanager/devices/${id}/cloops`, { signal });
      return (Array.isArray(j) ? j : [])
        .map((x) => String((x as Record<string, unknown>).id ?? ''))
        .filter((x) => x !== '')
        .sort((a, b) => Number(a) - Number(b));
    },
    10000,
    [id],
  );
  if (loops.error != null && !loops.data) return <Alert>{describeError(loops.error)}</Alert>;
  if (!loops.data) return <p class="muted">Loading control loops…</p>;
  if (loops.data.length === 0) {
    return (
      <Card>
        <p class="empty">This device reports no control loops{state === 'DISCONNECTED' ? ' while it is disconnected' : ''}.</p>
      </Card>
    );
  }
  return (
    <div class="loops">
      {loops.data.map((l) => (
        <LoopCard key={l} device={id} loop={l} live={state === 'CONNECTED' || state === 'NEW'} />
      ))}
    </div>
  );
}

function Value(props: { label: string; sub: string; value: number; unit: string; present: boolean; err?: boolean; testid?: string }) {
  return (
    <div class={`value ${props.present ? '' : 'absent'} ${props.err ? 'value-err' : ''}`} data-testid={props.testid}>
      <span class="value-label">{props.label}</span>
      <span class="value-sub">{props.err ? 'error' : props.sub}</span>
      {props.present ? (
        <span class="value-num">
          {Number.isFinite(props.value) ? props.value.toFixed(1) : '—'}
          <span class="unit">{props.unit}</span>
        </span>
      ) : (
        <span class="value-num none">not present</span>
      )}
    </div>
  );
}

/** value is a percentage (SV: 0 or 100); level, where given, the raw 7-bit output level behind it. */
function Output(props: { label: string; value: number; level?: number; present: boolean; onOff?: boolean; err?: boolean }) {
  const pct = Math.max(0, Math.min(100, props.value));
  return (
    <div class={`output ${props.present ? '' : 'absent'} ${props.err ? 'value-err' : ''}`}>
      <div class="output-head">
        <span>{props.label}</span>
        <b title={props.level !== undefined ? `level ${props.level} of ${OUTPUT_LEVEL_MAX}` : undefined}>
          {props.present ? (props.onOff ? (props.value > 0 ? 'on (100 %)' : 'off (0 %)') : `${pct} %`) : 'not present'}
        </b>
      </div>
      <div class="meter" aria-hidden="true">
        <div class="meter-fill" style={{ width: props.present ? `${pct}%` : '0%' }} />
      </div>
    </div>
  );
}

function LoopCard({ device, loop, live }: { device: string; loop: string; live: boolean }) {
  const key = `${device}/${loop}`;
  const poll = usePoll(
    async (signal) => {
      const q = quickInfoFromJson((await get(`devicemanager/devices/${device}/cloops/${loop}`, { signal })) as Record<string, unknown>);
      return { q, points: record(key, q) };
    },
    LOOP_POLL_MS,
    [key],
  );
  const q = poll.data?.q;
  const badges = q ? quickInfoBadges(q) : [];
  const when = q?.timestamp ? parseBoxTime(q.timestamp) : null;

  return (
    <Card
      class="loop"
      title={<>Loop {loop}</>}
      actions={
        q && (
          <span class="small muted">
            mode {Number.isFinite(q.Op_Mode) ? q.Op_Mode : '—'} · {when ? `box time ${clock(when)}` : 'no values yet'}
          </span>
        )
      }
    >
      {poll.error != null && <Alert level={q ? 'warn' : 'err'}>{describeError(poll.error)}</Alert>}
      {!q && !poll.error && <p class="muted">Loading…</p>}
      {q && (
        <div data-testid={`loop-${loop}`}>
          {!live && <p class="small muted">Device not connected: showing the last values received.</p>}
          {q.timestamp === null && <p class="small muted">The device has not answered for this loop yet.</p>}
          <div class="values">
            <Value label="RTemp" sub="measured" value={q.RTemp} unit="°C" present={q.RTemp_Exist} err={q.RTemp_Err} testid="rtemp" />
            <Value label="DTemp" sub="secondary" value={q.DTemp} unit="°C" present={q.DTemp_Exist} err={q.DTemp_Err} testid="dtemp" />
            <Value label="Set point" sub="SollTemp" value={q.SollTemp} unit="°C" present testid="setpoint" />
          </div>
          <div class="outputs">
            <Output label="SV output" value={q.SV_Out} present={q.SV_Exist} onOff err={q.SV_Err} />
            <Output label="DV output" value={outputPercent(q.DV_Out)} level={q.DV_Out} present={q.DV_Exist} err={q.DV_Err} />
            <Output label="HG output" value={outputPercent(q.HG_Out)} level={q.HG_Out} present={q.HG_Exist} err={q.HG_Err} />
          </div>
          <div class="badges" data-testid="flags">
            {badges.length === 0 ? (
              <Badge level="ok">no error or info flags</Badge>
            ) : (
              badges.map((b) => (
                <Badge key={b.text} level={b.level === 'err' ? 'err' : 'warn'}>
                  {b.text}
                </Badge>
              ))
            )}
          </div>
          <LineChart series={SERIES} points={poll.data?.points ?? []} unit="°C" empty="The chart fills while this page is open." />
        </div>
      )}
    </Card>
  );
}
