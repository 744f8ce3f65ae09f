import { AppEvent } from '../lib/events';
import { Card, clock } from '../components/ui';
import { useEvents } from '../hooks';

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

export function EventsPage() {
  const events = useEvents();
  return (
    <>
      <div class="page-head">
        <h1>Events</h1>
        <span class="muted small">since this page was opened, newest first</span>
      </div>
      <Card>
        {events.length === 0 ? (
          <p class="empty">Nothing has happened yet.</p>
        ) : (
          <ol class="events" data-testid="events">
            {events.map((e) => (
              <li key={e.seq} class={`event event-${LEVEL[e.kind]}`} data-kind={e.kind}>
                <time class="mono small" dateTime={new Date(e.at).toISOString()}>
                  {new Date(e.at).toLocaleDateString(undefined, { day: '2-digit', month: '2-digit' })} {clock(new Date(e.at))}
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
