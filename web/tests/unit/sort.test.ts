import { describe, expect, it } from 'vitest';
import { compareValues, sortRows, toggleSort } from '../../src/lib/sort';
import { diffDevices, isPlaceholder, parseDeviceList, DeviceSummary } from '../../src/lib/devices';

describe('ordering values the box sends as strings', () => {
  it.each([
    ['9', '10', -1],
    ['-2.5', '1', -1],
    ['2016-12-31 23:59:55', '2017-01-01 00:00:00', -1],
    ['Device-10', 'Device-9', 1],
    ['not-a-date-time', '2016-01-01 00:00:00', 1],
    ['', '0', 1],
  ])('%j vs %j', (a, b, sign) => expect(Math.sign(compareValues(a, b))).toBe(sign));
});

describe('error list rows', () => {
  const rows = [
    { date: '2026-03-14 09:26:55', 'text-id': '4012', addr: '17' },
    { date: 'not-a-date-time', 'text-id': '1', addr: '1' },
    { date: '2026-03-14 09:26:55', 'text-id': '15', addr: '3' },
    { date: '2026-01-02 00:00:00', 'text-id': '200', addr: '120' },
  ];
  const dates = (r: typeof rows) => r.map((x) => `${x.date}/${x.addr}`);

  it('sorts by date both ways, blanks last either way, ties by address', () => {
    expect(dates(sortRows(rows, { key: 'date', dir: 'asc' }, ['addr']))).toEqual([
      '2026-01-02 00:00:00/120',
      '2026-03-14 09:26:55/3',
      '2026-03-14 09:26:55/17',
      'not-a-date-time/1',
    ]);
    expect(dates(sortRows(rows, { key: 'date', dir: 'desc' }, ['addr']))).toEqual([
      '2026-03-14 09:26:55/3',
      '2026-03-14 09:26:55/17',
      '2026-01-02 00:00:00/120',
      'not-a-date-time/1',
    ]);
  });

  it('sorts numbers numerically and keeps the input order for ties', () => {
    expect(sortRows(rows, { key: 'text-id', dir: 'asc' }).map((r) => r['text-id'])).toEqual(['1', '15', '200', '4012']);
    const same = [
      { k: '1', n: 'a' },
      { k: '1', n: 'b' },
      { k: '0', n: 'c' },
    ];
    expect(sortRows(same, { key: 'k', dir: 'desc' }).map((r) => r.n)).toEqual(['a', 'b', 'c']);
  });

  it('flips the direction on the same column, starts fresh on another', () => {
    expect(toggleSort({ key: 'date', dir: 'desc' }, 'date')).toEqual({ key: 'date', dir: 'asc' });
    expect(toggleSort({ key: 'date', dir: 'asc' }, 'addr')).toEqual({ key: 'addr', dir: 'asc' });
  });
});

describe('device list', () => {
  const json = [
    { id: '0', state: 'DISCONNECTED', 'vendor-id': '0', 'device-type': '0', 'software-version': '0.0', 'num-control-loops': '0', 'err-state': '0' },
    { id: '10', state: 'NEW', 'vendor-id': '5', 'device-type': '2', 'software-version': '2.13', 'num-control-loops': '1', 'err-state': '0' },
    { id: '5', state: 'CONNECTED', 'vendor-id': '5', 'device-type': '1', 'software-version': '1.5', 'num-control-loops': '2', temperature: '23', 'err-state': '1' },
  ];

  it('is ordered by address, with temperature only where reported', () => {
    const l = parseDeviceList(json);
    expect(l.map((d) => d.id)).toEqual(['0', '5', '10']);
    expect(l.map((d) => d.temperature)).toEqual([null, '23', null]);
    expect(l[1]).toMatchObject({ state: 'CONNECTED', numLoops: 2, errState: true });
    expect(l.map(isPlaceholder)).toEqual([true, false, false]);
    expect(parseDeviceList([])).toEqual([]);
    expect(() => parseDeviceList('x')).toThrow();
  });

  it('tells which devices appeared, vanished or changed state', () => {
    const [d0, d5, d10] = parseDeviceList(json);
    const d5off: DeviceSummary = { ...d5, state: 'DISCONNECTED' };
    expect(diffDevices([d0, d5, d10], [d0, d5off])).toEqual({ appeared: [], vanished: ['10'], changed: { '5': ['CONNECTED', 'DISCONNECTED'] } });
    expect(diffDevices([d0], [d0, d10])).toEqual({ appeared: ['10'], vanished: [], changed: {} });
  });
});
