import { describe, expect, it } from 'vitest';
import {
  aliveFields,
  busFailureOf,
  bytesToHex,
  decodeErrorEntry,
  decodeQuickInfoBytes,
  decodeResponse,
  outputPercent,
  parseBoxTime,
  parseHexPayload,
  parseIdentifier,
  quickInfoBadges,
  quickInfoFields,
  quickInfoFromJson,
} from '../../src/lib/fieldbus';

describe('payload typed as hex', () => {
  it.each([
    ['', []],
    ['0a1B', [0x0a, 0x1b]],
    ['  0A 1b 2C ', [0x0a, 0x1b, 0x2c]],
    ['0x0a1b', [0x0a, 0x1b]],
    ['01:02-03,04', [1, 2, 3, 4]],
    ['0011223344556677', [0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77]],
  ])('accepts %j', (text, bytes) => {
    expect(parseHexPayload(text)).toEqual({ ok: true, value: bytes });
  });

  it.each([
    ['abc', /Odd number/],
    ['0g', /hexadecimal digits.*"g"/],
    ['1 2', /two hex digits/], // would otherwise silently become 0x12
    ['0A 1B2C', /two hex digits/],
    ['001122334455667788', /At most 8 bytes.*9/],
    ['ä0', /hexadecimal/],
  ])('refuses %j', (text, msg) => {
    const r = parseHexPayload(text);
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.error).toMatch(msg);
  });

  it('writes bytes as the box does: upper case, no separators', () => {
    expect(bytesToHex([0x0a, 0xff, 0])).toBe('0AFF00');
  });
});

describe('identifier', () => {
  it.each([
    ['16368', 16368],
    ['0x3ff0', 16368],
    ['0', 0],
    ['16382', 16382],
  ])('accepts %j', (t, n) => expect(parseIdentifier(t)).toEqual({ ok: true, value: n }));

  it.each(['16383', '0x3FFF', '-1', '1e3', 'abc', ''])('refuses %j', (t) => expect(parseIdentifier(t).ok).toBe(false));
});

describe('quick info decoding', () => {
  it('reads an 11-bit negative temperature and its flags', () => {
    const q = decodeQuickInfoBytes([0xe7, 0x0f, 0, 0, 0, 0, 0, 0x2b]);
    expect(q.RTemp).toBeCloseTo(-2.5);
    expect(q.RTemp_Exist).toBe(true);
    expect([q.RTemp_Err, q.RTemp_Info, q.Reg_Err, q.Reg_Info]).toEqual([false, false, false, false]);
    expect(q.SollTemp).toBe(21.5);
  });

  it('reads outputs, their presence and the QInfo byte', () => {
    // DTemp 21.0 present, SV on and present; DV 100 present; HG 7 absent; DV_Err, SV_Info, mode 2
    const w1 = 210 | (1 << 11) | (1 << 14) | (1 << 15);
    const q = decodeQuickInfoBytes([0, 0, w1 & 0xff, w1 >> 8, 0x80 | 100, 7, 0b10100001, 0]);
    expect(q.DTemp).toBeCloseTo(21.0);
    expect([q.DTemp_Exist, q.SV_Exist, q.SV_Out]).toEqual([true, true, 100]);
    expect([q.DV_Out, q.DV_Exist, q.HG_Out, q.HG_Exist]).toEqual([100, true, 7, false]);
    expect([q.DV_Err, q.SV_Info, q.HG_Err, q.Op_Mode]).toEqual([true, true, false, 2]);
    expect(quickInfoBadges(q).map((b) => b.text)).toEqual(['Cooling output error (DV)', 'SV info']);
  });

  it('shows the 7-bit output levels as percentages', () => {
    expect([0, 1, 64, 127, 200].map(outputPercent)).toEqual([0, 1, 50, 100, 100]);
    const hg = quickInfoFields(decodeQuickInfoBytes([0, 0, 0, 0, 0, 0x80 | 127, 0, 0])).find((f) => f.key === 'HG_Out');
    expect([hg?.value, hg?.unit]).toEqual(['100', '% (level 127 of 127)']);
  });

  it('treats a short payload as all zero, like the box', () => {
    const q = decodeQuickInfoBytes([1, 2, 3]);
    expect([q.RTemp, q.SollTemp, q.RTemp_Exist, q.Op_Mode]).toEqual([0, 0, false, 0]);
  });

  it('reads the control-loop JSON of the box', () => {
    const q = quickInfoFromJson({
      RTemp: '-2.5', RTemp_Exist: '1', RTemp_Err: '0', RTemp_Info: '1', Reg_Err: '0', Reg_Info: '0',
      DTemp: '0.0', DTemp_Exist: '0', DTemp_Err: '0', DTemp_Info: '0', SV_Out: '100', SV_Exist: '1',
      DV_Out: '64', DV_Exist: '1', HG_Out: '0', HG_Exist: '0',
      QInfo: { DV_Err: '0', DV_Info: '0', HG_Err: '1', HG_Info: '0', SV_Err: '0', SV_Info: '0', Op_Mode: '3' },
      SollTemp: '21.5', timestamp: '2026-03-01 09:05:07.250000',
    });
    expect([q.RTemp, q.RTemp_Info, q.SV_Out, q.DV_Out, q.HG_Err, q.Op_Mode, q.SollTemp]).toEqual([-2.5, true, 100, 64, true, 3, 21.5]);
    expect(q.timestamp).toBe('2026-03-01 09:05:07.250000');
    expect(quickInfoFromJson({ timestamp: 'not-a-date-time' }).timestamp).toBeNull();
  });
});

describe('alive payload', () => {
  const value = (b: number[], key: string) => aliveFields(b).find((f) => f.key === key)?.value;
  it('reads identity and loop count', () => {
    const b = [0x05, 0x02, 0x01, 0x05, 0x03];
    expect([value(b, 'vendor'), value(b, 'type'), value(b, 'version'), value(b, 'loops'), value(b, 'error')]).toEqual(['5', '2', '1.5', '3', 'no']);
    expect(value(b, 'temperature')).toBeUndefined();
  });
  it('marks an impossible loop count and reads error flag and temperature', () => {
    const b = [5, 1, 2, 0, 0x0e, 0, 0x2c, 0x01];
    expect(value(b, 'loops')).toMatch(/^6 \(invalid/);
    expect(value(b, 'error')).toBe('yes');
    expect(value(b, 'temperature')).toBe('300');
  });
});

describe('error entry payload', () => {
  it('unpacks the 24-bit time stamp, address and text id', () => {
    // 14 March, 09:26:55, address 17, text 4012, latest index 2
    const t = 26 | (9 << 6) | (14 << 11) | (3 << 16) | (11 << 20);
    const e = decodeErrorEntry([2, 0, t & 0xff, (t >> 8) & 0xff, (t >> 16) & 0xff, 17, 4012 & 0xff, 4012 >> 8]);
    expect(e).toEqual({ latestIndex: 2, hasData: true, month: 3, day: 14, hour: 9, minute: 26, second: 55, addr: 17, textId: 4012 });
  });
  it('has no entry when the payload is not 8 bytes', () => {
    expect(decodeErrorEntry([0x34, 0x12])).toMatchObject({ latestIndex: 0x1234, hasData: false, textId: 0, addr: 0 });
  });
});

describe('answer of send_message', () => {
  const base = { control_loop: '0', direction: 'RESPONSE', device_id: '5' };
  it.each([
    [{ id_type: 'process data object', id: '16368', payload: '0000000000000000', payload_length: '8' }, 'quick-info'],
    [{ id_type: 'error', id: '2', payload: '0200', payload_length: '2' }, 'error-entry'],
    [{ id_type: 'notification', id: '0', payload: '0502010503', payload_length: '5' }, 'alive'],
    [{ id_type: 'clear text', id: '1', payload: '48454C4C4F', payload_length: '5' }, 'text'],
    [{ id_type: 'process data object', id: '100', payload: '0102', payload_length: '2' }, 'raw'],
  ])('decodes %j as %s', (r, kind) => {
    expect(decodeResponse({ ...base, ...r }).kind).toBe(kind);
  });
  it('shows clear text as text', () => {
    const d = decodeResponse({ ...base, id_type: 'clear text', id: '1', payload: '48690A', payload_length: '3' });
    expect(d.fields[0]).toMatchObject({ label: 'Text', value: 'Hi·' });
  });
});

describe('send_message without an answer', () => {
  it.each([
    [504, 'no-answer'],
    [503, 'bus-busy'],
    [500, null],
    [400, null],
  ])('reads HTTP %i as %s', (status, failure) => {
    expect(busFailureOf(status)).toBe(failure);
  });
});

describe('box time stamps', () => {
  it('parses the box format with and without fractions', () => {
    expect(parseBoxTime('2016-05-02 13:04:05.250000')?.getTime()).toBe(new Date(2016, 4, 2, 13, 4, 5, 250).getTime());
    expect(parseBoxTime('2016-12-31 23:59:55')?.getTime()).toBe(new Date(2016, 11, 31, 23, 59, 55).getTime());
  });
  it.each(['not-a-date-time', '+infinity', '', '2016-05-02'])('has no time for %j', (s) => expect(parseBoxTime(s)).toBeNull());
});
