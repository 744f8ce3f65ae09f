import { ComponentChildren, JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { DeviceState, STATE_HELP, STATE_TEXT } from '../lib/devices';

export function Badge(props: { level?: 'ok' | 'err' | 'warn' | 'info' | 'new' | 'off' | 'plain'; title?: string; children: ComponentChildren }) {
  return (
    <span class={`badge badge-${props.level ?? 'plain'}`} title={props.title}>
      {props.children}
    </span>
  );
}

const STATE_LEVEL: Record<DeviceState, 'ok' | 'new' | 'off' | 'warn'> = {
  CONNECTED: 'ok',
  NEW: 'new',
  DISCONNECTED: 'off',
  UNKNOWN: 'warn',
};

export function StateBadge({ state, title }: { state: DeviceState; title?: string }) {
  return (
    <span class={`state state-${STATE_LEVEL[state]}`} title={title ?? STATE_HELP[state]} data-state={state}>
      <span class="dot" aria-hidden="true" />
      {STATE_TEXT[state]}
    </span>
  );
}

export function Alert(props: { level?: 'err' | 'warn' | 'info' | 'ok'; children: ComponentChildren; onClose?: () => void }) {
  const level = props.level ?? 'err';
  return (
    <div class={`alert alert-${level}`} role={level === 'err' ? 'alert' : 'status'}>
      <div class="alert-body">{props.children}</div>
      {props.onClose && (
        <button class="icon-btn" aria-label="Dismiss" onClick={props.onClose}>
          ×
        </button>
      )}
    </div>
  );
}

export function Spinner({ label }: { label?: string }) {
  return (
    <span class="spinner-wrap">
      <span class="spinner" aria-hidden="true" />
      {label && <span>{label}</span>}
    </span>
  );
}

type BtnProps = JSX.HTMLAttributes<HTMLButtonElement> & {
  busy?: boolean;
  variant?: 'primary' | 'danger' | 'ghost' | 'default';
  type?: 'button' | 'submit';
  disabled?: boolean;
};

export function Button({ busy, variant = 'default', children, disabled, type = 'button', ...rest }: BtnProps) {
  return (
    <button {...rest} type={type} class={`btn btn-${variant} ${rest.class ?? ''}`} disabled={disabled || busy} aria-busy={busy}>
      {busy && <span class="spinner small" aria-hidden="true" />}
      {children}
    </button>
  );
}

export function Card(props: { title?: ComponentChildren; actions?: ComponentChildren; children: ComponentChildren; class?: string; id?: string }) {
  return (
    <section class={`card ${props.class ?? ''}`} id={props.id}>
      {(props.title || props.actions) && (
        <header class="card-head">
          {props.title && <h2>{props.title}</h2>}
          {props.actions && <div class="card-actions">{props.actions}</div>}
        </header>
      )}
      {props.children}
    </section>
  );
}

export function FormField(props: { label: string; error?: string | null; hint?: ComponentChildren; children: ComponentChildren; for?: string }) {
  return (
    <div class={`field ${props.error ? 'has-error' : ''}`}>
      <label for={props.for}>{props.label}</label>
      {props.children}
      {props.error ? (
        <div class="field-error" role="alert">
          {props.error}
        </div>
      ) : (
        props.hint && <div class="field-hint">{props.hint}</div>
      )}
    </div>
  );
}

const two = (n: number) => String(n).padStart(2, '0');

/** 24-hour wall-clock time, the same on every browser locale. */
export function clock(d: Date): string {
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

/**
 * The app's one date format, the box's own: "2027-01-04 06:00:00", in the
 * box's local time where the time came from the box.
 */
export function dateTime(d: Date): string {
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${clock(d)}`;
}

/** A time stamp as the box writes it, without the fraction of a second some carry. */
export function boxTime(s: string): string {
  return s.replace(/\.\d+$/, '');
}

export function ago(ts: number | null, now: number): string {
  if (ts === null) return 'never';
  const s = Math.max(0, Math.round((now - ts) / 1000));
  if (s < 5) return 'just now';
  if (s < 60) return `${s} s ago`;
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  return `${Math.floor(s / 3600)} h ago`;
}

// ---------------------------------------------------------------------------
// Confirmation dialog: `await confirmAction({...})` anywhere, one host at the root.

export interface ConfirmRequest {
  title: string;
  body: ComponentChildren;
  confirm: string;
  danger?: boolean;
}

let openConfirm: ((r: ConfirmRequest) => Promise<boolean>) | null = null;

export function confirmAction(r: ConfirmRequest): Promise<boolean> {
  return openConfirm ? openConfirm(r) : Promise.resolve(window.confirm(r.title));
}

export function ConfirmHost() {
  const [req, setReq] = useState<(ConfirmRequest & { resolve: (ok: boolean) => void }) | null>(null);
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    openConfirm = (r) => new Promise<boolean>((resolve) => setReq({ ...r, resolve }));
    return () => {
      openConfirm = null;
    };
  }, []);
  useEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (req && !d.open) d.showModal();
    if (!req && d.open) d.close();
  }, [req]);
  const finish = (ok: boolean) => {
    req?.resolve(ok);
    setReq(null);
  };
  return (
    <dialog ref={ref} class="dialog" onCancel={(e) => (e.preventDefault(), finish(false))} aria-labelledby="confirm-title">
      {req && (
        <form method="dialog" onSubmit={(e) => (e.preventDefault(), finish(true))}>
          <h2 id="confirm-title">{req.title}</h2>
          <div class="dialog-body">{req.body}</div>
          <div class="dialog-actions">
            {/* a destructive action never takes the focus: Enter pressed twice must not destroy anything */}
            <Button onClick={() => finish(false)} variant="ghost" autoFocus={!!req.danger} data-testid="confirm-cancel">
              Cancel
            </Button>
            <Button type="submit" variant={req.danger ? 'danger' : 'primary'} autoFocus={!req.danger}>
              {req.confirm}
            </Button>
          </div>
        </form>
      )}
    </dialog>
  );
}

// ---------------------------------------------------------------------------
// Toasts: short confirmations of what just happened.

interface Toast {
  id: number;
  text: string;
  level: 'ok' | 'err' | 'info';
}
let pushToast: ((t: Omit<Toast, 'id'>) => void) | null = null;
let toastSeq = 0;

export function notify(text: string, level: Toast['level'] = 'ok') {
  pushToast?.({ text, level });
}

export function ToastHost() {
  const [toasts, setToasts] = useState<Toast[]>([]);
  useEffect(() => {
    pushToast = (t) => {
      const id = ++toastSeq;
      setToasts((ts) => [...ts.slice(-3), { ...t, id }]);
      setTimeout(() => setToasts((ts) => ts.filter((x) => x.id !== id)), t.level === 'err' ? 9000 : 4500);
    };
    return () => {
      pushToast = null;
    };
  }, []);
  return (
    <div class="toasts" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} class={`toast toast-${t.level}`} role={t.level === 'err' ? 'alert' : 'status'}>
          {t.text}
        </div>
      ))}
    </div>
  );
}

export function KeyValues(props: { rows: [string, ComponentChildren][] }) {
  return (
    <dl class="kv">
      {props.rows.map(([k, v]) => (
        <div key={k} class="kv-row">
          <dt>{k}</dt>
          <dd>{v}</dd>
        </div>
      ))}
    </dl>
  );
}

export function SortHeader<K extends string>(props: {
  label: string;
  k: K;
  sort: { key: K; dir: 'asc' | 'desc' };
  onSort: (k: K) => void;
  class?: string;
}) {
  const active = props.sort.key === props.k;
  return (
    <th class={props.class} aria-sort={active ? (props.sort.dir === 'asc' ? 'ascending' : 'descending') : 'none'}>
      <button class="sort-btn" onClick={() => props.onSort(props.k)}>
        {props.label}
        <span class="sort-ind" aria-hidden="true">
          {active ? (props.sort.dir === 'asc' ? '▲' : '▼') : '↕'}
        </span>
      </button>
    </th>
  );
}
