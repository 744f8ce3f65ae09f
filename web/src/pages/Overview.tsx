import { useEffect, useRef, useState } from 'preact/hooks';
import { describeError } from '../lib/api';
import { DeviceState } from '../lib/devices';
import { DeviceView, attentionFirst, deviceAge, deviceFaulty, deviceSilent, loopAge, loopFaults, refreshFleet, shownState } from '../lib/fleet';
import { Alarm, alarmedDevices } from '../lib/alarms';
import { Alert, Badge, Button, Card, StateBadge, ago, notify } from '../components/ui';
import { href, useAlarms, useFleet, useNow, useStored } from '../hooks';
import { saveDiscovered } from './Manager';

const FRESH_MS = 60_000; // how long a newly appeared device is highlighted
const GHOST_MS = 10 * 60_000; // how long a vanished device stays visible
/** more devices than fit on two screens of cards are easier to scan as a table */
const TABLE_FROM = 24;
type View = 'auto' | 'cards' | 'table';

type Filter = 'all' | DeviceState | 'errors';

interface Ghost {
  device: DeviceView;
  at: number;
}

export function Overview() {
  const now = useNow(1000);
  const fleet = useFleet();
  const prev = useRef<DeviceView[] | null>(null);
  const [fresh, setFresh] = useState<Record<string, number>>({});
  const [ghosts, setGhosts] = useState<Record<string, Ghost>>({});
  const [filter, setFilter] = useState<Filter>('all');
  const [saving, setSaving] = useState(false);
  const [view, setView] = useStored<View>('ostrel.overview.view', 'auto');
  const { alarms } = useAlarms();

  // highlight what appeared and keep what vanished for a while, from this page's point of view
  useEffect(() => {
    if (fleet.updatedAt === null) return;
    const before = prev.current;
    const list = fleet.devices;
    prev.current = list;
    if (!before) return;
    const t = Date.now();
    const appeared = list.filter((d) => !before.some((x) => x.id === d.id)).map((d) => d.id);
    const gone = before.filter((x) => !list.some((d) => d.id === x.id));
    if (appeared.length) {
      setFresh((f) => ({ ...f, ...Object.fromEntries(appeared.map((id) => [id, t])) }));
      setGhosts((g) => {
        const n = { ...g };
        appeared.forEach((id) => delete n[id]);
        return n;
      });
    }
    if (gone.length) setGhosts((g) => ({ ...g, ...Object.fromEntries(gone.map((x) => [x.id, { device: x, at: t }])) }));
  }, [fleet.updatedAt]);

  const alarmed = alarmedDevices(alarms);
  const devices = attentionFirst(fleet.devices, alarmed);
  const visibleGhosts = Object.values(ghosts).filter((g) => now - g.at < GHOST_MS);
  // the chips count what the cards show: while the box does not answer, every state is unknown
  const state = (d: DeviceView) => shownState(d, fleet.boxDown);
  const needs = (d: DeviceView) => alarmed.has(d.id) || deviceFaulty(d);
  const counts = {
    CONNECTED: devices.filter((d) => state(d) === 'CONNECTED').length,
    NEW: devices.filter((d) => state(d) === 'NEW').length,
    DISCONNECTED: devices.filter((d) => state(d) === 'DISCONNECTED').length,
    UNKNOWN: devices.filter((d) => state(d) === 'UNKNOWN').length,
    errors: devices.filter(needs).length,
  };
  const shown = devices.filter((d) => (filter === 'all' ? true : filter === 'errors' ? needs(d) : state(d) === filter));
  const asTable = view === 'table' || (view === 'auto' && devices.length > TABLE_FROM);
  const alarmsOf = (id: string) => alarms.filter((a) => a.device === id && (a.active || a.acknowledged === ''));

  const save = async () => {
    setSaving(true);
    try {
      await saveDiscovered();
      notify('The discovered devices are saved; they stay known after a restart.');
      refreshFleet();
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
          {fleet.updatedAt === null && !fleet.error ? 'loading…' : `updated ${ago(fleet.updatedAt, now)}`}
        </span>
      </div>

      {/* the box not answering at all is the banner's to say, once, above every page */}
      {fleet.error != null && !fleet.boxDown && <Alert>{describeError(fleet.error, { 500: 'The box could not list its devices.' })}</Alert>}
      {fleet.settling && !fleet.boxDown && (
        <Alert level="info">The box has restarted: its devices announce themselves again within a few seconds.</Alert>
      )}

      {counts.NEW > 0 && !fleet.boxDown && (
        <Alert level="info">
          <div class="row-between">
            <span>
              <b>{counts.NEW === 1 ? '1 newly discovered device' : `${counts.NEW} newly discovered devices`}.</b>{' '}
              <span class="hide-phone">New devices are forgotten when they fall silent. Save them to keep them known after a restart.</span>
              <span class="show-phone">Forgotten when silent until saved.</span>
            </span>
            <Button variant="primary" busy={saving} onClick={save}>
              Save discovered devices
            </Button>
          </div>
        </Alert>
      )}

      <div class="table-tools">
        <div class="chips" role="toolbar" aria-label="Filter devices">
          {chip('all', 'All', devices.length)}
          {counts.UNKNOWN > 0 && chip('UNKNOWN', 'Unknown', counts.UNKNOWN)}
          {chip('CONNECTED', 'Connected', counts.CONNECTED)}
          {chip('NEW', 'New', counts.NEW)}
          {chip('DISCONNECTED', 'Disconnected', counts.DISCONNECTED)}
          {chip('errors', 'With errors', counts.errors)}
        </div>
        <div class="chips" role="group" aria-label="View">
          <button class={`chip ${!asTable ? 'active' : ''}`} aria-pressed={!asTable} onClick={() => setView('cards')} data-testid="view-cards">
            Cards
          </button>
          <button class={`chip ${asTable ? 'active' : ''}`} aria-pressed={asTable} onClick={() => setView('table')} data-testid="view-table">
            Table
          </button>
        </div>
      </div>

      {fleet.updatedAt !== null && devices.length === 0 && visibleGhosts.length === 0 && (
        <Card>
          <p class="empty">
            No device has announced itself yet. Devices appear here as soon as they send their alive message on the field bus.
          </p>
        </Card>
      )}
      {devices.length > 0 && shown.length === 0 && <p class="muted">No device matches this filter.</p>}

      {asTable && shown.length > 0 && <DeviceTable devices={shown} boxDown={fleet.boxDown} alarmsOf={alarmsOf} now={now} />}
      <div class="device-grid" data-testid="device-grid" data-skip-target={asTable ? undefined : ''} aria-label="Devices">
        {!asTable &&
          shown.map((d) => (
            <DeviceCard key={d.id} d={d} fresh={now - (fresh[d.id] ?? 0) < FRESH_MS} unknown={fleet.boxDown} alarms={alarmsOf(d.id)} now={now} />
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

/** What the error list says: a new error, errors acknowledged, or none stored. */
export function ErrorSummary({ d }: { d: Pick<DeviceView, 'errState' | 'errCount'> }) {
  const stored = d.errCount !== null ? ` (${d.errCount} stored)` : '';
  if (d.errState) return <Badge level="err" title="A new error was stored since the error state was last reset">New error{stored}</Badge>;
  if (d.errCount) return <Badge level="plain" title="The error state was reset; the entries stay in the error list">{`Acknowledged, ${d.errCount} stored`}</Badge>;
  return <Badge level="plain">{d.errCount === 0 ? 'None stored' : 'No new error'}</Badge>;
}

/** How current a device's values are, in the words every view uses. */
function ageNote(d: DeviceView, unknown: boolean, now: number): string | null {
  const age = deviceAge(d, now);
  const since = age !== null ? ago(now - age, now) : null;
  const last = since ? ` Last values received ${since}.` : '';
  if (unknown) return `The box does not answer: state unknown.${last}`;
  // the last known values carry their own ages
  if (d.fromMemory && d.loops.length > 0) return null;
  if (d.fromMemory || d.state === 'DISCONNECTED') return last.trim() || null;
  if (deviceSilent(d, now)) return `No new values: the device may have gone silent.${last}`;
  return null;
}

function DeviceTable(props: { devices: DeviceView[]; boxDown: boolean; alarmsOf: (id: string) => Alarm[]; now: number }) {
  const { now } = props;
  return (
    <div class="table-wrap">
      <table class="table device-table" data-testid="device-table" data-skip-target="" tabIndex={-1}>
        <thead>
          <tr>
            <th>Device</th>
            <th>State</th>
            <th>Identity</th>
            <th class="num">Loops</th>
            <th>Error list</th>
            <th>Alarms and faults</th>
            <th>Values</th>
          </tr>
        </thead>
        <tbody>
          {props.devices.map((d) => {
            const faults = d.loops.map((l) => ({ id: l.id, f: loopFaults(l.q) })).filter((x) => x.f.length > 0);
            const alarms = props.alarmsOf(d.id);
            const age = deviceAge(d, now);
            const note = ageNote(d, props.boxDown, now);
            return (
              <tr key={d.id} class={faults.length || alarms.length || d.errState ? 'row-fault' : ''} data-testid={`device-row-${d.id}`}>
                <td data-label="Device">
                  <a href={href(['device', d.id])}>Device {d.id}</a>
                </td>
                <td data-label="State">
                  <StateBadge state={shownState(d, props.boxDown)} />
                </td>
                <td data-label="Identity" class="small">
                  Vendor {d.vendorId} · Type {d.deviceType} · SW {d.softwareVersion || '—'}
                </td>
                <td class="num" data-label="Loops">
                  {d.numLoops}
                </td>
                <td data-label="Error list">
                  <ErrorSummary d={d} />
                </td>
                <td data-label="Alarms" class="small">
                  {[...alarms.map((a) => a.text), ...faults.map((x) => `Loop ${x.id}: ${x.f.join(', ')}`)].join(' · ') || <span class="muted">none</span>}
                </td>
                <td data-label="Values" class={`small ${note ? 'stale' : 'muted'}`}>
                  {note ?? (age !== null ? ago(now - age, now) : '—')}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

function DeviceCard({ d, fresh, unknown, alarms, now }: { d: DeviceView; fresh: boolean; unknown: boolean; alarms: Alarm[]; now: number }) {
  const faults = d.loops.map((l) => ({ id: l.id, f: loopFaults(l.q) })).filter((x) => x.f.length > 0);
  const state: DeviceState = shownState(d, unknown);
  const note = ageNote(d, unknown, now);
  return (
    <a
      class={`device-card state-border-${state} ${fresh ? 'fresh' : ''} ${faults.length || d.errState || alarms.length ? 'faulty' : ''}`}
      href={href(['device', d.id])}
      data-testid={`device-${d.id}`}
    >
      <div class="device-card-head">
        <span class="device-title">Device {d.id}</span>
        <StateBadge state={state} title={unknown ? 'The box does not answer: the state of this device is unknown.' : undefined} />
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
            <span class="stat-label">Board temperature</span>
            <span class="stat-value">{d.temperature} °C</span>
          </div>
        )}
        <div>
          <span class="stat-label">Error list</span>
          <span class="stat-value">
            <ErrorSummary d={d} />
          </span>
        </div>
      </div>
      {alarms.length > 0 && (
        <ul class="card-faults" data-testid="card-alarms">
          {alarms.map((a) => (
            <li key={a.id}>
              <Badge level={a.active ? 'err' : 'ok'} title={a.active ? 'Active alarm' : 'Cleared, not acknowledged yet'}>
                {a.active ? a.text : `cleared: ${a.text}`}
              </Badge>
            </li>
          ))}
        </ul>
      )}
      {faults.length > 0 && (
        <ul class="card-faults" data-testid="loop-faults">
          {faults.map((x) => (
            <li key={x.id}>
              <Badge level="err">
                Loop {x.id}: {x.f.join(', ')}
              </Badge>
            </li>
          ))}
        </ul>
      )}
      {note && (
        <p class="small stale" data-testid="age-note">
          {note}
        </p>
      )}
      {d.fromMemory && d.loops.length > 0 && (
        <p class="small stale" data-testid="last-known">
          Last known values: {d.loops.map((l) => loopLine(l, now)).join(' · ')}
        </p>
      )}
      {fresh && <span class="fresh-tag">new on the bus</span>}
    </a>
  );
}

function loopLine(l: DeviceView['loops'][number], now: number): string {
  const q = l.q;
  if (q.timestamp === null) return `loop ${l.id} no values`;
  const t = q.RTemp_Err ? 'sensor fault' : q.RTemp_Exist ? `${q.RTemp.toFixed(1)} °C` : 'no sensor';
  const age = loopAge(l, now);
  return `loop ${l.id} ${t}${age !== null ? ` (${ago(now - age, now)})` : ''}`;
}
