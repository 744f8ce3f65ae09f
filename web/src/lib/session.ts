// Who is using the page: the box's login, when it asks for one. The browser
// itself signs in (HTTP digest) and keeps the credentials until it is closed,
// so logging out takes two steps: the box forgets the login, and the browser
// is made to drop what it cached by one request with credentials that fail.

import { API_BASE, ApiError, get, post } from './api';

export interface Session {
  login: boolean;
  user: string;
  access: 'full' | 'read';
}

export const NO_LOGIN: Session = { login: false, user: '', access: 'full' };

export function parseSession(j: unknown): Session {
  const o = j && typeof j === 'object' ? (j as Record<string, unknown>) : {};
  return {
    login: o.login === true || o.login === 'true',
    user: typeof o.user === 'string' ? o.user : '',
    access: o.access === 'read' ? 'read' : 'full',
  };
}

/** The session; a box without the session node has no login the page knows of. */
export async function readSession(): Promise<Session> {
  try {
    return parseSession(await get('session'));
  } catch (e) {
    if (e instanceof ApiError && e.kind === 'http' && e.status === 404) return NO_LOGIN;
    throw e;
  }
}

/** The name a browser's cached credentials are replaced with; it never exists on a box. */
const LOGGED_OUT_USER = 'logged-out';

export async function logout(): Promise<void> {
  await post('session/ops/logout', {});
  // fetch() cannot carry credentials of its own; XMLHttpRequest can, and the
  // browser then caches these failing ones in place of the real ones
  await new Promise<void>((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open('GET', `${API_BASE}/session`, true, LOGGED_OUT_USER, String(Date.now()));
    xhr.onloadend = () => resolve();
    xhr.send();
  });
}

let session: Session | null = null;
const listeners = new Set<(s: Session | null) => void>();

export function getSession(): Session | null {
  return session;
}

export function onSession(l: (s: Session | null) => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

/** Reads the session once the box answers; retried while it does not. */
export async function startSession(): Promise<void> {
  for (let wait = 2000; ; wait = Math.min(wait * 2, 30000)) {
    try {
      session = await readSession();
      listeners.forEach((l) => l(session));
      return;
    } catch {
      await new Promise((r) => setTimeout(r, wait));
    }
  }
}
