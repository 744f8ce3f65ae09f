import { ApiError, describeError, get } from '../lib/api';
import { Alert, Badge, Card, KeyValues, StateBadge, ago } from '../components/ui';
import { deviceAge, deviceSilent, shownState } from '../lib/fleet';
import { href, useFleet, useNow, usePoll } from '../hooks';
import { ErrorSummary } from './Overview';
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
  const fleet = useFleet();
  const summary = fleet.devices.find((d) => d.id === id);
  const gone = props.error instanceof ApiError && props.error.kind === 'http' && props.error.status === 404;
  // the last poll's state is the truth only while the box answers
  const state = summary ? shownState(summary, fleet.boxDown) : null;
  const age = summary ? deviceAge(summary, now) : null;
  const lastValues = age !== null ? `, ${ago(now - age, now)}` : '';

  if (!/^[0-9]+$/.test(id) || (gone && !props.data)) {
    return (
      <Card title="Device not found">
        <p data-testid="not-found">
          {/^[0-9]+$/.test(id) ? `The box knows no device with the address ${id}` : `"${id}" is not a device address`} (a new device that
          falls silent before it is saved is forgotten).
        </p>
        <p>
          <a href="#/">Back to the devices</a>
        </p>
      </Card>
    );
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
            {p?.name ?? `Device ${id}`} {state && <StateBadge state={state} title={fleet.boxDown ? 'The box does not answer: the state of this device is unknown.' : undefined} />}{' '}
            {summary ? (
              <ErrorSummary d={summary} />
            ) : (
              p?.['err-state'] === '1' && (
                <Badge level="err" title="A new error was stored since the error state was last reset">
                  New error
                </Badge>
              )
            )}
          </h1>
        </div>
        <span class="muted small">{fleet.boxDown ? `last answer ${ago(fleet.updatedAt, now)}` : `updated ${ago(props.updatedAt, now)}`}</span>
      </div>

      {props.error != null && !fleet.boxDown && <Alert>{describeError(props.error, NOT_FOUND)}</Alert>}
      {fleet.boxDown ? (
        <Alert level="warn">
          <span data-testid="device-unknown">
            The box does not answer: the state of this device is unknown. The values shown are the last ones received{lastValues}.
          </span>
        </Alert>
      ) : summary?.state === 'DISCONNECTED' ? (
        <Alert level="warn">The device does not send alive messages at the moment. The values shown are the last ones received{lastValues}.</Alert>
      ) : (
        summary &&
        deviceSilent(summary, now) && (
          <Alert level="warn">The box has received no new values from this device{lastValues}: it may have gone silent.</Alert>
        )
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
            <b>Loops</b> {summary?.fromMemory ? `${summary.numLoops} (last known)` : p['num-control-loops']}
          </span>
          {summary?.temperature != null && (
            <span>
              <b>Board temperature</b> {summary.temperature} °C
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

      {!gone && tab === 'loops' && <LoopsTab id={id} device={summary} loading={fleet.updatedAt === null} boxDown={fleet.boxDown} />}
      {!gone && tab === 'errors' && <ErrorsTab id={id} errState={p?.['err-state'] === '1'} onChanged={props.refresh} />}
      {!gone && tab === 'console' && <ConsoleTab id={id} loops={summary?.loops.map((l) => Number(l.id)) ?? null} />}
      {tab === 'props' && (
        <Card title="Properties">
          {p ? (
            <KeyValues
              rows={[
                ['Name', p.name],
                ['Bus address', p['device-id']],
                ['Connection state', state ? <StateBadge state={state} /> : '—'],
                ['Vendor id', p['vendor-id']],
                ['Device type', p['device-type']],
                ['Software version', p['software-version']],
                ['Control loops', p['num-control-loops']],
                ['Board temperature', summary?.temperature != null ? `${p.temperature} °C` : `${p.temperature} (not reported by this device type)`],
                ['Error state', summary ? <ErrorSummary d={summary} /> : p['err-state'] === '1' ? <Badge level="err">new error</Badge> : <Badge>no new error</Badge>],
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
