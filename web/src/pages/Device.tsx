import { ApiError, describeError, get } from '../lib/api';
import { parseDeviceList } from '../lib/devices';
import { Alert, Badge, Card, KeyValues, StateBadge, ago } from '../components/ui';
import { href, useNow, usePoll } from '../hooks';
import { LoopsTab } from './Loops';
import { ErrorsTab } from './Errors';
import { ConsoleTab } from './Console';

export type DeviceProps = Record<string, string>;

const TABS: [string, string][] = [
  ['loops', 'Control loops'],
  ['errors', 'Error list'],
  ['console', 'Message console'],
  ['props', 'Properties'],
];

const NOT_FOUND = { 404: 'This device is not in the list of the box (a new device that falls silent is forgotten).' };

export function DevicePage({ id, tab }: { id: string; tab: string }) {
  const now = useNow(1000);
  const props = usePoll((signal) => get(`devicemanager/devices/${id}/props`, { signal }) as Promise<DeviceProps>, 5000, [id]);
  const list = usePoll(async (signal) => parseDeviceList(await get('devicemanager/devices', { signal })), 5000, [id]);
  const summary = list.data?.find((d) => d.id === id);
  const gone = props.error instanceof ApiError && props.error.kind === 'http' && props.error.status === 404;

  if (!/^[0-9]+$/.test(id)) {
    return <Alert>"{id}" is not a device address.</Alert>;
  }

  const p = props.data;
  return (
    <>
      <div class="page-head">
        <div>
          <a class="back" href="#/">
            ← All devices
          </a>
          <h1>
            {p?.name ?? `Device ${id}`} {summary && <StateBadge state={summary.state} />}{' '}
            {p?.['err-state'] === '1' && (
              <Badge level="err" title="A new error was stored since the error state was last reset">
                Error
              </Badge>
            )}
          </h1>
        </div>
        <span class="muted small">updated {ago(props.updatedAt, now)}</span>
      </div>

      {props.error != null && <Alert>{describeError(props.error, NOT_FOUND)}</Alert>}
      {summary?.state === 'DISCONNECTED' && (
        <Alert level="warn">
          The device does not send alive messages at the moment. The values shown are the last ones received.
        </Alert>
      )}

      {p && (
        <div class="facts-bar" data-testid="device-facts">
          <span>
            <b>Address</b> {p['device-id']}
          </span>
          <span>
            <b>Vendor</b> {p['vendor-id']}
          </span>
          <span>
            <b>Type</b> {p['device-type']}
          </span>
          <span>
            <b>Software</b> {p['software-version']}
          </span>
          <span>
            <b>Loops</b> {p['num-control-loops']}
          </span>
          {summary?.temperature != null && (
            <span>
              <b>Temperature</b> {summary.temperature} °C
            </span>
          )}
        </div>
      )}

      <nav class="tabs" role="tablist" aria-label="Device views">
        {TABS.map(([k, label]) => (
          <a key={k} role="tab" aria-selected={tab === k} class={tab === k ? 'active' : ''} href={href(['device', id], { tab: k === 'loops' ? undefined : k })}>
            {label}
          </a>
        ))}
      </nav>

      {!gone && tab === 'loops' && <LoopsTab id={id} state={summary?.state} />}
      {!gone && tab === 'errors' && <ErrorsTab id={id} errState={p?.['err-state'] === '1'} onChanged={props.refresh} />}
      {!gone && tab === 'console' && <ConsoleTab id={id} />}
      {tab === 'props' && (
        <Card title="Properties">
          {p ? (
            <KeyValues
              rows={[
                ['Name', p.name],
                ['Bus address', p['device-id']],
                ['Connection state', summary ? <StateBadge state={summary.state} /> : '—'],
                ['Vendor id', p['vendor-id']],
                ['Device type', p['device-type']],
                ['Software version', p['software-version']],
                ['Control loops', p['num-control-loops']],
                ['Device temperature', summary?.temperature != null ? `${p.temperature} °C` : `${p.temperature} (not reported by this device type)`],
                ['Error state', p['err-state'] === '1' ? <Badge level="err">new error</Badge> : <Badge>none</Badge>],
              ]}
            />
          ) : (
            <p class="muted">Loading…</p>
          )}
        </Card>
      )}
    </>
  );
}
