import { describe, expect, it } from 'vitest';
import { HistoryWindow, Point, aggregate, boxTimeText, chartSummary, csvHref, parseHistory, rangeOf, segments, thin } from '../../src/lib/history';
import { parseBoxTime } from '../../src/lib/fieldbus';

const at = (s: string) => parseBoxTime(s)!.getTime();
const raw = (time: string, RTemp: number | null, faults: string[] = []) => ({ time, RTemp, DTemp: null, SollTemp: 22, SV_Out: 0, DV_Out: 12, HG_Out: null, faults });
const loopAnswer = (from: string, to: string, resolution_s: number, points: unknown[]) => ({ device: '5', cloop: '0', from, to, resolution_s, points });
const pt = (t: number, v: number | null): Point => ({ t, v: { RTemp: v } });

describe('parseHistory', () => {
  it('reads a loop at 5 s and a device at minutes, absent values as null', () => {
    const one = parseHistory(loopAnswer('2027-01-04 06:00:00', '2027-01-04 07:00:00', 5, [raw('2027-01-04 06:00:03', 21.5, ['HG_Err'])]));
    expect(one.resolution).toBe(5);
    expect(one.from).toBe(at('2027-01-04 06:00:00'));
    expect(one.loops.get('0')).toEqual([
      { t: at('2027-01-04 06:00:03'), v: { RTemp: 21.5, DTemp: null, SollTemp: 22, SV_Out: 0, DV_Out: 12, HG_Out: null }, faults: ['HG_Err'] },
    ]);

    const dev = parseHistory({
      device: '5',
      from: '2027-01-03 07:00:00',
      to: '2027-01-04 07:00:00',
      resolution_s: 60,
      cloops: [
        { cloop: '0', points: [{ time: '2027-01-04 06:59:00', RTemp: { min: 21, avg: 21.4, max: 21.9 }, DTemp: null, faults: [] }] },
        { cloop: '1', points: [] },
      ],
    });
    const p = dev.loops.get('0')![0];
    expect(p.v.RTemp).toBe(21.4);
    expect(p.lo!.RTemp).toBe(21);
    expect(p.hi!.RTemp).toBe(21.9);
    expect(p.v.DTemp).toBeNull();
    expect([...dev.loops.keys()]).toEqual(['0', '1']);
  });

  it("leaves out a failed sensor's number, at 5 s and for its whole minute", () => {
    const five = parseHistory(loopAnswer('2027-01-04 06:00:00', '2027-01-04 07:00:00', 5, [raw('2027-01-04 06:00:03', -102.4, ['RTemp_Err'])]));
    expect(five.loops.get('0')![0].v).toMatchObject({ RTemp: null, SollTemp: 22 });
    const band = { min: -102.4, avg: 3.1, max: 21.5 };
    const minute = parseHistory(loopAnswer('2027-01-04 06:00:00', '2027-01-04 07:00:00', 60, [{ time: '2027-01-04 06:00:00', RTemp: band, DTemp: band, faults: ['DTemp_Err'] }]));
    expect(minute.loops.get('0')![0]).toMatchObject({ v: { RTemp: 3.1, DTemp: null }, lo: { RTemp: -102.4, DTemp: null }, hi: { DTemp: null } });
  });

  it('puts points oldest first', () => {
    const a = parseHistory(loopAnswer('2027-01-04 06:00:00', '2027-01-04 07:00:00', 5, [raw('2027-01-04 06:00:10', 2), raw('2027-01-04 06:00:05', 1)]));
    expect(a.loops.get('0')!.map((p) => p.v.RTemp)).toEqual([1, 2]);
  });

  const bad: { name: string; json: unknown }[] = [
    { name: 'a list', json: [] },
    { name: 'no resolution', json: { from: '2027-01-04 06:00:00', to: '2027-01-04 07:00:00', points: [] } },
    { name: 'a bad time', json: loopAnswer('2027-01-04 06:00:00', 'now', 5, []) },
    { name: 'points not a list', json: { ...loopAnswer('2027-01-04 06:00:00', '2027-01-04 07:00:00', 5, []), points: '' } },
    { name: 'a point without a time', json: loopAnswer('2027-01-04 06:00:00', '2027-01-04 07:00:00', 5, [{ RTemp: 1 }]) },
  ];
  for (const c of bad) it(`refuses ${c.name}`, () => expect(() => parseHistory(c.json)).toThrow(/not readable/));
});

describe('gaps and thinning', () => {
  const cases: { name: string; ts: number[]; maxGap: number; runs: number[][] }[] = [
    { name: 'no gap at exactly twice the step', ts: [0, 5, 15], maxGap: 10, runs: [[0, 5, 15]] },
    { name: 'a gap just over it', ts: [0, 5, 16, 21], maxGap: 10, runs: [[0, 5], [16, 21]] },
    { name: 'a lone point between two gaps', ts: [0, 100, 200, 205], maxGap: 10, runs: [[0], [100], [200, 205]] },
    { name: 'nothing', ts: [], maxGap: 10, runs: [] },
  ];
  for (const c of cases) {
    it(c.name, () => expect(segments(c.ts.map((t) => ({ t })), c.maxGap).map((r) => r.map((p) => p.t))).toEqual(c.runs));
  }

  it('thins to the mean with the lowest and highest value, skipping missing ones', () => {
    const out = thin([pt(0, 1), pt(5, null), pt(10, 4), pt(15, 7)], 3);
    expect(out.map((p) => [p.t, p.v.RTemp, p.lo!.RTemp, p.hi!.RTemp])).toEqual([
      [0, 2.5, 1, 4],
      [15, 7, 7, 7],
    ]);
  });

  it('aggregates samples per minute with every fault seen, keeping a minute low and high', () => {
    const m = 60_000;
    const pts: Point[] = [
      { t: m + 5000, v: { RTemp: 20, DTemp: null }, faults: ['HG_Err'] },
      { t: m + 55_000, v: { RTemp: 22, DTemp: null }, faults: ['RTemp_Err', 'HG_Err'] },
      { t: 2 * m, v: { RTemp: 21, DTemp: null }, lo: { RTemp: 19 }, hi: { RTemp: 23 } },
    ];
    const out = aggregate(pts, m);
    expect(out.map((p) => p.t)).toEqual([m, 2 * m]);
    expect(out[0]).toMatchObject({ v: { RTemp: 21, DTemp: null }, lo: { RTemp: 20 }, hi: { RTemp: 22 }, faults: ['HG_Err', 'RTemp_Err'] });
    expect(out[1]).toMatchObject({ lo: { RTemp: 19 }, hi: { RTemp: 23 } });
  });
});

describe('HistoryWindow', () => {
  const T = at('2027-01-04 07:00:00');
  const answer = (to: number, resolution: number, pts: Point[]) => ({ from: to - 3_600_000, to, resolution, loops: new Map([['0', pts]]) });
  const times = (w: HistoryWindow) => w.snapshot!.loops.get('0')!.map((p) => p.t - T);

  it('asks for the box default hour first, and from the newest point on after that', () => {
    const w = new HistoryWindow(rangeOf('1h'));
    expect(w.next(T)).toEqual({ query: {}, cursor: null });
    w.apply(answer(T, 5, [pt(T - 3_590_000, 1), pt(T - 10_000, 2), pt(T - 5000, 3)]), null);
    expect(w.snapshot).toMatchObject({ t0: T - 3_600_000, t1: T, resolution: 5 });
    const n = w.next(T + 5000);
    expect(n).toEqual({ query: { from: boxTimeText(T - 5000) }, cursor: T - 5000 });

    // the box repeats the cursor's point and adds one; the window moves on and drops what left it
    expect(w.apply(answer(T + 20_000, 5, [pt(T - 5000, 3), pt(T, 4), pt(T + 5000, 5)]), n.cursor)).toBe(true);
    expect(times(w)).toEqual([-10_000, -5000, 0, 5000]);
    expect(w.snapshot!.t1).toBe(T + 20_000);
  });

  it('keeps the cursor point when the box leaves it out, and looks back a minute when the loop is silent', () => {
    const w = new HistoryWindow(rangeOf('15m'));
    expect(w.next(T).query).toEqual({ from: boxTimeText(T - 15 * 60_000) });
    w.apply(answer(T, 5, [pt(T - 600_000, 1)]), null);
    const n = w.next(T);
    expect(n.cursor).toBe(T - 60_000);
    w.apply(answer(T + 5000, 5, []), n.cursor);
    expect(times(w)).toEqual([-600_000]);
    w.apply(answer(T + 10_000, 5, [pt(T + 10_000, 2)]), w.next(T).cursor);
    expect(times(w)).toEqual([-600_000, 10_000]);
  });

  it('folds 5 s answers into the minutes of a long range, reading the newest minute whole again', () => {
    const w = new HistoryWindow(rangeOf('24h'));
    const minute = (t: number, lo: number, avg: number, hi: number): Point => ({ t, v: { RTemp: avg }, lo: { RTemp: lo }, hi: { RTemp: hi } });
    w.apply(answer(T + 20_000, 60, [minute(T - 60_000, 1, 2, 3), minute(T, 4, 4, 4)]), null);
    const n = w.next(T + 25_000);
    expect(n.cursor).toBe(T);
    w.apply(answer(T + 65_000, 5, [pt(T, 4), pt(T + 30_000, 6), pt(T + 60_000, 9)]), n.cursor);
    const loop = w.snapshot!.loops.get('0')!;
    expect(loop.map((p) => [p.t - T, p.v.RTemp, p.lo?.RTemp, p.hi?.RTemp])).toEqual([
      [-60_000, 2, 1, 3],
      [0, 5, 4, 6],
      [60_000, 9, 9, 9],
    ]);
    expect(w.snapshot!.resolution).toBe(60);
  });

  it('starts afresh on a coarser answer or a clock set back', () => {
    for (const [to, res] of [
      [T + 5000, 60],
      [T - 3_600_000, 5],
    ]) {
      const w = new HistoryWindow(rangeOf('1h'));
      w.apply(answer(T, 5, [pt(T - 5000, 1)]), null);
      expect(w.apply(answer(to, res, []), w.next(T).cursor)).toBe(false);
      expect(w.next(T).cursor).toBeNull();
    }
  });
});

describe('export and words', () => {
  it('links the CSV of the shown range in the form the box takes without decoding', () => {
    expect(csvHref('5', undefined, rangeOf('24h'), at('2027-01-03 07:00:00'), at('2027-01-04 07:00:00'))).toBe(
      'api/v1/devicemanager/devices/5/history?format=csv&from=2027-01-03T07:00:00&to=2027-01-04T07:00:00',
    );
    // the last hour by the box's own clock, at its 5 s values
    expect(csvHref('5', '1', rangeOf('1h'), at('2027-01-04 06:00:00'), at('2027-01-04 07:00:00'))).toBe('api/v1/devicemanager/devices/5/cloops/1/history?format=csv');
  });

  it('takes the default range for a key it does not know', () => expect(rangeOf('3y').key).toBe('1h'));

  it('sums a chart up with its lowest, highest and last value and its gaps', () => {
    const pts = [pt(0, 20), { t: 5000, v: { RTemp: 21 }, lo: { RTemp: 19.5 }, hi: { RTemp: 23 } }, pt(60_000, 22)];
    const series = [
      { key: 'RTemp', label: 'Actual' },
      { key: 'DTemp', label: 'Second' },
    ];
    expect(chartSummary(series, pts, '°C', 10_000, 'the last 1 h')).toBe(
      'The last 1 h: Actual from 19.5 to 23.0 °C, last 22.0 °C; Second: no values; 1 gap in the values.',
    );
    expect(chartSummary(series, [], '°C', 10_000, 'the last 1 h')).toBe('No values in the last 1 h.');
  });
});
