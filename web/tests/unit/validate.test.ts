import { describe, expect, it } from 'vitest';
import {
  EthernetForm,
  addressChange,
  broadcastOf,
  ethernetOutcome,
  checkDate,
  checkEthernet,
  checkTime,
  checkTimeout,
  fileNameProblem,
  netmaskPrefix,
  parseIPv4,
  suggestFileName,
  updateImageProblem,
} from '../../src/lib/validate';

describe('IPv4 addresses', () => {
  it.each([
    ['192.168.1.20', [192, 168, 1, 20]],
    [' 10.0.0.1 ', [10, 0, 0, 1]],
    ['0.0.0.0', [0, 0, 0, 0]],
  ])('reads %j', (t, a) => expect(parseIPv4(t)).toEqual(a));

  // "010" would be read back by the box as octal 8
  it.each(['192.168.1.300', '010.1.1.1', '1.2.3', '1.2.3.4.5', '1..2.3', 'a.b.c.d', '1.2.3.-4', ''])('refuses %j', (t) =>
    expect(parseIPv4(t)).toBeNull(),
  );
});

describe('netmasks', () => {
  it.each([
    ['255.255.255.0', 24],
    ['255.255.255.255', 32],
    ['255.255.240.0', 20],
    ['128.0.0.0', 1],
    ['255.255.0.255', null],
    ['0.0.0.0', null],
    ['255.255.255.1', null],
    ['255.255.256.0', null],
  ])('%s has prefix %s', (m, p) => expect(netmaskPrefix(m)).toBe(p));

  it('computes the broadcast address', () => {
    expect(broadcastOf('192.168.1.20', '255.255.255.0')).toBe('192.168.1.255');
    expect(broadcastOf('10.1.2.3', '255.255.240.0')).toBe('10.1.15.255');
  });
});

describe('Ethernet form', () => {
  const ok: EthernetForm = { mode: 'static', ip: '192.168.1.20', subnet_mask: '255.255.255.0', gateway: '192.168.1.1', broadcast: '' };

  it('accepts a sound static configuration, and anything for dhcp/disable', () => {
    expect(checkEthernet(ok)).toEqual({ errors: {}, warnings: [] });
    expect(checkEthernet({ ...ok, mode: 'dhcp', ip: 'junk' }).errors).toEqual({});
    expect(checkEthernet({ ...ok, mode: 'disable', subnet_mask: 'junk' }).errors).toEqual({});
  });

  it.each<[Partial<EthernetForm>, keyof EthernetForm, RegExp]>([
    [{ ip: '' }, 'ip', /required/],
    [{ ip: '192.168.1.256' }, 'ip', /Not an IPv4/],
    [{ ip: '127.0.0.1' }, 'ip', /Loopback/],
    [{ ip: '224.0.0.5' }, 'ip', /Multicast/],
    [{ ip: '192.168.1.0' }, 'ip', /network address/],
    [{ ip: '192.168.1.255' }, 'ip', /broadcast address/],
    [{ subnet_mask: '' }, 'subnet_mask', /required/],
    [{ subnet_mask: '255.0.255.0' }, 'subnet_mask', /contiguous/],
    [{ subnet_mask: '254.0.0.0' }, 'subnet_mask', /too wide/],
    [{ gateway: '192.168.2.1' }, 'gateway', /same subnet/],
    [{ gateway: '192.168.1.20' }, 'gateway', /box itself/],
    [{ gateway: '192.168.1' }, 'gateway', /Not an IPv4/],
    [{ broadcast: 'x' }, 'broadcast', /Not an IPv4/],
  ])('%j is refused in %s', (change, field, msg) => {
    const r = checkEthernet({ ...ok, ...change });
    expect(r.errors[field]).toMatch(msg);
    expect(Object.keys(r.errors)).toEqual([field]);
  });

  // the box is configured with .20; this page may reach it by any name, port forward or VPN
  it.each<[string, Partial<EthernetForm>, Record<string, string> | undefined, string | null]>([
    ['only the gateway changes', { gateway: '192.168.1.254' }, { type: 'static', ip: '192.168.1.20' }, null],
    ['the address changes', { ip: '192.168.1.30' }, { type: 'static', ip: '192.168.1.20' }, '192.168.1.30'],
    ['from DHCP to its own DHCP address', {}, { type: 'dhcp', ip: '192.168.1.20' }, null],
    ['the box reported no address', {}, undefined, '192.168.1.20'],
    ['DHCP: nothing to announce', { mode: 'dhcp' }, { type: 'static', ip: '10.0.0.1' }, null],
  ])('announces a new address only when it differs from the configured one: %s', (_, change, reported, expected) => {
    expect(addressChange({ ...ok, ...change }, reported)).toBe(expected);
  });

  it('says after the restart whether the box reports what was applied', () => {
    const as = (r: Record<string, string>) => ethernetOutcome(ok, r);
    expect(as({ type: 'static', ip: '192.168.1.20', subnet_mask: '255.255.255.0', gateway: '192.168.1.1' })).toEqual({
      ok: true,
      text: 'The box now reports a static address 192.168.1.20 / 255.255.255.0, gateway 192.168.1.1, as applied.',
    });
    expect(as({ type: 'static', ip: '192.168.1.20', subnet_mask: '255.255.255.0', gateway: '' }).ok).toBe(false);
    expect(as({ type: 'dhcp', ip: '192.168.1.57' })).toEqual({ ok: false, text: 'The box now reports DHCP, address 192.168.1.57: not what was applied.' });
    expect(ethernetOutcome({ ...ok, mode: 'dhcp' }, { type: 'dhcp', ip: '192.168.1.57' }).ok).toBe(true);
  });

  it('only warns about a missing gateway or an unusual broadcast', () => {
    const r = checkEthernet({ ...ok, gateway: '', broadcast: '192.168.1.127' });
    expect(r.errors).toEqual({});
    expect(r.warnings.join(' ')).toMatch(/gateway.*192\.168\.1\.255/s);
  });

  it('allows a /31 or /32 host address', () => {
    expect(checkEthernet({ ...ok, ip: '10.0.0.0', subnet_mask: '255.255.255.254', gateway: '10.0.0.1' }).errors).toEqual({});
  });
});

describe('date, time and timeout', () => {
  it.each([
    ['2024-02-29', null],
    ['2026-02-29', /does not exist/],
    ['2026-04-31', /does not exist/],
    ['2016-13-01', /YYYY-MM-DD/],
    ['26-01-01', /YYYY-MM-DD/],
    ['1999-12-31', /between 2000 and 2037/],
  ])('date %s', (d, r) => (r === null ? expect(checkDate(d)).toBeNull() : expect(checkDate(d)).toMatch(r)));

  it.each([
    ['00:00:00', true],
    ['23:59:59', true],
    ['24:00:00', false],
    ['7:05:00', false],
    ['12:00', false],
    ['12:00:00x', false],
  ])('time %s valid=%s', (t, valid) => expect(checkTime(t) === null).toBe(valid));

  it.each([
    ['6', null],
    ['30', null],
    ['5', /below 6/],
    ['86401', /at most/i],
    ['1.5', /whole number/],
    ['', /whole number/],
  ])('timeout %j', (t, r) => (r === null ? expect(checkTimeout(t)).toBeNull() : expect(checkTimeout(t)).toMatch(r)));
});

describe('file names as the box judges them', () => {
  it.each(['config.json', 'sub/dir/file_1.txt', 'README', 'a_b.C1'])('accepts %j', (n) => expect(fileNameProblem(n)).toBeNull());
  it.each(['my-file.txt', 'a.b.c', '.hidden', 'dir.d/file', 'dir/.x', '.txt', 'with space.txt', 'ümlaut.txt', 'dir/', '/abs.txt', 'a//b.txt', ''])(
    'refuses %j',
    (n) => expect(fileNameProblem(n)).not.toBeNull(),
  );

  it('accepts only update.img up to exactly 100 MB in the update area', () => {
    expect(updateImageProblem('update.img', 104857600)).toBeNull();
    expect(updateImageProblem('update.img', 104857601)).toMatch(/100 MB/);
    expect(updateImageProblem('Update.img', 1)).toMatch(/named exactly/);
  });

  it('suggests an acceptable name for any local file', () => {
    for (const local of ['my file-1.txt', 'Überblick.json', 'a.b.c', '.bashrc', 'x']) {
      expect(fileNameProblem(suggestFileName(local))).toBeNull();
    }
    expect(suggestFileName('my file-1.txt')).toBe('my_file_1.txt');
  });
});
