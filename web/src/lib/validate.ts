// Input checks done in the browser before a request goes out, so that the
// operator sees what is wrong with a field instead of a bare "Bad Request".

/** Dotted IPv4 address as four numbers; null when the text is not one. */
export function parseIPv4(text: string): number[] | null {
  const parts = text.trim().split('.');
  if (parts.length !== 4) return null;
  const out: number[] = [];
  for (const p of parts) {
    // the box reads "010" as octal when it reports settings back: refuse leading zeros
    if (!/^(0|[1-9][0-9]{0,2})$/.test(p)) return null;
    const n = Number(p);
    if (n > 255) return null;
    out.push(n);
  }
  return out;
}

const toInt = (a: number[]) => ((a[0] << 24) | (a[1] << 16) | (a[2] << 8) | a[3]) >>> 0;
const fromInt = (n: number) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255].join('.');

/** Prefix length of a contiguous netmask (1 to 32); null when the mask is not contiguous or zero. */
export function netmaskPrefix(text: string): number | null {
  const a = parseIPv4(text);
  if (!a) return null;
  const m = toInt(a);
  if (m === 0) return null;
  const inv = ~m >>> 0;
  // contiguous ones from the top: the inverted mask is 2^k - 1
  if ((inv & (inv + 1)) !== 0) return null;
  return 32 - Math.log2(inv + 1);
}

export function prefixToNetmask(prefix: number): string {
  return fromInt(prefix === 0 ? 0 : (0xffffffff << (32 - prefix)) >>> 0);
}

export function broadcastOf(ip: string, mask: string): string | null {
  const a = parseIPv4(ip);
  const prefix = netmaskPrefix(mask);
  if (!a || prefix === null) return null;
  const m = toInt(parseIPv4(mask)!);
  return fromInt((toInt(a) | (~m >>> 0)) >>> 0);
}

export type EthernetMode = 'dhcp' | 'static' | 'disable';

export interface EthernetForm {
  mode: EthernetMode;
  ip: string;
  subnet_mask: string;
  gateway: string;
  broadcast: string;
}

export interface Checked {
  errors: Partial<Record<keyof EthernetForm, string>>;
  warnings: string[];
}

function hostProblem(a: number[]): string | null {
  if (a[0] === 0) return 'Addresses starting with 0 are not usable.';
  if (a[0] === 127) return 'Loopback addresses (127.x.x.x) are not usable on Ethernet.';
  if (a[0] >= 224) return 'Multicast and reserved addresses (224 and above) are not usable.';
  return null;
}

export function checkEthernet(f: EthernetForm): Checked {
  const errors: Checked['errors'] = {};
  const warnings: string[] = [];
  if (f.mode !== 'static') return { errors, warnings };

  const ip = parseIPv4(f.ip);
  if (!f.ip.trim()) errors.ip = 'An address is required for a static configuration.';
  else if (!ip) errors.ip = 'Not an IPv4 address (four numbers 0-255 separated by dots, no leading zeros).';
  else {
    const p = hostProblem(ip);
    if (p) errors.ip = p;
  }

  const prefix = netmaskPrefix(f.subnet_mask);
  if (!f.subnet_mask.trim()) errors.subnet_mask = 'A netmask is required, for example 255.255.255.0.';
  else if (!parseIPv4(f.subnet_mask)) errors.subnet_mask = 'Not an IPv4 netmask (four numbers 0-255 separated by dots).';
  else if (prefix === null) errors.subnet_mask = 'Not a valid netmask: the ones must be contiguous (e.g. 255.255.255.0).';
  else if (prefix < 8) errors.subnet_mask = 'Netmask too wide: use at least 255.0.0.0 (/8).';

  if (ip && !errors.ip && prefix !== null && prefix <= 30) {
    const m = toInt(parseIPv4(f.subnet_mask)!);
    const host = toInt(ip) & (~m >>> 0);
    if (host === 0) errors.ip = 'This is the network address of the subnet, not a host address.';
    else if (host === (~m >>> 0)) errors.ip = 'This is the broadcast address of the subnet, not a host address.';
  }

  if (f.gateway.trim()) {
    const gw = parseIPv4(f.gateway);
    if (!gw) errors.gateway = 'Not an IPv4 address.';
    else if (ip && gw.join('.') === ip.join('.')) errors.gateway = 'The gateway cannot be the box itself.';
    else if (ip && !errors.ip && prefix !== null && !errors.subnet_mask) {
      const m = toInt(parseIPv4(f.subnet_mask)!);
      if (((toInt(gw) ^ toInt(ip)) & m) !== 0) errors.gateway = 'The gateway must be in the same subnet as the address.';
    }
  } else {
    warnings.push('Without a gateway the box is reachable only from its own subnet.');
  }

  if (f.broadcast.trim()) {
    if (!parseIPv4(f.broadcast)) errors.broadcast = 'Not an IPv4 address.';
    else if (ip && prefix !== null && !errors.subnet_mask) {
      const expected = broadcastOf(f.ip, f.subnet_mask);
      if (expected && expected !== f.broadcast.trim()) {
        warnings.push(`The broadcast address usually is ${expected} for this address and netmask.`);
      }
    }
  }
  return { errors, warnings };
}

/**
 * The address the box will have after the form is applied, when that differs
 * from the address it is configured with now (what it reported for eth0); null
 * when the address stays. The browser's address bar says nothing about this: a
 * host name, a port forward, NAT or a VPN all reach the box at another address
 * than its own. When the box reported no address, a static one is news.
 */
export function addressChange(form: EthernetForm, reported: Record<string, string> | undefined): string | null {
  if (form.mode !== 'static') return null;
  const ip = form.ip.trim();
  return reported?.ip && reported.ip.trim() === ip ? null : ip;
}

/**
 * What the box reports after an Ethernet change, against what was applied: the
 * settings it runs with in words, and whether they are the ones sent.
 */
export function ethernetOutcome(applied: EthernetForm, reported: Record<string, string>): { ok: boolean; text: string } {
  const mode = (reported.type ?? '').toLowerCase();
  const now =
    mode === 'static'
      ? `a static address ${reported.ip}${reported.subnet_mask ? ` / ${reported.subnet_mask}` : ''}, gateway ${reported.gateway || 'none'}`
      : mode === 'dhcp'
        ? `DHCP${reported.ip ? `, address ${reported.ip}` : ''}`
        : mode || 'nothing';
  const want = applied.mode === 'disable' ? 'disabled' : applied.mode;
  let ok = mode === want || (want === 'disabled' && mode === 'disable');
  if (ok && applied.mode === 'static') {
    const same = (k: 'ip' | 'subnet_mask' | 'gateway') => (reported[k] ?? '').trim() === applied[k].trim();
    ok = same('ip') && same('subnet_mask') && same('gateway');
  }
  return { ok, text: `The box now reports ${now}${ok ? ', as applied.' : ': not what was applied.'}` };
}

// ---------------------------------------------------------------------------
// Date and time, in the forms the box accepts

export function checkDate(s: string): string | null {
  const m = /^([0-9]{4})-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])$/.exec(s);
  if (!m) return 'Date must be YYYY-MM-DD.';
  const y = +m[1];
  const mo = +m[2];
  const d = +m[3];
  const days = new Date(y, mo, 0).getDate();
  if (d > days) return `${s} does not exist (that month has ${days} days).`;
  if (y < 2000 || y > 2037) return 'The year must lie between 2000 and 2037.';
  return null;
}

export function checkTime(s: string): string | null {
  return /^(?:[01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]$/.test(s) ? null : 'Time must be HH:MM:SS (24 hours).';
}

const two = (n: number) => String(n).padStart(2, '0');

export function localDateString(d: Date): string {
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

export function localTimeString(d: Date): string {
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

// ---------------------------------------------------------------------------
// Alive timeout of the device manager

export const MIN_TIMEOUT = 6;
export const MAX_TIMEOUT = 86400;

export function checkTimeout(s: string): string | null {
  const t = s.trim();
  if (!/^[0-9]+$/.test(t)) return 'Enter a whole number of seconds.';
  const n = Number(t);
  if (n < MIN_TIMEOUT) return `Devices refuse timeouts below ${MIN_TIMEOUT} seconds (they announce themselves every few seconds).`;
  if (n > MAX_TIMEOUT) return `At most ${MAX_TIMEOUT} seconds (one day).`;
  return null;
}

// ---------------------------------------------------------------------------
// File names, with the rules the box applies to the file areas

const NAME_CHARS = /^[A-Za-z0-9_/]*$/;

/** Why the box would refuse this name in an ordinary file area; null when it accepts it. */
export function fileNameProblem(name: string): string | null {
  if (name === '') return 'Enter a file name.';
  if (name.endsWith('/')) return 'The name must end with a file name, not with "/".';
  if (name.startsWith('/')) return 'Use a path relative to the area, without a leading "/".';
  const dot = name.lastIndexOf('.');
  const slash = name.lastIndexOf('/');
  if (dot !== -1) {
    if (slash > dot) return 'Directory names cannot contain ".".';
    if (dot === slash + 1) return 'Names cannot start with ".".';
  }
  const base = dot === -1 ? name : name.slice(0, dot);
  const ext = dot === -1 ? '' : name.slice(dot + 1);
  if (base === '') return 'Names cannot start with ".".';
  if (!NAME_CHARS.test(base) || !NAME_CHARS.test(ext)) {
    return 'Only letters A-Z, digits, "_" and "/" are allowed, with at most one "." before the extension (no "-", spaces or accents).';
  }
  if (name.split('/').some((p) => p === '')) return 'Empty directory names ("//") are not allowed.';
  return null;
}

export const UPDATE_IMAGE_NAME = 'update.img';
export const UPDATE_IMAGE_MAX = 100 * 1024 * 1024;

export function updateImageProblem(name: string, size: number): string | null {
  if (name !== UPDATE_IMAGE_NAME) return `The update image must be named exactly "${UPDATE_IMAGE_NAME}".`;
  if (size > UPDATE_IMAGE_MAX) return `The update image may be at most 100 MB (this file has ${formatBytes(size)}).`;
  return null;
}

/** A size in binary units, as the box counts its limits ("1.5 MiB"). */
export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  if (n < 1024 * 1024 * 1024) return `${(n / 1024 / 1024).toFixed(1)} MiB`;
  return `${(n / 1024 / 1024 / 1024).toFixed(1)} GiB`;
}

/** Offer a name the box accepts for an arbitrary local file name ("my file-1.txt" -> "my_file_1.txt"). */
export function suggestFileName(local: string): string {
  const dot = local.lastIndexOf('.');
  const base = dot > 0 ? local.slice(0, dot) : local;
  const ext = dot > 0 ? local.slice(dot + 1) : '';
  const clean = (s: string) => s.normalize('NFKD').replace(/[\u0300-\u036f]/g, '').replace(/[^A-Za-z0-9_]/g, '_');
  const b = clean(base) || 'file';
  return ext ? `${b}.${clean(ext)}` : b;
}
