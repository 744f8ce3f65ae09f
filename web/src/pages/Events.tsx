import { useRef, useState } from 'preact/hooks';
import { AppEvent } from '../lib/events';
import { ApiError, Fields, apiUrl, describeError, get } from '../lib/api';
import { BoxEvent, EventFilter, EventPage, eventKind, matchesFilter, mergeEvents, parseEvents } from '../lib/eventlog';
import { alarmStatus, unacknowledged } from '../lib/alarms';
import { AckButton } from '../components/AlarmBar';
import { Alert, Card, ago, boxTime, dateTime } from '../components/ui';
import { useAlarms, useEvents, useNow, usePoll, useSession } from '../hooks';

const LEVEL: Record<AppEvent['kind'], string> = {
  found: 'info',
  lost: 'err',
  back: 'ok',
  error: 'err',
  ok: 'ok',
  settings: 'plain',
  restart: 'warn',
  box: 'plain',
};

const KIND_TEXT: Record<AppEvent['kind'], string> = {
  found: 'found',
  lost: 'lost',
  back: 'back',
  error: 'error',
  ok: 'cleared',
  settings: 'change',
  restart: 'restart',
  box: 'box',
};

/** the first read: enough for a shift's look back without a long answer on a slow link */
const FIRST_READ = 200;
/** the box answers at most this many per request */
const MAX_READ = 1000;
const LOG_POLL_MS = 5000;

/** The box's log: the newest events once, then every few seconds only those after the newest held. */
function useBoxLog(depth: number) {
  const held = useRef<EventPage>({ events: [], lastSeq: 0 });
  const log = usePoll(
    async (signal) => {
      const h = held.current;
      const query: Fields = h.lastSeq > 0 ? { after: h.lastSeq, limit: MAX_READ } : { limit: depth };
      const fresh = parseEvents(await get('events', { signal, query }));
      held.current = { events: mergeEvents(h.events, fresh.events, Math.max(depth, MAX_READ)), lastSeq: Math.max(h.lastSeq, fresh.lastSeq) };
      return held.current;
    },
    LOG_POLL_MS,
    [depth],
  );
  const unsupported = log.error instanceof ApiError && log.error.kind === 'http' && log.error.status === 404;
  return { ...log, unsupported, reset: () => (held.current = { events: [], lastSeq: 0 }) };
}

export function EventsPage() {
  const [depth, setDepth] = useState(FIRST_READ);
  const log = useBoxLog(depth);
  const [filter, setFilter] = useState<EventFilter>('all');
  const [text, setText] = useState('');
  const now = useNow(5000);

  if (log.unsupported) return <PageEvents />;
  const events = log.data?.events ?? [];
  const shown = events.filter((e) => matchesFilter(e, filter, text));
  const chip = (f: EventFilter, label: string) => (
    <button class={`chip ${filter === f ? 'active' : ''}`} aria-pressed={filter === f} onClick={() => setFilter(f)}>
      {label}
    </button>
  );

  return (
    <>
      <div class="page-head">
        <h1>Events</h1>
        <span class="muted small">
          kept by the box, newest first · updated {ago(log.updatedAt, now)} ·{' '}
          <a href={apiUrl('events', { format: 'csv', limit: MAX_READ })} download="events.csv">
            download as CSV
          </a>
        </span>
      </div>
      <AlarmList />
      {log.error != null && <Alert>{describeError(log.error, { 500: 'The box could not read its event log.' })}</Alert>}
      <div class="table-tools">
        <div class="chips" role="toolbar" aria-label="Filter events">
          {chip('all', 'All')}
          {chip('problems', 'Devices and faults')}
          {chip('changes', 'Changes and restarts')}
        </div>
        <input
          type="search"
          class="table-search"
          placeholder="Device number or text…"
          aria-label="Filter events by device number or text"
          value={text}
          onInput={(e) => setText((e.target as HTMLInputElement).value)}
        />
      </div>
      <Card>
        {log.data && events.length === 0 && <p class="empty">The box has logged no event yet.</p>}
        {!log.data && log.error == null && <p class="muted">Loading the box's event log…</p>}
        {events.length > 0 && shown.length === 0 && <p class="muted">No event matches this filter.</p>}
        {shown.length > 0 && (
          <ol class="events" data-testid="events" data-source="box">
            {shown.map((e) => (
              <EventLine key={e.seq} e={e} />
            ))}
          </ol>
        )}
        {events.length >= depth && depth < MAX_READ && (
          <button
            class="link-btn small"
            onClick={() => {
              log.reset();
              setDepth(MAX_READ);
            }}
          >
            Show up to {MAX_READ} events
          </button>
        )}
      </Card>
    </>
  );
}

function EventLine({ e }: { e: BoxEvent }) {
  const [label, level] = eventKind(e.kind);
  return (
    <li class={`event event-${level}`} data-kind={e.kind} data-seq={e.seq}>
      <time class="mono small">{boxTime(e.time)}</time>
      <span class={`badge badge-${level}`}>{label}</span>
      <span class="event-text">
        {e.text}
        {e.user && <span class="muted small"> — by {e.user}</span>}
      </span>
    </li>
  );
}

/** Every alarm the box holds, also those acknowledged and still active, with who acknowledged them. */
function AlarmList() {
  const { alarms, supported, error } = useAlarms();
  const session = useSession();
  if (!supported) return null;
  const readOnly = session?.access === 'read';
  return (
    <Card
      title={
        <>
          Alarms <span class="count">{alarms.length}</span>
        </>
      }
      actions={alarms.some(unacknowledged) && alarms.length > 1 ? <AckButton id="all" label="Acknowledge all" readOnly={readOnly} /> : undefined}
    >
      {error != null && <Alert>{describeError(error)}</Alert>}
      {alarms.length === 0 ? (
        <p class="empty">No alarm: nothing needs an operator.</p>
      ) : (
        <ul class="alarm-list" data-testid="alarm-list">
          {alarms.map((a) => (
            <li key={a.id} class="alarm-line" data-testid={`alarm-row-${a.id}`}>
              <span class={`badge badge-${a.active ? 'err' : 'ok'}`}>{a.active ? 'active' : 'cleared'}</span>
              <span class="alarm-text">{a.text}</span>
              <span class="small muted alarm-time">{alarmStatus({ ...a, raised: boxTime(a.raised), cleared: boxTime(a.cleared), acknowledged: boxTime(a.acknowledged) })}</span>
              {unacknowledged(a) ? <AckButton id={a.id} readOnly={readOnly} /> : <span />}
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}

/** A box without an event log: what this page saw since it was opened. */
function PageEvents() {
  const events = useEvents();
  return (
    <>
      <div class="page-head">
        <h1>Events</h1>
        <span class="muted small">this box keeps no event log: what this page saw since it was opened, newest first</span>
      </div>
      <Card>
        {events.length === 0 ? (
          <p class="empty">Nothing has happened yet.</p>
        ) : (
          <ol class="events" data-testid="events" data-source="page">
            {events.map((e) => (
              <li key={e.seq} class={`event event-${LEVEL[e.kind]}`} data-kind={e.kind}>
                <time class="mono small" dateTime={new Date(e.at).toISOString()}>
                  {dateTime(new Date(e.at))}
                </time>
                <span class={`badge badge-${LEVEL[e.kind]}`}>{KIND_TEXT[e.kind]}</span>
                <span class="event-text">{e.text}</span>
              </li>
            ))}
          </ol>
        )}
      </Card>
    </>
  );
}
