import { useRef, useState } from 'preact/hooks';
import { get, describeError } from '../lib/api';
import { DeviceState, DeviceSummary, diffDevices, isPlaceholder, parseDeviceList } from '../lib/devices';
import { Alert, Badge, Button, Card, StateBadge, ago, notify } from '../components/ui';
import { href, useNow, usePoll } from '../hooks';
import { saveDiscovered } from './Manager';

const POLL_MS = 3000;
const FRESH_MS = 60_000; // how long a newly appeared device is highlighted
const GHOST_MS = 10 * 60_000; // how long a vanished device stays visible

type Filter = 'all' | DeviceState | 'errors';

interface Ghost {
  device: DeviceSummary;
  at: number;
}

export function Overview() {
  const now = useNow(1000);
  const prev = useRef<DeviceSummary[] | null>(null);
  const [fresh, setFresh] = useState<Record<string, number>>({});
  const [ghosts, setGhosts] = useState<Record<string, Ghost>>({});
  const [filter, setFilter] = useState<Filter>('all');
  const [saving, setSaving] = useState(false);

  const poll = usePoll(
    async (signal) => {
      const list = parseDeviceList(await get('devicemanager/devices', { signal }));
      const before = prev.current;
      if (before) {
        const d = diffDevices(before, list);
        const t = Date.now();
        if (d.appeared.length) {
          setFresh((f) => ({ ...f, ...Object.fromEntries(d.appeared.map((id) => [id, t])) }));
          setGhosts((g) => {
            const n = { ...g };
            d.appeared.forEach((id) => delete n[id]);
            return n;
          });
          notify(`New on the bus: device ${d.appeared.join(', ')}`, 'info');
        }
        if (d.vanished.length) {
          const gone = before.filter((x) => d.vanished.includes(x.id));
          setGhosts((g) => ({ ...g, ...Object.fromEntries(gone.map((x) => [x.id, { device: x, at: t }])) }));
          notify(`Gone from the list: device ${d.vanished.join(', ')}`, 'info');
        }
        for (const [id, [, to]] of Object.entries(d.changed)) {
          if (to === 'DISCONNECTED') notify(`Device ${id} stopped answering.`, 'err');
          if (to === 'CONNECTED' && before.find((x) => x.id === id)?.state === 'DISCONNECTED') notify(`Device ${id} is back.`, 'ok');
        }
      }
      prev.current = list;
      return list;
    },
    POLL_MS,
    [],
  );

  const devices = (poll.data ?? []).filter((d) => !isPlaceholder(d));
  const visibleGhosts = Object.values(ghosts).filter((g) => now - g.at < GHOST_MS);
  const counts = {
    CONNECTED: devices.filter((d) => d.state === 'CONNECTED').length,
    NEW: devices.filter((d) => d.state === 'NEW').length,
    DISCONNECTED: devices.filter((d) => d.state === 'DISCONNECTED').length,
    errors: devices.filter((d) => d.errState).length,
  };
  const shown = devices.filter((d) => (filter === 'all' ? true : filter === 'errors' ? d.errState : d.state === filter));

  const save = async () => {
    setSaving(true);
    try {
      await saveDiscovered();
      notify('The discovered devices are saved; they stay known after a restart.');
      poll.refresh();
    } catch (e) {
      notify(describeError(e, { 500: 'The box could not save the device list.' }), 'err');
    } finally {
      setSaving(false);
    }
  };

  const chip = (f: Filter, label: string, n?: number) => (
    <button class={`chip ${filter === f ? 'active' : ''}`} aria-pressed={filter === f} onClick={() => setFilter(f)}>
      {label}
      {n !== undefined && <span class="chip-n">{n}</span>}
    </button>
  );

  return (
    <>
      <div class="page-head">
        <h1>Devices on the bus</h1>
        <span class="muted small" data-testid="updated">
          {poll.loading && !poll.data ? 'loading…' : `updated ${ago(poll.updatedAt, now)}`}
        </span>
      </div>

      {poll.error != null && (
        <Alert>{describeError(poll.error, { 500: 'The box could not list its devices.' })}</Alert>
      )}

      {counts.NEW > 0 && (
        <Alert level="info">
          <div class="row-between">
            <span>
              <b>{counts.NEW === 1 ? '1 newly discovered device' : `${counts.NEW} newly discovered devices`}.</b> New devices are forgotten
              when they fall silent. Save them to keep them known after a restart.
            </span>
            <Button variant="primary" busy={saving} onClick={save}>
              Save discovered devices
            </Button>
          </div>
        </Alert>
      )}

      <div class="chips" role="toolbar" aria-label="Filter devices">
        {chip('all', 'All', devices.length)}
        {chip('CONNECTED', 'Connected', counts.CONNECTED)}
        {chip('NEW', 'New', counts.NEW)}
        {chip('DISCONNECTED', 'Disconnected', counts.DISCONNECTED)}
        {chip('errors', 'With errors', counts.errors)}
      </div>

      {poll.data && devices.length === 0 && visibleGhosts.length === 0 && (
        <Card>
          <p class="empty">
            No device has announced itself yet. Devices appear here as soon as they send their alive message on the field bus.
          </p>
        </Card>
      )}
      {poll.data && devices.length > 0 && shown.length === 0 && <p class="muted">No device matches this filter.</p>}

      <div class="device-grid" data-testid="device-grid">
        {shown.map((d) => (
          <DeviceCard key={d.id} d={d} fresh={now - (fresh[d.id] ?? 0) < FRESH_MS} />
        ))}
        {filter === 'all' &&
          visibleGhosts.map((g) => (
            <div key={`ghost-${g.device.id}`} class="device-card ghost" data-testid={`ghost-${g.device.id}`}>
              <div class="device-card-head">
                <span class="device-title">Device {g.device.id}</span>
                <Badge level="off">Gone</Badge>
              </div>
              <p class="small muted">
                Left the list {ago(g.at, now)} (a new device that fell silent before it was saved is forgotten).
              </p>
              <button
                class="link-btn small"
                onClick={() =>
                  setGhosts((x) => {
                    const n = { ...x };
                    delete n[g.device.id];
                    return n;
                  })
                }
              >
                Dismiss
              </button>
            </div>
          ))}
      </div>
    </>
  );
}

function DeviceCard({ d, fresh }: { d: DeviceSummary; fresh: boolean }) {
  return (
    <a class={`device-card state-border-${d.state} ${fresh ? 'fresh' : ''}`} href={href(['device', d.id])} data-testid={`device-${d.id}`}>
      <div class="device-card-head">
        <span class="device-title">Device {d.id}</span>
        <StateBadge state={d.state} />
      </div>
      <div class="device-facts">
        <span title="Vendor id and device type">
          Vendor {d.vendorId} · Type {d.deviceType}
        </span>
        <span title="Software version">SW {d.softwareVersion || '—'}</span>
      </div>
      <div class="device-stats">
        <div>
          <span class="stat-label">Loops</span>
          <span class="stat-value">{d.numLoops}</span>
        </div>
        {d.temperature !== null && (
          <div>
            <span class="stat-label">Temperature</span>
            <span class="stat-value">{d.temperature} °C</span>
          </div>
        )}
        <div>
          <span class="stat-label">Errors</span>
          <span class="stat-value">
            {d.errState ? <Badge level="err">Error</Badge> : <Badge level="plain">No error</Badge>}
          </span>
        </div>
      </div>
      {fresh && <span class="fresh-tag">new on the bus</span>}
    </a>
  );
}
