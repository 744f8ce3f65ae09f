import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import './style.css';
import { Button, ConfirmHost, ToastHost, notify } from './components/ui';
import { AlarmBar } from './components/AlarmBar';
import { useConnection, useNow, useRoute, useSession, useWatch, href } from './hooks';
import { dismissWatch, watchEnded } from './lib/watch';
import { Overview } from './pages/Overview';
import { DevicePage } from './pages/Device';
import { ManagerPage } from './pages/Manager';
import { SettingsPage } from './pages/Settings';
import { FilesPage } from './pages/Files';
import { AllLoopsPage } from './pages/AllLoops';
import { EventsPage } from './pages/Events';
import { startFleet } from './lib/fleet';
import { AppEvent, onEvents, toastsFor } from './lib/events';
import { getAlarms, startAlarms } from './lib/alarms';
import { logout, startSession } from './lib/session';
import { describeError } from './lib/api';

const NAV: { path: string; label: string; short: string }[] = [
  { path: '', label: 'Devices', short: 'Devices' },
  { path: 'loops', label: 'All loops', short: 'Loops' },
  { path: 'events', label: 'Events', short: 'Events' },
  { path: 'manager', label: 'Device manager', short: 'Manager' },
  { path: 'settings', label: 'Box settings', short: 'Settings' },
  { path: 'files', label: 'Files', short: 'Files' },
];

function ConnectionBanner() {
  const c = useConnection();
  const w = useWatch();
  const now = useNow(1000);
  const [wasOffline, setWasOffline] = useState(false);

  useEffect(() => {
    if (!c.online) setWasOffline(true);
    else if (wasOffline && !w) {
      setWasOffline(false);
      notify('The box answers again.', 'ok');
    }
  }, [c.online]);

  useEffect(() => {
    if (w?.phase === 'back') {
      const t = setTimeout(dismissWatch, w.note ? 15000 : 8000);
      return () => clearTimeout(t);
    }
  }, [w?.phase]);

  if (w) {
    const secs = Math.round(((w.endedAt ?? now) - w.startedAt) / 1000);
    return (
      <div class={`banner banner-${w.phase === 'back' ? 'ok' : w.phase === 'gone' ? 'err' : 'warn'}`} role="status" data-testid="restart-banner" data-phase={w.phase}>
        <div>
          <strong>{w.reason}</strong>{' '}
          {w.phase === 'waiting' && <>Waiting for the box to restart… ({secs} s)</>}
          {w.phase === 'down' && <>The box is restarting and does not answer yet… ({secs} s)</>}
          {w.phase === 'back' && <>The box is back (after {secs} s).</>}
          {w.phase === 'gone' && <>The box did not come back within {secs} s.</>}
          {w.phase === 'stayed' && <>The box did not restart.</>}
          {w.note && <div class="banner-note">{w.note}</div>}
          {w.newAddress && (
            <div class="banner-note">
              New address: <a href={w.newAddress}>{w.newAddress}</a>
              {w.newAddressUp && ' — it answers there, open it.'}
            </div>
          )}
        </div>
        {watchEnded(w) && (
          <button class="icon-btn" aria-label="Dismiss" onClick={dismissWatch}>
            ×
          </button>
        )}
      </div>
    );
  }
  if (!c.online) {
    return (
      <div class="banner banner-err" role="alert" data-testid="offline-banner">
        <div>
          <strong>No connection to the box.</strong>{' '}
          <span class="hide-phone">It may be restarting or the network is down. </span>The page keeps trying and shows the last values it
          received; the state of every device is unknown until the box answers.
        </div>
      </div>
    );
  }
  return null;
}

/** The signed-in user and a way out, where the box asks for a login. */
function SessionBox() {
  const session = useSession();
  const [busy, setBusy] = useState(false);
  if (!session?.login) return null;
  const out = async () => {
    setBusy(true);
    try {
      await logout();
      location.hash = '#/logged-out';
    } catch (e) {
      notify(describeError(e), 'err');
    } finally {
      setBusy(false);
    }
  };
  return (
    <span class="session" data-testid="session">
      <span class="session-user" title={session.access === 'read' ? 'This login may only read' : 'This login may change the box'}>
        {session.user}
        {session.access === 'read' && <span class="small muted"> (read only)</span>}
      </span>
      <Button variant="ghost" class="btn-small" busy={busy} onClick={out} data-testid="logout">
        Log out
      </Button>
    </span>
  );
}

/** Moves the keyboard focus past the navigation: to the page's main list where it marks one, else to the page. */
function skipToContent(e: Event) {
  e.preventDefault();
  const target = document.querySelector<HTMLElement>('[data-skip-target]') ?? document.getElementById('main');
  if (!target) return;
  if (!target.hasAttribute('tabindex')) target.setAttribute('tabindex', '-1');
  target.focus();
}

function App() {
  const route = useRoute();
  const c = useConnection();
  const top = route.path[0] ?? '';
  useEffect(() => {
    const label = NAV.find((n) => n.path === (top === 'device' ? '' : top))?.label ?? 'Devices';
    document.title = `${top === 'device' ? `Device ${route.path[1]}` : label} · ostrel box`;
  }, [top, route.path[1]]);

  let page;
  switch (top) {
    case '':
      page = <Overview />;
      break;
    case 'device':
      page = <DevicePage key={route.path[1]} id={route.path[1] ?? ''} tab={route.query.tab ?? 'loops'} />;
      break;
    case 'loops':
      page = <AllLoopsPage />;
      break;
    case 'events':
      page = <EventsPage />;
      break;
    case 'manager':
      page = <ManagerPage />;
      break;
    case 'settings':
      page = <SettingsPage />;
      break;
    case 'files':
      page = <FilesPage area={route.path.slice(1).join('/')} dir={route.query.dir ?? ''} />;
      break;
    case 'logged-out':
      page = (
        <div class="card" data-testid="logged-out">
          <h2>Logged out</h2>
          <p>The box has forgotten this login, and this browser no longer sends it.</p>
          <p>
            <a href="./" onClick={() => setTimeout(() => location.reload())}>
              Log in again
            </a>
          </p>
        </div>
      );
      break;
    default:
      page = (
        <div class="card">
          <h2>Page not found</h2>
          <p>
            <a href="#/">Back to the devices</a>
          </p>
        </div>
      );
  }

  return (
    <>
      <a class="skip-link" href="#main" onClick={skipToContent}>
        {top === '' ? 'Skip to the devices' : 'Skip to the content'}
      </a>
      <header class="topbar">
        <a class="brand" href="#/">
          <svg viewBox="0 0 16 16" width="22" height="22" aria-hidden="true">
            <rect width="16" height="16" rx="3" fill="currentColor" />
            <path d="M3 11h2V5h2v6h2V7h2v4h2" stroke="#fff" fill="none" stroke-width="1.4" />
          </svg>
          <span>ostrel box</span>
        </a>
        <nav class="nav" aria-label="Main">
          {NAV.map((n) => (
            <a key={n.path} href={href(n.path ? [n.path] : [])} class={(top === 'device' ? '' : top) === n.path ? 'active' : ''} aria-current={(top === 'device' ? '' : top) === n.path ? 'page' : undefined}>
              <span class="long">{n.label}</span>
              <span class="short">{n.short}</span>
            </a>
          ))}
        </nav>
        <span class={`conn ${c.online ? 'conn-ok' : 'conn-err'}`} title={c.online ? 'The box answers' : c.lastError} data-testid="conn">
          <span class="dot" aria-hidden="true" />
          {c.online ? 'online' : 'offline'}
        </span>
        <SessionBox />
      </header>
      <ConnectionBanner />
      {top !== 'logged-out' && <AlarmBar />}
      <main class="main" id="main">
        {page}
      </main>
      <ConfirmHost />
      <ToastHost />
    </>
  );
}

// Devices found, lost and back also show as a toast, whatever page is open: one
// toast per kind for all the events of one poll, which are logged together.
let batch: AppEvent[] = [];
let seen = 0;
onEvents((events) => {
  const fresh = events.filter((e) => e.seq > seen);
  if (fresh.length === 0) return;
  seen = fresh[0].seq;
  if (batch.length === 0) {
    queueMicrotask(() => {
      const a = getAlarms();
      for (const t of toastsFor(batch, a.supported === true)) notify(t.text, t.level);
      batch = [];
    });
  }
  batch.push(...fresh);
});
startFleet();
startAlarms();
void startSession();
render(<App />, document.getElementById('app')!);
