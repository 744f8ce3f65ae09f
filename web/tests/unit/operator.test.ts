import { describe, expect, it } from 'vitest';
import { Alarm, alarmStatus, alarmedDevices, barAlarms, parseAlarms } from '../../src/lib/alarms';
import { mergeEvents, matchesFilter, parseEvents, BoxEvent, eventKind } from '../../src/lib/eventlog';
import { toastsFor } from '../../src/lib/events';
import { parseSession } from '../../src/lib/session';

const alarm = (id: string, a: Partial<Alarm> = {}): Alarm => ({
  id,
  kind: id.split('/')[0],
  device: id.split('/')[1] ?? '',
  cloop: '',
  flag: '',
  text: id,
  raised: '2027-01-04 06:00:00',
  cleared: '',
  acknowledged: '',
  user: '',
  active: true,
  ...a,
});

describe('alarms of the box', () => {
  it('reads the answer leniently and drops entries without an id', () => {
    expect(parseAlarms({ alarms: [{ id: 'bus_silent', kind: 'bus_silent', active: true }, { kind: 'x' }, null] })).toEqual([alarm('bus_silent', { text: '', raised: '' })]);
    expect(parseAlarms([])).toEqual([]);
    expect(parseAlarms({ alarms: [{ id: 'a', active: 'false' }] })[0].active).toBe(false);
  });

  it('bars what no one acknowledged: active first, newest raised first; marks the devices concerned', () => {
    const list = [
      alarm('device_lost/5', { raised: '2027-01-04 06:00:00' }),
      alarm('loop_fault/7', { active: false, cleared: '2027-01-04 06:05:00', raised: '2027-01-04 06:04:00' }),
      alarm('error_new/8', { acknowledged: '2027-01-04 06:01:00', user: 'admin' }),
      alarm('bus_silent', { raised: '2027-01-04 06:02:00' }),
    ];
    expect(barAlarms(list).map((a) => a.id)).toEqual(['bus_silent', 'device_lost/5', 'loop_fault/7']);
    expect([...alarmedDevices(list)].sort()).toEqual(['5', '7', '8']);
    expect(alarmStatus(list[2])).toBe('active since 2027-01-04 06:00:00 · acknowledged 2027-01-04 06:01:00 by admin');
    expect(alarmStatus(list[1])).toBe('raised 2027-01-04 06:04:00, cleared 2027-01-04 06:05:00 · not acknowledged');
  });
});

describe('event log of the box', () => {
  const ev = (seq: number, e: Partial<BoxEvent> = {}): BoxEvent => ({ seq, time: '', kind: 'device_lost', device: '', cloop: '', flag: '', text: `event ${seq}`, user: '', ...e });

  it('reads events and the newest number, and merges later reads newest first without doubles', () => {
    const page = parseEvents({ events: [{ seq: 3, kind: 'app_started', text: 'x' }, { seq: 'bad' }], last_seq: 3 });
    expect(page.lastSeq).toBe(3);
    expect(page.events.map((e) => e.seq)).toEqual([3]);
    expect(parseEvents({}).lastSeq).toBe(0);
    expect(mergeEvents([ev(3), ev(2)], [ev(5), ev(4), ev(3)], 4).map((e) => e.seq)).toEqual([5, 4, 3, 2]);
    expect(mergeEvents([ev(3), ev(2)], [ev(4)], 2).map((e) => e.seq)).toEqual([4, 3]);
  });

  it('filters by kind group, device number or text, and names kinds it does not know', () => {
    const lost = ev(1, { device: '15', text: 'Device 15 lost' });
    const change = ev(2, { kind: 'settings_changed', text: 'Alive timeout set to 45 s.', user: 'admin' });
    expect([matchesFilter(lost, 'problems', ''), matchesFilter(lost, 'changes', ''), matchesFilter(change, 'changes', 'admin')]).toEqual([true, false, true]);
    // a number is a device: 5 is not 15
    expect([matchesFilter(lost, 'all', '15'), matchesFilter(lost, 'all', '5')]).toEqual([true, false]);
    expect(eventKind('disk_full')).toEqual(['disk full', 'plain']);
  });
});

describe('toasts of one poll', () => {
  const lost = (id: number) => ({ kind: 'lost' as const, text: `Device ${id} stopped answering.` });
  it.each<[string, Parameters<typeof toastsFor>[0], boolean, string[]]>([
    ['one device lost', [lost(1)], false, ['Device 1 stopped answering.']],
    ['a silent bus without alarms on the box', [lost(1), lost(2), lost(3)], false, ['3 devices stopped answering.']],
    ['a silent bus: the alarm bar says it', [lost(1), lost(2), lost(3)], true, []],
    [
      'devices found and back',
      [{ kind: 'found', text: 'Device 9 found on the bus.' }, { kind: 'back', text: 'a' }, { kind: 'back', text: 'b' }, { kind: 'settings', text: 'x' }],
      true,
      ['Device 9 found on the bus.', '2 devices are back.'],
    ],
  ])('%s', (_, batch, alarms, texts) => {
    expect(toastsFor(batch, alarms).map((t) => t.text)).toEqual(texts);
  });
});

describe('session', () => {
  it('reads who is logged in; anything unclear has no login and full access as the box without one', () => {
    expect(parseSession({ login: true, user: 'reader', access: 'read' })).toEqual({ login: true, user: 'reader', access: 'read' });
    expect(parseSession(null)).toEqual({ login: false, user: '', access: 'full' });
  });
});
