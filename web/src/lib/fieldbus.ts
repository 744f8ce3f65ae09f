// Field-bus message knowledge the browser needs: id types, identifier limits,
// payload parsing and decoding of the payloads the devices answer with.

export const ID_TYPE_NAMES = [
  'notification',
  'busy',
  'extended communication',
  'error',
  'process data object',
  'list (process data object)',
  'information (process data object)',
  'clear text',
] as const;

export const QUICK_INFO_ID = 0x3ff0; // 16368: the quick-info object
export const MAX_IDENTIFIER = 0x3ffe; // 16383 fits the field but is refused by the box
export const MAX_PAYLOAD = 8;

export const ID_TYPE = {
  NOTIFICATION: 0,
  BUSY: 1,
  EXTENDED_COMMUNICATION: 2,
  ERROR: 3,
  PROCESS_DATA_OBJECT: 4,
  PROCESS_DATA_OBJECT_LIST: 5,
  PROCESS_DATA_OBJECT_INFORMATION: 6,
  CLEAR_TEXT: 7,
} as const;

/** Number of an id type from the text the box answers with; -1 for unknown text. */
export function idTypeFromName(name: string): number {
  return (ID_TYPE_NAMES as readonly string[]).indexOf(name.trim());
}

export type Parsed<T> = { ok: true; value: T } | { ok: false; error: string };

/**
 * Payload typed by a person: "0a1B", "0A 1B 2c", "0x0a1b", "0a:1b", "0a-1b".
 * Separated input needs two digits per byte so that "1 2" is not read as 0x12.
 */
export function parseHexPayload(text: string): Parsed<number[]> {
  let s = text.trim();
  if (s === '') return { ok: true, value: [] };
  if (/^0x/i.test(s) && !/[\s:,-]/.test(s)) s = s.slice(2);
  const separated = /[\s:,-]/.test(s);
  const tokens = separated ? s.split(/[\s:,-]+/).filter((t) => t !== '') : [s];
  const bytes: number[] = [];
  for (const tok of tokens) {
    const bad = tok.match(/[^0-9a-fA-F]/);
    if (bad) {
      return { ok: false, error: `Only hexadecimal digits 0-9 and A-F are allowed (found "${bad[0]}").` };
    }
    if (separated && tok.length !== 2) {
      return { ok: false, error: `Each byte needs exactly two hex digits ("${tok}").` };
    }
    if (tok.length % 2 !== 0) {
      return { ok: false, error: `Odd number of hex digits (${tok.length}): each byte needs two digits.` };
    }
    for (let i = 0; i < tok.length; i += 2) bytes.push(parseInt(tok.slice(i, i + 2), 16));
  }
  if (bytes.length > MAX_PAYLOAD) {
    return { ok: false, error: `At most ${MAX_PAYLOAD} bytes fit in one message (got ${bytes.length}).` };
  }
  return { ok: true, value: bytes };
}

/** Bytes as the box expects and answers them: upper case, two digits each, no separators. */
export function bytesToHex(bytes: readonly number[], sep = ''): string {
  return bytes.map((b) => (b & 0xff).toString(16).toUpperCase().padStart(2, '0')).join(sep);
}

/** The payload the box answers: an even number of hex digits. Anything else is a malformed answer. */
export function hexToBytes(hex: string): number[] | null {
  const s = hex.trim();
  if (s.length % 2 !== 0 || /[^0-9a-fA-F]/.test(s)) return null;
  const out: number[] = [];
  for (let i = 0; i < s.length; i += 2) out.push(parseInt(s.slice(i, i + 2), 16));
  return out;
}

/** Identifier typed as decimal ("16368") or hexadecimal ("0x3FF0"). */
export function parseIdentifier(text: string): Parsed<number> {
  const s = text.trim();
  let n: number;
  if (/^0x[0-9a-f]+$/i.test(s)) n = parseInt(s.slice(2), 16);
  else if (/^[0-9]+$/.test(s)) n = parseInt(s, 10);
  else return { ok: false, error: 'Identifier must be a decimal number or hexadecimal with 0x.' };
  if (n > MAX_IDENTIFIER) {
    return { ok: false, error: `Identifier must be at most ${MAX_IDENTIFIER} (0x3FFE).` };
  }
  return { ok: true, value: n };
}

// ---------------------------------------------------------------------------
// Decoding

export interface Field {
  key: string;
  label: string;
  value: string;
  unit?: string;
  /** where the value sits in the payload, e.g. "byte 4, bit 7" */
  where?: string;
  /** how a flag reads: an error flag that is set, an information flag that is set, or a plain yes/no */
  kind?: 'value' | 'flag-err' | 'flag-info' | 'flag-on' | 'flag-off';
}

const u16 = (b: readonly number[], i: number) => (b[i] ?? 0) | ((b[i + 1] ?? 0) << 8);
const bit = (v: number, n: number) => ((v >> n) & 1) === 1;

/** 11-bit two's complement in tenths of a degree. */
export function temp11(word: number): number {
  let v = word & 0x7ff;
  if (v & 0x400) v -= 0x800;
  return v / 10;
}

export interface QuickInfo {
  RTemp: number;
  RTemp_Exist: boolean;
  RTemp_Err: boolean;
  RTemp_Info: boolean;
  Reg_Err: boolean;
  Reg_Info: boolean;
  DTemp: number;
  DTemp_Exist: boolean;
  DTemp_Err: boolean;
  DTemp_Info: boolean;
  SV_Out: number; // 100 or 0
  SV_Exist: boolean;
  DV_Out: number; // level 0..127, see outputPercent
  DV_Exist: boolean;
  HG_Out: number; // level 0..127
  HG_Exist: boolean;
  DV_Err: boolean;
  DV_Info: boolean;
  HG_Err: boolean;
  HG_Info: boolean;
  SV_Err: boolean;
  SV_Info: boolean;
  Op_Mode: number;
  SollTemp: number;
  /** box time of reception, as the box writes it; null when the loop has not answered yet */
  timestamp: string | null;
}

/** The DV and HG outputs are 7-bit levels: 127 is fully open. */
export const OUTPUT_LEVEL_MAX = 127;
export function outputPercent(level: number): number {
  return Math.round((Math.max(0, Math.min(OUTPUT_LEVEL_MAX, level)) * 100) / OUTPUT_LEVEL_MAX);
}

/** Quick-info payload: a short payload reads as all zero, as the box does. */
export function decodeQuickInfoBytes(bytes: readonly number[]): QuickInfo {
  const b = bytes.length === 8 ? bytes : [0, 0, 0, 0, 0, 0, 0, 0];
  const w0 = u16(b, 0);
  const w1 = u16(b, 2);
  return {
    RTemp: temp11(w0),
    RTemp_Exist: bit(w0, 11),
    RTemp_Err: bit(w0, 12),
    RTemp_Info: bit(w0, 13),
    Reg_Err: bit(w0, 14),
    Reg_Info: bit(w0, 15),
    DTemp: temp11(w1),
    DTemp_Exist: bit(w1, 11),
    DTemp_Err: bit(w1, 12),
    DTemp_Info: bit(w1, 13),
    SV_Out: bit(w1, 14) ? 100 : 0,
    SV_Exist: bit(w1, 15),
    DV_Out: b[4] & 0x7f,
    DV_Exist: bit(b[4], 7),
    HG_Out: b[5] & 0x7f,
    HG_Exist: bit(b[5], 7),
    DV_Err: bit(b[6], 0),
    DV_Info: bit(b[6], 1),
    HG_Err: bit(b[6], 2),
    HG_Info: bit(b[6], 3),
    SV_Err: bit(b[6], 4),
    SV_Info: bit(b[6], 5),
    Op_Mode: (b[6] >> 6) & 3,
    SollTemp: b[7] * 0.5,
    timestamp: null,
  };
}

type Json = Record<string, unknown>;
const str = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => {
  const n = Number(str(v));
  return Number.isFinite(n) ? n : NaN;
};
const flag = (v: unknown) => str(v) === '1';

/** The control-loop resource's JSON (all values strings, flags "0"/"1", QInfo nested). */
export function quickInfoFromJson(j: Json): QuickInfo {
  const q = (j.QInfo && typeof j.QInfo === 'object' ? j.QInfo : {}) as Json;
  const ts = str(j.timestamp);
  return {
    RTemp: num(j.RTemp),
    RTemp_Exist: flag(j.RTemp_Exist),
    RTemp_Err: flag(j.RTemp_Err),
    RTemp_Info: flag(j.RTemp_Info),
    Reg_Err: flag(j.Reg_Err),
    Reg_Info: flag(j.Reg_Info),
    DTemp: num(j.DTemp),
    DTemp_Exist: flag(j.DTemp_Exist),
    DTemp_Err: flag(j.DTemp_Err),
    DTemp_Info: flag(j.DTemp_Info),
    SV_Out: num(j.SV_Out),
    SV_Exist: flag(j.SV_Exist),
    DV_Out: num(j.DV_Out),
    DV_Exist: flag(j.DV_Exist),
    HG_Out: num(j.HG_Out),
    HG_Exist: flag(j.HG_Exist),
    DV_Err: flag(q.DV_Err),
    DV_Info: flag(q.DV_Info),
    HG_Err: flag(q.HG_Err),
    HG_Info: flag(q.HG_Info),
    SV_Err: flag(q.SV_Err),
    SV_Info: flag(q.SV_Info),
    Op_Mode: num(q.Op_Mode),
    SollTemp: num(j.SollTemp),
    timestamp: parseBoxTime(ts) ? ts : null,
  };
}

/** Active flags as short badges, errors first. */
export function quickInfoBadges(q: QuickInfo): { text: string; level: 'err' | 'info' }[] {
  const out: { text: string; level: 'err' | 'info' }[] = [];
  const add = (on: boolean, text: string, level: 'err' | 'info') => on && out.push({ text, level });
  add(q.RTemp_Err, 'Sensor fault (RTemp)', 'err');
  add(q.DTemp_Err, 'Second sensor fault (DTemp)', 'err');
  add(q.Reg_Err, 'Controller error', 'err');
  add(q.HG_Err, 'Heating output error (HG)', 'err');
  add(q.DV_Err, 'Cooling output error (DV)', 'err');
  add(q.SV_Err, 'Cooling valve error (SV)', 'err');
  add(q.RTemp_Info, 'RTemp info', 'info');
  add(q.DTemp_Info, 'DTemp info', 'info');
  add(q.Reg_Info, 'Controller info', 'info');
  add(q.HG_Info, 'HG info', 'info');
  add(q.DV_Info, 'DV info', 'info');
  add(q.SV_Info, 'SV info', 'info');
  return out;
}

const onOff = (v: boolean): Field['kind'] => (v ? 'flag-on' : 'flag-off');
const errFlag = (v: boolean): Field['kind'] => (v ? 'flag-err' : 'flag-off');
const infoFlag = (v: boolean): Field['kind'] => (v ? 'flag-info' : 'flag-off');
const yes = (v: boolean) => (v ? 'yes' : 'no');

export function quickInfoFields(q: QuickInfo): Field[] {
  return [
    q.RTemp_Err
      ? { key: 'RTemp', label: 'Actual temperature (RTemp)', value: 'sensor fault', kind: 'flag-err', where: 'bytes 0-1, bits 0-10' }
      : { key: 'RTemp', label: 'Actual temperature (RTemp)', value: q.RTemp.toFixed(1), unit: '°C', where: 'bytes 0-1, bits 0-10' },
    { key: 'RTemp_Exist', label: 'RTemp present', value: yes(q.RTemp_Exist), kind: onOff(q.RTemp_Exist), where: 'byte 1, bit 3' },
    { key: 'RTemp_Err', label: 'RTemp error', value: yes(q.RTemp_Err), kind: errFlag(q.RTemp_Err), where: 'byte 1, bit 4' },
    { key: 'RTemp_Info', label: 'RTemp info', value: yes(q.RTemp_Info), kind: infoFlag(q.RTemp_Info), where: 'byte 1, bit 5' },
    { key: 'Reg_Err', label: 'Controller error', value: yes(q.Reg_Err), kind: errFlag(q.Reg_Err), where: 'byte 1, bit 6' },
    { key: 'Reg_Info', label: 'Controller info', value: yes(q.Reg_Info), kind: infoFlag(q.Reg_Info), where: 'byte 1, bit 7' },
    q.DTemp_Err
      ? { key: 'DTemp', label: 'Second sensor (DTemp)', value: 'sensor fault', kind: 'flag-err', where: 'bytes 2-3, bits 0-10' }
      : { key: 'DTemp', label: 'Second sensor (DTemp)', value: q.DTemp.toFixed(1), unit: '°C', where: 'bytes 2-3, bits 0-10' },
    { key: 'DTemp_Exist', label: 'DTemp present', value: yes(q.DTemp_Exist), kind: onOff(q.DTemp_Exist), where: 'byte 3, bit 3' },
    { key: 'DTemp_Err', label: 'DTemp error', value: yes(q.DTemp_Err), kind: errFlag(q.DTemp_Err), where: 'byte 3, bit 4' },
    { key: 'DTemp_Info', label: 'DTemp info', value: yes(q.DTemp_Info), kind: infoFlag(q.DTemp_Info), where: 'byte 3, bit 5' },
    { key: 'SV_Out', label: 'Cooling valve (SV)', value: String(q.SV_Out), unit: '%', where: 'byte 3, bit 6' },
    { key: 'SV_Exist', label: 'SV present', value: yes(q.SV_Exist), kind: onOff(q.SV_Exist), where: 'byte 3, bit 7' },
    { key: 'DV_Out', label: 'Cooling output (DV)', value: String(outputPercent(q.DV_Out)), unit: `% (level ${q.DV_Out} of ${OUTPUT_LEVEL_MAX})`, where: 'byte 4, bits 0-6' },
    { key: 'DV_Exist', label: 'DV present', value: yes(q.DV_Exist), kind: onOff(q.DV_Exist), where: 'byte 4, bit 7' },
    { key: 'HG_Out', label: 'Heating output (HG)', value: String(outputPercent(q.HG_Out)), unit: `% (level ${q.HG_Out} of ${OUTPUT_LEVEL_MAX})`, where: 'byte 5, bits 0-6' },
    { key: 'HG_Exist', label: 'HG present', value: yes(q.HG_Exist), kind: onOff(q.HG_Exist), where: 'byte 5, bit 7' },
    { key: 'DV_Err', label: 'DV error', value: yes(q.DV_Err), kind: errFlag(q.DV_Err), where: 'byte 6, bit 0' },
    { key: 'DV_Info', label: 'DV info', value: yes(q.DV_Info), kind: infoFlag(q.DV_Info), where: 'byte 6, bit 1' },
    { key: 'HG_Err', label: 'HG error', value: yes(q.HG_Err), kind: errFlag(q.HG_Err), where: 'byte 6, bit 2' },
    { key: 'HG_Info', label: 'HG info', value: yes(q.HG_Info), kind: infoFlag(q.HG_Info), where: 'byte 6, bit 3' },
    { key: 'SV_Err', label: 'SV error', value: yes(q.SV_Err), kind: errFlag(q.SV_Err), where: 'byte 6, bit 4' },
    { key: 'SV_Info', label: 'SV info', value: yes(q.SV_Info), kind: infoFlag(q.SV_Info), where: 'byte 6, bit 5' },
    { key: 'Op_Mode', label: 'Operating mode', value: String(q.Op_Mode), where: 'byte 6, bits 6-7' },
    { key: 'SollTemp', label: 'Set point (SollTemp)', value: q.SollTemp.toFixed(1), unit: '°C', where: 'byte 7 (half degrees)' },
  ];
}

export function aliveFields(b: readonly number[]): Field[] {
  const f: Field[] = [];
  if (b.length >= 1) f.push({ key: 'vendor', label: 'Vendor id', value: String(b[0]), where: 'byte 0' });
  if (b.length >= 2) f.push({ key: 'type', label: 'Device type', value: String(b[1]), where: 'byte 1' });
  if (b.length >= 4) f.push({ key: 'version', label: 'Software version', value: `${b[2]}.${b[3]}`, where: 'bytes 2-3' });
  if (b.length >= 5) {
    const loops = b[4] & 7;
    f.push({
      key: 'loops',
      label: 'Control loops',
      value: loops <= 4 ? String(loops) : `${loops} (invalid, read as 0)`,
      where: 'byte 4, bits 0-2',
    });
    const err = bit(b[4], 3);
    f.push({ key: 'error', label: 'Error flag', value: yes(err), kind: errFlag(err), where: 'byte 4, bit 3' });
  }
  if (b.length >= 8) f.push({ key: 'temperature', label: 'Device temperature', value: String(u16(b, 6)), where: 'bytes 6-7' });
  return f;
}

export interface ErrorEntry {
  latestIndex: number;
  hasData: boolean;
  month: number;
  day: number;
  hour: number;
  minute: number;
  second: number;
  addr: number;
  textId: number;
}

export function decodeErrorEntry(b: readonly number[]): ErrorEntry {
  const latestIndex = u16(b, 0);
  const hasData = b.length === 8;
  if (!hasData) return { latestIndex, hasData, month: 0, day: 0, hour: 0, minute: 0, second: 0, addr: 0, textId: 0 };
  const t = b[2] | (b[3] << 8) | (b[4] << 16);
  return {
    latestIndex,
    hasData,
    minute: t & 0x3f,
    hour: (t >> 6) & 0x1f,
    day: (t >> 11) & 0x1f,
    month: (t >> 16) & 0x0f,
    second: ((t >> 20) & 0x0f) * 5,
    addr: b[5],
    textId: u16(b, 6),
  };
}

const two = (n: number) => String(n).padStart(2, '0');

export function errorEntryFields(b: readonly number[]): Field[] {
  const e = decodeErrorEntry(b);
  const f: Field[] = [{ key: 'latest', label: 'Latest error index', value: String(e.latestIndex), where: 'bytes 0-1' }];
  if (!e.hasData) {
    f.push({ key: 'data', label: 'Entry', value: 'no entry (payload shorter than 8 bytes)' });
    return f;
  }
  const dateOk = e.month >= 1 && e.month <= 12 && e.day >= 1 && e.day <= 31;
  f.push({
    key: 'when',
    label: 'Occurred (no year)',
    // the app's one date format, less the year the device does not store
    value: `${two(e.month)}-${two(e.day)} ${two(e.hour)}:${two(e.minute)}:${two(e.second)}${dateOk ? '' : ' (invalid date)'}`,
    where: 'bytes 2-4',
  });
  f.push({ key: 'addr', label: 'Error address', value: String(e.addr), where: 'byte 5' });
  f.push({ key: 'text', label: 'Text id', value: String(e.textId), where: 'bytes 6-7' });
  return f;
}

export function rawFields(b: readonly number[], asText: boolean): Field[] {
  const f: Field[] = b.map((v, i) => ({
    key: `b${i}`,
    label: `Byte ${i}`,
    value: `0x${bytesToHex([v])} = ${v}`,
  }));
  if (asText && b.length) {
    const text = b.map((v) => (v >= 32 && v < 127 ? String.fromCharCode(v) : '·')).join('');
    f.unshift({ key: 'text', label: 'Text', value: text });
  }
  return f;
}

export interface SendResponse {
  id_type: string;
  control_loop: string;
  id: string;
  direction: string;
  device_id: string;
  payload: string;
  payload_length: string;
}

export interface DecodedResponse {
  kind: 'quick-info' | 'error-entry' | 'alive' | 'text' | 'raw';
  title: string;
  fields: Field[];
  bytes: number[];
}

/** Decoded answer of send_message, chosen by the id type and identifier of the answer. */
export function decodeResponse(r: SendResponse): DecodedResponse {
  const bytes = hexToBytes(r.payload ?? '') ?? [];
  const type = idTypeFromName(r.id_type ?? '');
  const id = Number(r.id);
  if (id === QUICK_INFO_ID && bytes.length === 8) {
    return { kind: 'quick-info', title: 'Quick info of the control loop', fields: quickInfoFields(decodeQuickInfoBytes(bytes)), bytes };
  }
  if (type === ID_TYPE.ERROR) {
    return { kind: 'error-entry', title: `Error memory entry ${id}`, fields: errorEntryFields(bytes), bytes };
  }
  if (type === ID_TYPE.NOTIFICATION) {
    return { kind: 'alive', title: 'Alive message', fields: aliveFields(bytes), bytes };
  }
  if (type === ID_TYPE.CLEAR_TEXT) {
    return { kind: 'text', title: 'Clear text', fields: rawFields(bytes, true), bytes };
  }
  return { kind: 'raw', title: 'Payload bytes', fields: rawFields(bytes, false), bytes };
}

/**
 * Why send_message got no answer, from the HTTP status of the box's refusal: 504 the
 * message went out and the device did not answer in time; 503 the bus was busy with
 * other requests and the box did not send the message at all, so it may be sent
 * again as it is. null for every other failure.
 */
export type BusFailure = 'no-answer' | 'bus-busy';

export function busFailureOf(status: number): BusFailure | null {
  if (status === 504) return 'no-answer';
  if (status === 503) return 'bus-busy';
  return null;
}

/** "2016-05-02 13:04:05.000123" (box local time) as a Date in this browser's zone; null for special values. */
export function parseBoxTime(s: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,6}))?$/.exec(s.trim());
  if (!m) return null;
  const ms = m[7] ? Math.floor(Number(m[7].padEnd(6, '0')) / 1000) : 0;
  const d = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6], ms);
  return Number.isNaN(d.getTime()) ? null : d;
}
