import { logEvent } from '../lib/events';
import { useEffect, useState } from 'preact/hooks';
import { ApiError, describeError, get, isUnreachable, post } from '../lib/api';
import { startWatch } from '../lib/watch';
import {
  EthernetForm,
  EthernetMode,
  addressChange,
  broadcastOf,
  ethernetOutcome,
  checkDate,
  checkEthernet,
  checkTime,
  localDateString,
  localTimeString,
  netmaskPrefix,
} from '../lib/validate';
import { Alert, Button, Card, FormField, KeyValues, confirmAction, notify } from '../components/ui';
import { useDraft, useNow, usePoll, useStored, useWatch } from '../hooks';

export function SettingsPage() {
  return (
    <>
      <div class="page-head">
        <h1>Box settings</h1>
      </div>
      <div class="grid-2">
        <EthernetCard />
        <div class="stack">
          <CanCard />
          <DateTimeCard />
          <RebootCard />
        </div>
      </div>
    </>
  );
}

// ---------------------------------------------------------------------------

const MODE_TEXT: Record<string, string> = { dhcp: 'DHCP', static: 'Static', disabled: 'Disabled', disable: 'Disabled' };

const NO_ETHERNET: EthernetForm = { mode: 'dhcp', ip: '', subnet_mask: '', gateway: '', broadcast: '' };

function ethernetForm(c: Record<string, string>): EthernetForm {
  return {
    mode: c.type === 'static' ? 'static' : c.type === 'dhcp' ? 'dhcp' : 'disable',
    ip: c.ip ?? '',
    subnet_mask: c.subnet_mask ?? '',
    gateway: c.gateway ?? '',
    broadcast: '',
  };
}

function EthernetCard() {
  const cur = usePoll((signal) => get('system/network/devices/eth0/props', { signal }) as Promise<Record<string, string>>, 0, []);
  const [form, setForm, followBox] = useDraft(cur.data, ethernetForm, NO_ETHERNET);
  const [touched, setTouched] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const watch = useWatch();
  // what was applied, and when the box was back from the restart that followed
  const [applied, setApplied] = useState<{ form: EthernetForm; backAt: number | null } | null>(null);

  // after a restart the box reports the settings it is running with now
  useEffect(() => {
    if (watch?.phase === 'back') {
      setApplied((a) => (a && a.backAt === null ? { ...a, backAt: Date.now() } : a));
      cur.refresh();
    }
  }, [watch?.phase]);
  const outcome =
    applied?.backAt != null && cur.data && cur.updatedAt !== null && cur.updatedAt >= applied.backAt ? ethernetOutcome(applied.form, cur.data) : null;

  const set = (k: keyof EthernetForm) => (e: Event) => {
    setTouched(true);
    setForm({ ...form, [k]: (e.target as HTMLInputElement).value });
  };
  const checked = checkEthernet(form);
  const hasErrors = Object.keys(checked.errors).length > 0;
  const prefix = netmaskPrefix(form.subnet_mask);
  const bc = broadcastOf(form.ip, form.subnet_mask);

  const apply = async (e: Event) => {
    e.preventDefault();
    setTouched(true);
    if (hasErrors) return;
    // compared with the address the box is configured with, not with this page's address bar
    const changed = addressChange(form, cur.data);
    const newAddress =
      changed && location.protocol.startsWith('http') ? `${location.protocol}//${changed}${location.port ? `:${location.port}` : ''}/` : null;
    const ok = await confirmAction({
      title: form.mode === 'disable' ? 'Disable Ethernet?' : 'Apply the Ethernet settings?',
      danger: true,
      confirm: form.mode === 'disable' ? 'Disable Ethernet and restart' : 'Apply and restart',
      body: (
        <>
          <p>
            The box writes the new settings and <b>restarts its server</b>; the Ethernet interface is brought down and up again. Devices
            are not visible for a few seconds.
          </p>
          {form.mode === 'static' && (
            <KeyValues
              rows={[
                ['Address', form.ip],
                ['Netmask', `${form.subnet_mask}${prefix !== null ? ` (/${prefix})` : ''}`],
                ['Gateway', form.gateway || 'none'],
                ['Broadcast', form.broadcast || `${bc ?? ''} (automatic)`],
              ]}
            />
          )}
          {newAddress && (
            <p class="warn-text" data-testid="new-address">
              The box's address changes from {cur.data?.ip ? <b>{cur.data.ip}</b> : 'an unknown one'} to <b>{form.ip}</b>. If this page
              reaches the box at that address, it loses its connection; open the new address afterwards.
            </p>
          )}
          {form.mode === 'dhcp' && <p>With DHCP the box may get another address from your network's DHCP server.</p>}
          {form.mode === 'disable' && (
            <p class="warn-text">
              <b>The box will not be reachable over Ethernet any more</b>, also not for this page. Only a request over the field bus can
              enable it again.
            </p>
          )}
        </>
      ),
    });
    if (!ok) return;
    setBusy(true);
    setError(null);
    try {
      const fields: Record<string, string> = { type: form.mode };
      if (form.mode === 'static') {
        fields.ip = form.ip.trim();
        fields.subnet_mask = form.subnet_mask.trim();
        fields.gateway = form.gateway.trim();
        fields.broadcast = form.broadcast.trim();
      }
      await post('system/network/devices/eth0/props', fields);
      setApplied({ form: { ...form }, backAt: null });
      setTouched(false);
      followBox();
      startWatch('Ethernet settings applied.', {
        newAddress,
        note:
          form.mode === 'disable'
            ? 'Ethernet is disabled: the box will not answer here again.'
            : form.mode === 'dhcp'
              ? 'If the box gets another address by DHCP, look it up on your DHCP server.'
              : '',
      });
    } catch (err) {
      if (isUnreachable(err)) {
        setApplied({ form: { ...form }, backAt: null });
        startWatch('Ethernet settings sent; the box went away before it answered.', { newAddress });
      }
      else setError(describeError(err, { 400: 'The box refused the settings: an address is not valid.' }));
    } finally {
      setBusy(false);
    }
  };

  const noAddress = cur.error instanceof ApiError && cur.error.kind === 'http' && cur.error.status === 500;
  const err = (k: keyof EthernetForm) => (touched ? checked.errors[k] : undefined);

  return (
    <Card title="Ethernet (eth0)" id="ethernet">
      {cur.data && (
        <KeyValues
          rows={[
            ['Configured as', MODE_TEXT[cur.data.type] ?? cur.data.type],
            ['Address', cur.data.ip || '—'],
            ['Netmask', cur.data.subnet_mask || '—'],
            ['Broadcast', cur.data.broadcast || '—'],
            ['Gateway', cur.data.gateway || 'none'],
          ]}
        />
      )}
      {noAddress && (
        <Alert level="warn">The box has no IPv4 address on eth0 at the moment, so it cannot report the current settings.</Alert>
      )}
      {cur.error != null && !noAddress && <Alert>{describeError(cur.error)}</Alert>}
      {outcome && (
        <Alert level={outcome.ok ? 'ok' : 'warn'} onClose={() => setApplied(null)}>
          <span data-testid="eth-outcome">{outcome.text}</span>
        </Alert>
      )}

      <form onSubmit={apply} novalidate data-testid="eth-form">
        <fieldset class="radios">
          <legend>Address mode</legend>
          {(['dhcp', 'static', 'disable'] as EthernetMode[]).map((m) => (
            <label key={m} class="radio">
              <input
                type="radio"
                name="eth-mode"
                value={m}
                checked={form.mode === m}
                onChange={() => {
                  setTouched(true);
                  setForm({ ...form, mode: m });
                }}
              />
              {m === 'dhcp' ? 'DHCP (automatic)' : m === 'static' ? 'Static address' : 'Disabled'}
            </label>
          ))}
        </fieldset>
        {form.mode === 'static' && (
          <div class="form-grid">
            <FormField label="IP address" for="eth-ip" error={err('ip')}>
              <input id="eth-ip" inputMode="decimal" value={form.ip} onInput={set('ip')} placeholder="192.168.1.20" aria-invalid={!!err('ip')} />
            </FormField>
            <FormField label="Netmask" for="eth-mask" error={err('subnet_mask')} hint={prefix !== null ? `/${prefix}` : 'e.g. 255.255.255.0'}>
              <input id="eth-mask" inputMode="decimal" value={form.subnet_mask} onInput={set('subnet_mask')} placeholder="255.255.255.0" aria-invalid={!!err('subnet_mask')} />
            </FormField>
            <FormField label="Gateway (optional)" for="eth-gw" error={err('gateway')}>
              <input id="eth-gw" inputMode="decimal" value={form.gateway} onInput={set('gateway')} placeholder="192.168.1.1" aria-invalid={!!err('gateway')} />
            </FormField>
            <FormField label="Broadcast (optional)" for="eth-bc" error={err('broadcast')} hint={bc ? `automatic: ${bc}` : undefined}>
              <input id="eth-bc" inputMode="decimal" value={form.broadcast} onInput={set('broadcast')} placeholder={bc ?? ''} aria-invalid={!!err('broadcast')} />
            </FormField>
          </div>
        )}
        {touched && checked.warnings.map((w) => <p key={w} class="small warn-text">{w}</p>)}
        <Alert level="warn">
          Applying restarts the box's server and its Ethernet interface.
          {form.mode === 'disable' && ' Disabled Ethernet makes the box unreachable from this page.'}
        </Alert>
        {error && <Alert onClose={() => setError(null)}>{error}</Alert>}
        <Button type="submit" variant="primary" busy={busy} disabled={touched && hasErrors} data-testid="eth-apply">
          Apply Ethernet settings…
        </Button>
      </form>
    </Card>
  );
}

// ---------------------------------------------------------------------------

export const BITRATES = [10000, 20000, 50000, 100000, 125000, 250000, 500000, 800000, 1000000];
const kbit = (b: number) => (b >= 1000000 ? `${b / 1000000} Mbit/s` : `${b / 1000} kbit/s`);

function CanCard() {
  // the box does not report its bitrate, so nothing is pre-selected: the operator picks
  const [bitrate, setBitrate] = useState<number | null>(null);
  const [lastSet, setLastSet] = useStored<number | null>('ostrel.can.bitrate', null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const apply = async (e: Event) => {
    e.preventDefault();
    if (bitrate === null) return;
    const ok = await confirmAction({
      title: `Set the CAN bitrate to ${kbit(bitrate)}?`,
      danger: true,
      confirm: 'Set bitrate and restart',
      body: (
        <>
          <p>
            The box restarts its server and the CAN interface with the new bitrate. All devices on the bus must use the same bitrate;
            with a wrong one the box loses contact with every device.
          </p>
        </>
      ),
    });
    if (!ok) return;
    setBusy(true);
    setError(null);
    try {
      await post('system/network/devices/can0/props', { bitrate });
      setLastSet(bitrate);
      startWatch(`CAN bitrate set to ${kbit(bitrate)}.`);
    } catch (err) {
      if (isUnreachable(err)) startWatch('CAN bitrate sent; the box went away before it answered.');
      else setError(describeError(err, { 400: 'The box refused the bitrate.' }));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Card title="CAN bus (can0)">
      <form onSubmit={apply} class="inline-form" data-testid="can-form">
        <FormField
          label="Bitrate"
          for="can-bitrate"
          hint={`Current bitrate: unknown (the box does not report it).${lastSet ? ` Last set from this browser: ${kbit(lastSet)}.` : ''}`}
        >
          <select id="can-bitrate" value={bitrate ?? ''} onChange={(e) => setBitrate(Number((e.target as HTMLSelectElement).value))}>
            <option value="" disabled>
              Choose a bitrate…
            </option>
            {BITRATES.map((b) => (
              <option key={b} value={b}>
                {kbit(b)}
              </option>
            ))}
          </select>
        </FormField>
        <Button type="submit" variant="primary" busy={busy} disabled={bitrate === null} data-testid="can-apply">
          Set bitrate…
        </Button>
      </form>
      {error && <Alert onClose={() => setError(null)}>{error}</Alert>}
    </Card>
  );
}

// ---------------------------------------------------------------------------

function formatOffset(ms: number): string {
  const s = Math.round(Math.abs(ms) / 1000);
  if (s < 2) return 'matches this computer';
  const parts = s >= 86400 ? `${Math.floor(s / 86400)} d ${Math.floor((s % 86400) / 3600)} h` : s >= 3600 ? `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min` : s >= 60 ? `${Math.floor(s / 60)} min ${s % 60} s` : `${s} s`;
  return `${parts} ${ms > 0 ? 'ahead of' : 'behind'} this computer`;
}

function DateTimeCard() {
  const now = useNow(1000);
  const box = usePoll(
    async (signal) => {
      const t0 = Date.now();
      const j = (await get('system/datetime/props', { signal })) as Record<string, string>;
      const t1 = Date.now();
      const [y, mo, d] = (j.date ?? '').split('-').map(Number);
      const [h, mi, s] = (j.time ?? '').split(':').map(Number);
      const boxMs = new Date(y, mo - 1, d, h, mi, s).getTime();
      // the box answers with whole seconds; assume the middle of the round trip
      return { date: j.date, time: j.time, offset: Number.isFinite(boxMs) ? boxMs - (t0 + t1) / 2 : null };
    },
    30000,
    [],
  );
  const [date, setDate] = useState('');
  const [time, setTime] = useState('');
  const [touched, setTouched] = useState(false);
  const [busy, setBusy] = useState<'' | 'manual' | 'local'>('');
  const [error, setError] = useState<string | null>(null);

  const offset = box.data?.offset ?? null;
  const boxNow = offset !== null ? new Date(now + offset) : null;
  const dateErr = date ? checkDate(date) : null;
  const timeErr = time ? checkTime(time) : null;
  const nothing = !date && !time;

  const send = async (d: string, t: string, which: 'manual' | 'local') => {
    setBusy(which);
    setError(null);
    try {
      await post('system/datetime/props', { date: d, time: t });
      notify(`Box clock set to ${[d, t].filter(Boolean).join(' ')}.`);
      logEvent('settings', `Box clock set to ${[d, t].filter(Boolean).join(' ')}.`);
      setTouched(false);
      setDate('');
      setTime('');
      box.refresh();
    } catch (err) {
      setError(describeError(err, { 400: 'The box refused the date or time, or could not set its clock.' }));
    } finally {
      setBusy('');
    }
  };

  const submit = (e: Event) => {
    e.preventDefault();
    setTouched(true);
    if (nothing || dateErr || timeErr) return;
    void send(date, time, 'manual');
  };

  const useLocal = () => {
    const d = new Date();
    void send(localDateString(d), localTimeString(d), 'local');
  };

  return (
    <Card title="Date and time">
      {box.error != null && <Alert>{describeError(box.error)}</Alert>}
      <div class="clock" data-testid="box-clock">
        <span class="clock-time">{boxNow ? `${localDateString(boxNow)} ${localTimeString(boxNow)}` : '…'}</span>
        {offset !== null && <span class={`small ${Math.abs(offset) > 60000 ? 'warn-text' : 'muted'}`}>{formatOffset(offset)}</span>}
      </div>
      <Button variant="primary" busy={busy === 'local'} disabled={!!busy} onClick={useLocal} data-testid="use-local-clock">
        Use this computer's clock
      </Button>
      <p class="small muted">Sets the box to this computer's local time ({localTimeString(new Date(now))}).</p>
      <form onSubmit={submit} novalidate class="form-grid">
        <FormField label="Date" for="dt-date" error={touched ? dateErr : null}>
          <input
            id="dt-date"
            type="date"
            value={date}
            onInput={(e) => {
              setTouched(true);
              setDate((e.target as HTMLInputElement).value);
            }}
          />
        </FormField>
        <FormField label="Time" for="dt-time" error={touched ? timeErr : null}>
          <input
            id="dt-time"
            type="time"
            step={1}
            value={time}
            onInput={(e) => {
              setTouched(true);
              const v = (e.target as HTMLInputElement).value;
              // browsers leave out ":00" seconds
              setTime(/^\d{2}:\d{2}$/.test(v) ? `${v}:00` : v);
            }}
          />
        </FormField>
        <div class="form-actions">
          <Button type="submit" busy={busy === 'manual'} disabled={!!busy || nothing || !!dateErr || !!timeErr}>
            Set {date && time ? 'date and time' : date ? 'date' : time ? 'time' : 'date/time'}
          </Button>
        </div>
      </form>
      {error && <Alert onClose={() => setError(null)}>{error}</Alert>}
    </Card>
  );
}

// ---------------------------------------------------------------------------

function RebootCard() {
  const [busy, setBusy] = useState(false);
  const reboot = async () => {
    const ok = await confirmAction({
      title: 'Reboot the box?',
      danger: true,
      confirm: 'Reboot now',
      body: <p>The box restarts completely. It does not watch the field bus and does not answer for a minute or two.</p>,
    });
    if (!ok) return;
    setBusy(true);
    try {
      await get('system/ops/reboot', { timeoutMs: 8000 });
      startWatch('Reboot requested.', { expectDown: true });
    } catch (err) {
      if (isUnreachable(err)) startWatch('Reboot requested.', { expectDown: true });
      else notify(describeError(err, { 500: 'The box could not start the reboot.' }), 'err');
    } finally {
      setBusy(false);
    }
  };
  return (
    <Card title="Restart">
      <p class="muted small">Restarts the whole box. The page waits and tells you when it is back.</p>
      <Button variant="danger" busy={busy} onClick={reboot} data-testid="reboot">
        Reboot box…
      </Button>
    </Card>
  );
}
