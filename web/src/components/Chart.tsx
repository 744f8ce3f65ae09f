import { useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { niceTicks, timeTicks } from '../lib/ticks';

export interface Series {
  key: string;
  label: string;
  color: string;
  dashed?: boolean;
}

export interface Point {
  t: number;
  v: Record<string, number | null>;
}

// the top padding holds the unit above the value axis, clear of its highest tick
const PAD = { l: 44, r: 12, t: 24, b: 24 };
/** a shorter history is centred in this window instead of pushed to one edge */
const MIN_SPAN_MS = 10_000;
const two = (n: number) => String(n).padStart(2, '0');

function timeLabel(t: number, withSeconds: boolean) {
  const d = new Date(t);
  return withSeconds ? `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}` : `${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** Small line chart in SVG; sized to its container, gaps where a value is missing. */
export function LineChart(props: { series: Series[]; points: Point[]; unit: string; height?: number; empty?: string }) {
  const wrap = useRef<HTMLDivElement>(null);
  // 0 until measured: drawing at a guessed width would widen a phone's page
  const [width, setWidth] = useState(0);
  const [hover, setHover] = useState<number | null>(null);
  const height = props.height ?? 200;

  useLayoutEffect(() => {
    const el = wrap.current;
    if (!el) return;
    setWidth(Math.floor(el.clientWidth));
    const ro = new ResizeObserver((e) => setWidth(Math.floor(e[0].contentRect.width)));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const pts = useMemo(() => {
    // one point per pixel column is plenty
    const max = Math.max(50, width - PAD.l - PAD.r);
    if (props.points.length <= max) return props.points;
    const k = Math.ceil(props.points.length / max);
    return props.points.filter((_, i) => i % k === 0 || i === props.points.length - 1);
  }, [props.points, width]);

  const geo = useMemo(() => {
    if (pts.length === 0 || width < 100) return null;
    let t0 = pts[0].t;
    let t1 = pts[pts.length - 1].t;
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
          lo = Math.min(lo, v);
          hi = Math.max(hi, v);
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
  }, [pts, props.series, width, height]);

  if (!geo) {
    return (
      <div ref={wrap} class="chart chart-empty" style={{ height: `${height}px` }}>
        {width > 0 && (props.empty ?? 'Waiting for values…')}
      </div>
    );
  }

  const paths = props.series.map((s) => {
    let d = '';
    let pen = false;
    let last: { x: number; y: number } | null = null;
    for (const p of pts) {
      const v = p.v[s.key];
      if (v === null || v === undefined || !Number.isFinite(v)) {
        pen = false;
        last = null;
        continue;
      }
      last = { x: geo.x(p.t), y: geo.y(v) };
      d += `${pen ? 'L' : 'M'}${last.x.toFixed(1)},${last.y.toFixed(1)}`;
      pen = true;
    }
    return { s, d, last };
  });

  const onMove = (e: PointerEvent) => {
    const r = (e.currentTarget as SVGElement).getBoundingClientRect();
    const t = geo.t0 + ((e.clientX - r.left - PAD.l) / geo.iw) * (geo.t1 - geo.t0);
    let best = 0;
    for (let i = 1; i < pts.length; i++) if (Math.abs(pts[i].t - t) < Math.abs(pts[best].t - t)) best = i;
    setHover(best);
  };
  const hp = hover !== null ? pts[hover] : null;
  const withSec = geo.t1 - geo.t0 < 5 * 60000;

  return (
    <div ref={wrap} class="chart">
      <svg
        width={width}
        height={height}
        viewBox={`0 0 ${width} ${height}`}
        role="img"
        aria-label={`Chart of ${props.series.map((s) => s.label).join(', ')}`}
        onPointerMove={onMove}
        onPointerLeave={() => setHover(null)}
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
            {timeLabel(t, withSec)}
          </text>
        ))}
        <text class="axis unit" x={PAD.l - 6} y={12} text-anchor="end">
          {props.unit}
        </text>
        {paths.map(({ s, d, last }) => (
          <g key={s.key}>
            <path d={d} fill="none" stroke={s.color} stroke-width={2} stroke-dasharray={s.dashed ? '6 4' : undefined} stroke-linejoin="round" />
            {last && !s.dashed && <circle class="last" cx={last.x} cy={last.y} r={2.5} fill={s.color} />}
          </g>
        ))}
        {hp && (
          <g>
            <line class="cursor" x1={geo.x(hp.t)} x2={geo.x(hp.t)} y1={PAD.t} y2={height - PAD.b} />
            {props.series.map((s) => {
              const v = hp.v[s.key];
              return v === null || v === undefined ? null : <circle key={s.key} cx={geo.x(hp.t)} cy={geo.y(v)} r={3.5} fill={s.color} />;
            })}
          </g>
        )}
      </svg>
      <div class="legend">
        {props.series.map((s) => {
          const last = hp ?? pts[pts.length - 1];
          const v = last?.v[s.key];
          return (
            <span key={s.key} class="legend-item">
              <span class={`swatch ${s.dashed ? 'dashed' : ''}`} style={{ borderColor: s.color }} />
              {s.label}
              <b>{v === null || v === undefined ? '—' : `${v.toFixed(1)} ${props.unit}`}</b>
            </span>
          );
        })}
        {hp && <span class="legend-time">{timeLabel(hp.t, true)}</span>}
      </div>
    </div>
  );
}
