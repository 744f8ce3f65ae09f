import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import './style.css';
import { ConfirmHost, ToastHost, notify } from './components/ui';
import { useConnection, useNow, useRoute, useWatch, href } from './hooks';
import { dismissWatch } from './lib/watch';
import { Overview } from './pages/Overview';
import { DevicePage } from './pages/Device';
import { ManagerPage } from './pages/Manager';
import { SettingsPage } from './pages/Settings';
import { FilesPage } from './pages/Files';
import { AllLoopsPage } from './pages/AllLoops';
import { EventsPage } from './pages/Events';
import { startFleet } from './lib/fleet';
import { onEvents } from './lib/events';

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
      <div class={`banner banner-${w.phase === 'back' ? 'ok' : w.phase === 'gone' ? 'err' : 'warn'}`} role="status" data-testid="restart-banner">
        <div>
          <strong>{w.reason}</strong>{' '}
          {w.phase === 'waiting' && <>Waiting for the box to restart… ({secs} s)</>}
          {w.phase === 'down' && <>The box is restarting and does not answer yet… ({secs} s)</>}
          {w.phase === 'back' && <>The box is back (after {secs} s).</>}
          {w.phase === 'gone' && <>The box did not come back within {secs} s.</>}
          {w.note && <div class="banner-note">{w.note}</div>}
          {w.newAddress && (
            <div class="banner-note">
              New address: <a href={w.newAddress}>{w.newAddress}</a>
              {w.newAddressUp && ' — it answers there, open it.'}
            </div>
          )}
        </div>
        {(w.phase === 'back' || w.phase === 'gone') && (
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
          <strong>No connection to the box.</strong> It may be restarting or the network is down. The page keeps trying and shows the
          last values it received.
        </div>
      </div>
    );
  }
  return null;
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
      </header>
      <ConnectionBanner />
      <main class="main">{page}</main>
      <ConfirmHost />
      <ToastHost />
    </>
  );
}

// Devices found, lost and back also show as a toast, whatever page is open.
const TOASTED = { found: 'info', lost: 'err', back: 'ok' } as const;
onEvents((events) => {
  const e = events[0];
  if (e && e.kind in TOASTED) notify(e.text, TOASTED[e.kind as keyof typeof TOASTED]);
});
startFleet();
render(<App />, document.getElementById('app')!);
