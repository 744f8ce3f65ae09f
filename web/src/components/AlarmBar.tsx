import { useState } from 'preact/hooks';
import { Alarm, acknowledge, barAlarms } from '../lib/alarms';
import { describeError } from '../lib/api';
import { useAlarms, useConnection, useSession } from '../hooks';
import { Button, boxTime, notify } from './ui';

/** shown before "more": a bar of alarms must leave the page below it visible */
const FOLDED = 2;

const ACK_WORDS = {
  403: 'Your login may only read on this box: acknowledging needs a user with full rights.',
  404: 'The box no longer holds this alarm (it was acknowledged and cleared meanwhile).',
};

export async function acknowledgeWithNotice(id: string) {
  try {
    const n = await acknowledge(id);
    notify(id === 'all' ? `${n} alarm${n === 1 ? '' : 's'} acknowledged.` : 'Alarm acknowledged.');
  } catch (e) {
    notify(describeError(e, ACK_WORDS), 'err');
  }
}

export function AckButton({ id, label = 'Acknowledge', readOnly }: { id: string; label?: string; readOnly: boolean }) {
  const [busy, setBusy] = useState(false);
  return (
    <Button
      class="btn-small"
      busy={busy}
      disabled={readOnly}
      title={readOnly ? 'Your login may only read on this box' : undefined}
      onClick={async () => {
        setBusy(true);
        await acknowledgeWithNotice(id);
        setBusy(false);
      }}
      data-testid={`ack-${id}`}
    >
      {label}
    </Button>
  );
}

function AlarmLine({ a, readOnly }: { a: Alarm; readOnly: boolean }) {
  return (
    <li class={`alarm-line ${a.active ? 'alarm-active' : 'alarm-cleared'}`} data-testid={`alarm-${a.id}`} data-kind={a.kind}>
      <span class={`badge badge-${a.active ? 'err' : 'ok'}`}>{a.active ? 'active' : 'cleared'}</span>
      <span class="alarm-text">{a.text}</span>
      <span class="small muted alarm-time">
        {a.active ? `since ${boxTime(a.raised)}` : `${boxTime(a.raised)} – ${boxTime(a.cleared)}`}
      </span>
      <AckButton id={a.id} readOnly={readOnly} />
    </li>
  );
}

/**
 * The alarms no one has acknowledged yet, on every page: one line each, the
 * first few only until opened, so that the page below stays in view.
 */
export function AlarmBar() {
  const { alarms } = useAlarms();
  const session = useSession();
  const online = useConnection().online;
  const [open, setOpen] = useState(false);
  const list = barAlarms(alarms);
  if (list.length === 0) return null;
  const readOnly = session?.access === 'read';
  const active = list.filter((a) => a.active).length;
  const shown = open ? list : list.slice(0, FOLDED);
  return (
    <section class={`alarm-bar ${active ? 'alarm-bar-active' : ''} ${open ? 'open' : ''}`} aria-label="Alarms" data-testid="alarm-bar">
      <div class="alarm-bar-head">
        <strong data-testid="alarm-count">
          {list.length === 1 ? '1 alarm' : `${list.length} alarms`} to acknowledge
          {active !== list.length && ` (${active} active)`}
        </strong>
        {!online && <span class="small">as last read: the box does not answer</span>}
        <span class="alarm-bar-actions">
          {list.length > FOLDED && (
            <button class="link-btn" aria-expanded={open} onClick={() => setOpen(!open)}>
              {open ? 'Show fewer' : `Show all ${list.length}`}
            </button>
          )}
          <a class="link-btn" href="#/events">
            History
          </a>
          {list.length > 1 && <AckButton id="all" label="Acknowledge all" readOnly={readOnly} />}
        </span>
      </div>
      <ul class="alarm-lines">
        {shown.map((a) => (
          <AlarmLine key={a.id} a={a} readOnly={readOnly} />
        ))}
      </ul>
    </section>
  );
}
