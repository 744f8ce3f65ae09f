import { logEvent } from '../lib/events';
import { useState } from 'preact/hooks';
import { describeError, get, post } from '../lib/api';
import { isPlaceholder, parseDeviceList } from '../lib/devices';
import { checkTimeout } from '../lib/validate';
import { Alert, Button, Card, FormField, KeyValues, StateBadge, notify } from '../components/ui';
import { href, useDraft, usePoll } from '../hooks';

/** Makes every discovered (NEW) device a known one and writes the device list on the box. */
export async function saveDiscovered(): Promise<void> {
  // the box offers this operation as GET only
  await get('devicemanager/ops/save_devices');
}

export function ManagerPage() {
  const props = usePoll((signal) => get('devicemanager/props', { signal }) as Promise<Record<string, string>>, 0, []);
  const devices = usePoll(async (signal) => parseDeviceList(await get('devicemanager/devices', { signal })), 5000, []);
  const current = props.data?.device_connection_timeout_in_seconds;
  const [timeout, setTimeoutValue, followBox] = useDraft(current, (c) => c, '');
  const [touched, setTouched] = useState(false);
  const [busy, setBusy] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const problem = checkTimeout(timeout);

  const apply = async (e: Event) => {
    e.preventDefault();
    setTouched(true);
    if (problem) return;
    setBusy(true);
    setError(null);
    try {
      await post('devicemanager/props', { device_connection_timeout_in_seconds: timeout.trim() });
      notify(`Alive timeout set to ${timeout.trim()} s for all devices.`);
      logEvent('settings', `Alive timeout set to ${timeout.trim()} s for all devices.`);
      setTouched(false);
      followBox();
      props.refresh();
    } catch (err) {
      setError(describeError(err, { 400: 'The box refused the timeout.' }));
    } finally {
      setBusy(false);
    }
  };

  const save = async () => {
    setSaving(true);
    try {
      await saveDiscovered();
      notify('Device list saved on the box.');
      logEvent('settings', 'Device list saved on the box.');
      devices.refresh();
    } catch (err) {
      notify(describeError(err, { 500: 'The box could not save the device list.' }), 'err');
    } finally {
      setSaving(false);
    }
  };

  const list = (devices.data ?? []).filter((d) => !isPlaceholder(d));
  const fresh = list.filter((d) => d.state === 'NEW');

  return (
    <>
      <div class="page-head">
        <h1>Device manager</h1>
      </div>
      <div class="grid-2">
        <Card title="Alive timeout">
          <p class="muted">
            Devices announce themselves regularly. A device that stays silent for longer than this is shown as disconnected; a newly
            discovered device that was never saved is forgotten.
          </p>
          {props.error != null && <Alert>{describeError(props.error)}</Alert>}
          <form onSubmit={apply} novalidate>
            <FormField
              label="Timeout in seconds"
              for="timeout"
              error={touched ? problem : null}
              hint={
                <>
                  Current value on the box: <b data-testid="current-timeout">{current ?? '…'}</b> s. At least 6 s. The box stores the value and
                  keeps it across restarts.
                </>
              }
            >
              <input
                id="timeout"
                inputMode="numeric"
                value={timeout}
                onInput={(e) => {
                  setTimeoutValue((e.target as HTMLInputElement).value);
                  setTouched(true);
                }}
                aria-invalid={touched && !!problem}
              />
            </FormField>
            {error && <Alert onClose={() => setError(null)}>{error}</Alert>}
            <Button type="submit" variant="primary" busy={busy} disabled={!!problem || timeout.trim() === current}>
              Apply to all devices
            </Button>
          </form>
        </Card>

        <Card title="Known devices">
          <p class="muted">
            Saving makes every newly discovered device a known device: it stays in the list when it falls silent and comes back after a
            restart of the box. Changing the timeout saves the list as well.
          </p>
          {devices.error != null && <Alert>{describeError(devices.error)}</Alert>}
          <KeyValues
            rows={[
              ['Devices in the list', String(list.length)],
              ['Newly discovered, not saved', String(fresh.length)],
            ]}
          />
          {fresh.length > 0 && (
            <ul class="plain-list">
              {fresh.map((d) => (
                <li key={d.id}>
                  <a href={href(['device', d.id])}>Device {d.id}</a> <StateBadge state={d.state} />
                </li>
              ))}
            </ul>
          )}
          <Button variant={fresh.length ? 'primary' : 'default'} busy={saving} onClick={save} data-testid="save-devices">
            Save discovered devices
          </Button>
        </Card>
      </div>
    </>
  );
}
