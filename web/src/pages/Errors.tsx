import { logEvent } from '../lib/events';
import { refreshFleet } from '../lib/fleet';
import { useState } from 'preact/hooks';
import { describeError, get } from '../lib/api';
import { SortState, sortRows, toggleSort } from '../lib/sort';
import { Alert, Badge, Button, Card, SortHeader, ago, confirmAction, notify } from '../components/ui';
import { useNow, usePoll } from '../hooks';

/** text: the meaning of the code, where the box knows it */
type Row = { date: string; 'text-id': string; addr: string; text: string };
type Key = keyof Row;

function parseErrorList(j: unknown): Row[] {
  if (!Array.isArray(j)) return [];
  return j
    .filter((x): x is Record<string, unknown> => !!x && typeof x === 'object')
    .map((x) => ({ date: String(x.date ?? ''), 'text-id': String(x['text-id'] ?? ''), addr: String(x.addr ?? ''), text: typeof x.text === 'string' ? x.text : '' }));
}

/** An error code in words: its meaning where the box knows it, else plainly a code. */
export function errorCodeText(r: Pick<Row, 'text-id' | 'text'>): string {
  return r.text ? `${r.text} (code ${r['text-id']})` : `code ${r['text-id']}`;
}

function toCsv(rows: Row[]): string {
  return ['date,text-id,addr', ...rows.map((r) => `${r.date},${r['text-id']},${r.addr}`)].join('\r\n') + '\r\n';
}

export function ErrorsTab({ id, errState, onChanged }: { id: string; errState: boolean; onChanged: () => void }) {
  const now = useNow(5000);
  const [sort, setSort] = useState<SortState<Key>>({ key: 'date', dir: 'desc' });
  const [busy, setBusy] = useState<'' | 'reset' | 'clear'>('');
  const list = usePoll(async (signal) => parseErrorList(await get(`devicemanager/devices/${id}/errlist`, { signal })), 15000, [id]);
  const rows = list.data ? sortRows(list.data, sort, ['date', 'addr', 'text-id']) : [];

  const reset = async () => {
    const ok = await confirmAction({
      title: 'Reset the error state?',
      body: <p>The device's error indication is switched off and the error mark is cleared. The stored entries stay in the list.</p>,
      confirm: 'Reset error state',
    });
    if (!ok) return;
    setBusy('reset');
    try {
      await get(`devicemanager/devices/${id}/ops/errlist_reset`);
      notify('Error state reset.');
      logEvent('settings', `Device ${id}: error state reset.`);
      refreshFleet();
      onChanged();
      list.refresh();
    } catch (e) {
      notify(describeError(e), 'err');
    } finally {
      setBusy('');
    }
  };

  const clear = async () => {
    const ok = await confirmAction({
      title: `Delete all ${rows.length} stored errors?`,
      body: (
        <p>
          The error list of device {id} is deleted on the box and the device's error indication is switched off. This cannot be undone.
          Errors the device still holds in its own memory may be read again later.
        </p>
      ),
      confirm: 'Delete error list',
      danger: true,
    });
    if (!ok) return;
    setBusy('clear');
    try {
      await get(`devicemanager/devices/${id}/ops/errlist_clear`);
      notify('Error list cleared.');
      logEvent('settings', `Device ${id}: error list cleared.`);
      refreshFleet();
      onChanged();
      list.refresh();
    } catch (e) {
      notify(describeError(e, { 400: 'The box could not clear the error list.' }), 'err');
    } finally {
      setBusy('');
    }
  };

  const download = () => {
    const url = URL.createObjectURL(new Blob([toCsv(rows)], { type: 'text/csv' }));
    const a = document.createElement('a');
    a.href = url;
    a.download = `device-${id}-errors.csv`;
    a.click();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  };

  const onSort = (k: Key) => setSort((s) => toggleSort(s, k, k === 'date' ? 'desc' : 'asc'));

  return (
    <Card
      title={
        <>
          Stored errors {list.data && <span class="count">{list.data.length}</span>}{' '}
          {errState ? (
            <Badge level="err">new error</Badge>
          ) : (
            !!list.data?.length && (
              <Badge level="plain" title="The error state was reset; the entries stay in the list">
                acknowledged
              </Badge>
            )
          )}
        </>
      }
      actions={
        <>
          <Button onClick={reset} busy={busy === 'reset'} disabled={!!busy} data-testid="errlist-reset">
            Reset error state
          </Button>
          <Button variant="danger" onClick={clear} busy={busy === 'clear'} disabled={!!busy || rows.length === 0} data-testid="errlist-clear">
            Clear list…
          </Button>
        </>
      }
    >
      {list.error != null && <Alert>{describeError(list.error)}</Alert>}
      <p class="small muted">
        The list shows the errors as the device stores them: the code (text id) identifies the error, with its meaning where the box
        knows it (otherwise it is in the device's documentation); the address tells where in the device it arose. Errors are read from the device whenever it signals one. Times
        are the device's (5-second resolution); the device stores no year, so the box gives each entry the year that puts it nearest to
        its own date. Updated {ago(list.updatedAt, now)}.
      </p>
      {list.data && rows.length === 0 && <p class="empty">No errors stored for this device.</p>}
      {rows.length > 0 && (
        <>
          <div class="table-wrap">
            <table class="table" data-testid="errlist">
              <thead>
                <tr>
                  <SortHeader label="Date and time" k="date" sort={sort} onSort={onSort} />
                  <SortHeader label="Error (text id)" k="text-id" sort={sort} onSort={onSort} />
                  <SortHeader label="Error address" k="addr" sort={sort} onSort={onSort} class="num" />
                </tr>
              </thead>
              <tbody>
                {rows.map((r) => (
                  <tr key={`${r.date}/${r.addr}/${r['text-id']}`}>
                    <td class="mono">{r.date}</td>
                    <td class="mono" title={r.text ? undefined : "The box does not know this code's meaning: see the device's documentation"}>
                      {errorCodeText(r)}
                    </td>
                    <td class="num mono">{r.addr}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          <button class="link-btn small" onClick={download}>
            Download as CSV
          </button>
        </>
      )}
    </Card>
  );
}
