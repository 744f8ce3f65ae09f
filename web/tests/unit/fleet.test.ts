import { describe, expect, it } from 'vitest';
import { FleetTracker, SETTLE_MS, SILENT_MS, attentionFirst, deviceAge, deviceFaulty, deviceSilent, loopAge, loopFaults, parseLoops, shownState } from '../../src/lib/fleet';
import { parseBoxTime } from '../../src/lib/fieldbus';

// Quick-info payloads: 21.5 °C, and a failed sensor (-102.4 °C with RTemp and controller error).
const OK = 'D7080000800000' + '50';
const FAULT = '005C0000800000' + '50';
const T0 = '2026-03-14 09:00:00.000000';
const T1 = '2026-03-14 09:00:05.000000';

type Loop = [payload: string, timestamp: string];

function dev(id: string, state: string, loops: Loop[] = [], extra: Record<string, unknown> = {}) {
  return {
    id,
    state,
    'vendor-id': '5',
    'device-type': '1',
    'software-version': '1.4',
    'num-control-loops': String(loops.length),
    temperature: '31',
    'err-state': '0',
    'err-count': '0',
    cloops: loops.length ? loops.map(([payload, timestamp], i) => ({ id: String(i), payload, timestamp })) : '',
    ...extra,
  };
}

/** As the box lists a stored device right after its restart: disconnected, identity blank, no loops. */
const restarted = (id: string) => dev(id, 'DISCONNECTED', [], { 'vendor-id': '0', 'device-type': '0', 'software-version': '0.0' });

function run(reads: { at: number; list: unknown[] }[], restartAt?: number) {
  const events: string[] = [];
  const t = new FleetTracker((kind, text) => events.push(`${kind}: ${text}`));
  let views: ReturnType<FleetTracker['update']> = [];
  for (const r of reads) {
    if (restartAt !== undefined && r.at >= restartAt && restartAt >= 0) {
      t.boxRestarted(restartAt);
      restartAt = -1;
    }
    views = t.update(r.list, r.at);
  }
  // the first read only says how many devices there are
  return { events: events.slice(1), views };
}

describe('the picture of all devices', () => {
  it('reads loops, treats an unanswered loop as having no values and "" as no loops', () => {
    expect(parseLoops('', 0)).toEqual([]);
    const [a, b] = parseLoops(
      [
        { id: '1', payload: OK, timestamp: T0 },
        { id: '0', payload: '0000000000000000', timestamp: 'not-a-date-time' },
      ],
      0,
    );
    expect([a.id, a.q.timestamp, a.boxTime]).toEqual(['0', null, null]);
    expect([b.id, b.q.RTemp, b.q.SollTemp]).toEqual(['1', 21.5, 40]);
    expect(loopFaults(a.q)).toEqual([]);
  });

  it('shows a failed sensor as a fault of the loop and of the device', () => {
    const { views } = run([{ at: 1000, list: [dev('1', 'CONNECTED', [[OK, T0], [FAULT, T1]])] }]);
    const d = views[0];
    expect(loopFaults(d.loops[1].q)).toEqual(['Sensor fault (RTemp)', 'Controller error']);
    expect(deviceFaulty(d)).toBe(true);
    // ages on the box's clock: the newest answer is "now" on the box
    expect(loopAge(d.loops[0], 1000)).toBe(5000);
    expect(loopAge(d.loops[1], 3000)).toBe(2000);
  });

  it("measures ages on the box's clock when it is known, so a bus that fell silent does not look fresh", () => {
    const t = new FleetTracker(() => {});
    const boxNow = parseBoxTime('2026-03-14 09:01:00')!.getTime();
    const [d] = t.update([dev('1', 'CONNECTED', [[OK, T0], [OK, T1]])], 1000, boxNow - 1000);
    expect(d.loops.map((l) => loopAge(l, 1000))).toEqual([60000, 55000]);
  });

  it('keeps what was last known of a device that went away, marked as such', () => {
    const { views } = run([
      { at: 1000, list: [dev('1', 'CONNECTED', [[OK, T0], [OK, T1]])] },
      { at: 6000, list: [dev('1', 'DISCONNECTED')] },
    ]);
    expect(views[0]).toMatchObject({ state: 'DISCONNECTED', numLoops: 2, fromMemory: true, lastHeard: 1000 });
    expect(views[0].loops.map((l) => l.q.RTemp)).toEqual([21.5, 21.5]);
    // the age keeps growing while nothing new arrives
    expect(loopAge(views[0].loops[1], 16000)).toBe(15000);
  });

  it('gives one age for what is known of a device, whatever page shows it, and tells a device gone silent before its timeout', () => {
    const t = new FleetTracker(() => {});
    const boxNow = parseBoxTime('2026-03-14 09:00:05')!.getTime();
    const [d] = t.update([dev('1', 'CONNECTED', [[OK, T0], [OK, T1]])], 1000, boxNow - 1000);
    // the newest values, on the box's clock
    expect(deviceAge(d, 1000)).toBe(0);
    expect(deviceSilent(d, 1000 + SILENT_MS)).toBe(false);
    expect(deviceSilent(d, 1001 + SILENT_MS)).toBe(true);
    // lost: the age of the last values, not the time the box gave up on the device
    const [lost] = t.update([dev('1', 'DISCONNECTED')], 31000);
    expect(deviceAge(lost, 31000)).toBe(30000);
    expect(deviceSilent(lost, 31000)).toBe(false);
    expect(deviceAge({ loops: [], lastHeard: 1000 }, 4000)).toBe(3000);
    expect(deviceAge({ loops: [], lastHeard: null }, 4000)).toBe(null);
  });

  it('shows every state as unknown while the box does not answer, and puts devices that need the operator first', () => {
    expect(shownState({ state: 'CONNECTED' }, true)).toBe('UNKNOWN');
    expect(shownState({ state: 'DISCONNECTED' }, false)).toBe('DISCONNECTED');
    const { views } = run([
      {
        at: 1000,
        list: [dev('1', 'CONNECTED', [[OK, T0]]), dev('2', 'CONNECTED', [[OK, T0]]), dev('3', 'CONNECTED', [[FAULT, T0]]), dev('4', 'CONNECTED', [[OK, T0]])],
      },
    ]);
    expect(attentionFirst(views, new Set(['4'])).map((d) => d.id)).toEqual(['3', '4', '1', '2']);
  });

  const cases: { name: string; reads: { at: number; list: unknown[] }[]; restartAt?: number; events: string[] }[] = [
    {
      name: 'a device that stops answering and comes back',
      reads: [
        { at: 1000, list: [dev('1', 'CONNECTED', [[OK, T0]])] },
        { at: 6000, list: [dev('1', 'DISCONNECTED')] },
        { at: 11000, list: [dev('1', 'CONNECTED', [[OK, T1]])] },
      ],
      events: ['lost: Device 1 stopped answering.', 'back: Device 1 is back.'],
    },
    {
      name: 'a restart of the box seen only in the blank identities',
      reads: [
        { at: 1000, list: [dev('1', 'CONNECTED', [[OK, T0]])] },
        { at: 6000, list: [restarted('1')] },
        { at: 11000, list: [dev('1', 'CONNECTED', [[OK, T1]])] },
      ],
      events: [],
    },
    {
      name: 'a restart the page followed, with a device that did not come back',
      restartAt: 5000,
      reads: [
        { at: 1000, list: [dev('1', 'CONNECTED', [[OK, T0]]), dev('2', 'CONNECTED', [[OK, T0]])] },
        { at: 6000, list: [dev('1', 'DISCONNECTED'), dev('2', 'DISCONNECTED')] },
        { at: 11000, list: [dev('1', 'CONNECTED', [[OK, T1]]), dev('2', 'DISCONNECTED')] },
        { at: 5000 + SETTLE_MS + 1, list: [dev('1', 'CONNECTED', [[OK, T1]]), dev('2', 'DISCONNECTED')] },
      ],
      events: ['lost: Device 2 stopped answering.'],
    },
    {
      name: 'devices found and forgotten, errors and loop faults raised and cleared',
      reads: [
        { at: 1000, list: [dev('1', 'CONNECTED', [[OK, T0]])] },
        { at: 6000, list: [dev('1', 'CONNECTED', [[FAULT, T1]], { 'err-state': '1', 'err-count': '3' }), dev('7', 'NEW')] },
        { at: 11000, list: [dev('1', 'CONNECTED', [[OK, T1]], { 'err-count': '3' })] },
      ],
      events: [
        'error: Device 1 stored a new error (3 stored).',
        'error: Device 1 loop 0: Sensor fault (RTemp), Controller error.',
        'found: Device 7 found on the bus.',
        'ok: Device 1 loop 0: Sensor fault (RTemp), Controller error cleared.',
        'lost: Device 7 left the list (a new device that falls silent before it is saved is forgotten).',
      ],
    },
  ];
  it.each(cases)('events: $name', ({ reads, restartAt, events }) => {
    expect(run(reads, restartAt).events).toEqual(events);
  });
});
