import { useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { niceTicks, timeTicks } from '../lib/ticks';
import { Point, chartSummary, segments, thin } from '../lib/history';

export interface Series {
  key: string;
  label: string;
  color: string;
  dashed?: boolean;
}

export type { Point };

// the top padding holds the unit above the value axis, clear of its highest tick
const PAD = { l: 44, r: 12, t: 24, b: 24 };
/** a shorter history is centred in this window instead of pushed to one edge */
const MIN_SPAN_MS = 10_000;
const two = (n: number) => String(n).padStart(2, '0');

function timeLabel(t: number, withSeconds: boolean) {
  const d = new Date(t);
  return withSeconds ? `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}` : `${two(d.getHours())}:${two(d.getMinutes())}`;
}

function dayLabel(t: number) {
  const d = new Date(t);
  return `${two(d.getDate())}.${two(d.getMonth() + 1)}.`;
}

export interface ChartProps {
  series: Series[];
  points: readonly Point[];
  unit: string;
  height?: number;
  empty?: string;
  /** the time window shown (ms); without it the window is the points' own span */
  t0?: number;
  t1?: number;
  /** neighbours further apart than this are drawn with a gap between them */
  maxGapMs?: number;
  /** the window in words for the text alternative, e.g. "the last 1 h" */
  span?: string;
}

/**
 * Small line chart in SVG; sized to its container. A missing value or a gap in
 * time breaks the line; points that stand for several samples draw their
 * lowest to highest value as a band behind the line. The cursor follows the
 * pointer, or the arrow keys (Home, End) once the chart has the focus.
 */
export function LineChart(props: ChartProps) {
  const wrap = useRef<HTMLDivElement>(null);
  // 0 until measured: drawing at a guessed width would widen a phone's page
  const [width, setWidth] = useState(0);
  // the time of the point under the cursor: new values arriving do not move it to another point
  const [hoverT, setHoverT] = useState<number | null>(null);
  const height = props.height ?? 200;
  const maxGap = props.maxGapMs ?? Infinity;

  useLayoutEffect(() => {
    const el = wrap.current;
    if (!el) return;
    setWidth(Math.floor(el.clientWidth));
    const ro = new ResizeObserver((e) => setWidth(Math.floor(e[0].contentRect.width)));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const shown = useMemo(
    () => (props.t0 === undefined || props.t1 === undefined ? props.points : props.points.filter((p) => p.t >= props.t0! && p.t <= props.t1!)),
    [props.points, props.t0, props.t1],
  );

  // runs without a gap, thinned to about one point per pixel column: gaps are found
  // among the samples themselves, not among the thinned points
  const runs = useMemo(() => {
    const cols = Math.max(50, width - PAD.l - PAD.r);
    const k = Math.ceil(shown.length / cols);
    return segments(shown, maxGap).map((r) => thin(r, k));
  }, [shown, width, maxGap]);
  const pts = useMemo(() => runs.flat(), [runs]);

  const geo = useMemo(() => {
    if (pts.length === 0 || width < 100) return null;
    let t0 = props.t0 ?? pts[0].t;
    let t1 = props.t1 ?? pts[pts.length - 1].t;
    if (t1 - t0 < MIN_SPAN_MS) {
      const mid = (t0 + t1) / 2;
      t0 = mid - MIN_SPAN_MS / 2;
      t1 = mid + MIN_SPAN_MS / 2;
    }
    let lo = Infinity;
    let hi = -Infinity;
    for (const p of pts)
      for (const s of props.series) {
        const v = p.v[s.key];
        if (v !== null && v !== undefined && Number.isFinite(v)) {
          lo = Math.min(lo, p.lo?.[s.key] ?? v);
          hi = Math.max(hi, p.hi?.[s.key] ?? v);
        }
      }
    if (!Number.isFinite(lo)) return null;
    const yt = niceTicks(lo - 0.5, hi + 0.5, 4);
    const y0 = yt[0];
    const y1 = yt[yt.length - 1];
    const iw = width - PAD.l - PAD.r;
    const ih = height - PAD.t - PAD.b;
    const x = (t: number) => PAD.l + ((t - t0) / (t1 - t0)) * iw;
    const y = (v: number) => PAD.t + ih - ((v - y0) / (y1 - y0)) * ih;
    return { t0, t1, yt, x, y, iw, ih, xt: timeTicks(t0, t1, Math.max(2, Math.floor(iw / 90))) };
  }, [pts, props.series, props.t0, props.t1, width, height]);

  const summary = chartSummary(props.series, shown, props.unit, maxGap, props.span ?? 'this chart');
  // the cursor reads the values themselves, not the thinned ones drawn
  const at = (t: number) => {
    let lo = 0;
    let hi = shown.length - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (shown[mid].t < t) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  };
  const hover = hoverT === null || shown.length === 0 ? null : at(hoverT);
  const hp = hover !== null && shown[hover].t === hoverT ? shown[hover] : null;

  if (!geo) {
    return (
      <div ref={wrap} class="chart chart-empty" style={{ height: `${height}px` }} data-count={0}>
        {width > 0 && (props.empty ?? 'Waiting for values…')}
      </div>
    );
  }

  const ok = (v: number | null | undefined): v is number => v !== null && v !== undefined && Number.isFinite(v);
  const paths = props.series.map((s) => {
    let d = '';
    let band = '';
    let last: { x: number; y: number } | null = null;
    for (const run of runs) {
      let pen = false;
      // the band of a stretch without missing values: along the highs, back along the lows
      let upper: string[] = [];
      let lower: string[] = [];
      const closeBand = () => {
        if (upper.length > 1) band += `M${upper.join('L')}L${lower.reverse().join('L')}Z`;
        upper = [];
        lower = [];
      };
      for (const p of run) {
        const v = p.v[s.key];
        if (!ok(v)) {
          pen = false;
          last = null;
          closeBand();
          continue;
        }
        const px = geo.x(p.t).toFixed(1);
        last = { x: geo.x(p.t), y: geo.y(v) };
        d += `${pen ? 'L' : 'M'}${px},${last.y.toFixed(1)}`;
        pen = true;
        const lo = p.lo?.[s.key];
        const hi = p.hi?.[s.key];
        if (ok(lo) && ok(hi)) {
          upper.push(`${px},${geo.y(hi).toFixed(1)}`);
          lower.push(`${px},${geo.y(lo).toFixed(1)}`);
        }
      }
      closeBand();
    }
    return { s, d, band, last };
  });

  const onMove = (e: PointerEvent) => {
    const r = (e.currentTarget as SVGElement).getBoundingClientRect();
    const t = geo.t0 + ((e.clientX - r.left - PAD.l) / geo.iw) * (geo.t1 - geo.t0);
    // the first point at or after t, or the one before it if that is nearer
    const i = at(t);
    setHoverT(shown[i > 0 && Math.abs(shown[i - 1].t - t) <= Math.abs(shown[i].t - t) ? i - 1 : i].t);
  };
  const onKey = (e: KeyboardEvent) => {
    const last = shown.length - 1;
    const cur = hp ? hover! : last;
    const to = { ArrowLeft: cur - 1, ArrowRight: cur + 1, Home: 0, End: last }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    setHoverT(shown[Math.max(0, Math.min(last, to))].t);
  };
  const span = geo.t1 - geo.t0;
  const withSec = span < 5 * 60000;
  const days = span > 36 * 3_600_000;
  const when = (t: number) => (days ? `${dayLabel(t)} ${timeLabel(t, false)}` : timeLabel(t, true));

  return (
    <div ref={wrap} class="chart" data-count={shown.length} data-t0={geo.t0} data-t1={geo.t1}>
      <svg
        width={width}
        height={height}
        viewBox={`0 0 ${width} ${height}`}
        role="img"
        tabIndex={0}
        aria-label={`Chart of ${props.series.map((s) => s.label).join(', ')}. ${summary}`}
        onPointerMove={onMove}
        onPointerLeave={() => setHoverT(null)}
        onKeyDown={onKey}
        onBlur={() => setHoverT(null)}
      >
        {geo.yt.map((v) => (
          <g key={`y${v}`}>
            <line class="grid" x1={PAD.l} x2={width - PAD.r} y1={geo.y(v)} y2={geo.y(v)} />
            <text class="axis" x={PAD.l - 6} y={geo.y(v) + 4} text-anchor="end">
              {v}
            </text>
          </g>
        ))}
        {geo.xt.map((t) => (
          <text key={`x${t}`} class="axis" x={geo.x(t)} y={height - 6} text-anchor="middle">
            {days && new Date(t).getHours() === 0 && new Date(t).getMinutes() === 0 ? dayLabel(t) : timeLabel(t, withSec)}
          </text>
        ))}
        <text class="axis unit" x={PAD.l - 6} y={12} text-anchor="end">
          {props.unit}
        </text>
        {paths.map(({ s, band }) => band && <path key={`band-${s.key}`} class="band" d={band} fill={s.color} data-series={s.key} />)}
        {paths.map(({ s, d, last }) => (
          <g key={s.key}>
            <path d={d} fill="none" stroke={s.color} stroke-width={2} stroke-dasharray={s.dashed ? '6 4' : undefined} stroke-linejoin="round" data-series={s.key} />
            {last && !s.dashed && <circle class="last" cx={last.x} cy={last.y} r={2.5} fill={s.color} />}
          </g>
        ))}
        {hp && (
          <g>
            <line class="cursor" x1={geo.x(hp.t)} x2={geo.x(hp.t)} y1={PAD.t} y2={height - PAD.b} />
            {props.series.map((s) => {
              const v = hp.v[s.key];
              return !ok(v) ? null : <circle key={s.key} cx={geo.x(hp.t)} cy={geo.y(v)} r={3.5} fill={s.color} />;
            })}
          </g>
        )}
      </svg>
      <div class="legend" data-testid="chart-legend">
        {props.series.map((s) => {
          const p = hp ?? shown[shown.length - 1];
          const v = p?.v[s.key];
          const lo = p?.lo?.[s.key];
          const hi = p?.hi?.[s.key];
          return (
            <span key={s.key} class="legend-item" data-series={s.key}>
              <span class={`swatch ${s.dashed ? 'dashed' : ''}`} style={{ borderColor: s.color }} />
              {s.label}
              <b>{!ok(v) ? '—' : `${v.toFixed(1)} ${props.unit}`}</b>
              {ok(v) && ok(lo) && ok(hi) && hi - lo >= 0.05 && (
                <span class="legend-band">
                  {lo.toFixed(1)}–{hi.toFixed(1)}
                </span>
              )}
            </span>
          );
        })}
        {hp && (
          <span class="legend-time" data-testid="chart-time">
            {when(hp.t)}
          </span>
        )}
      </div>
    </div>
  );
}
