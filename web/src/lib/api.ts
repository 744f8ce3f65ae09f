// Thin client of the box's REST API.
//
// The box takes form fields and query parameters exactly as they are sent (it
// does not percent-decode them), and it answers POST only for the content type
// "application/x-www-form-urlencoded" spelled without a charset. So request
// bodies and queries are written by hand from values that need no escaping.

export const API_BASE = 'api/v1';

export type ErrorKind = 'network' | 'timeout' | 'http' | 'format' | 'input';

export class ApiError extends Error {
  constructor(
    readonly kind: ErrorKind,
    readonly status: number,
    message: string,
    readonly method = '',
    readonly path = '',
  ) {
    super(message);
    this.name = 'ApiError';
  }
}

/** Characters that pass through the box's parameter parsing unchanged. */
const SAFE_VALUE = /^[A-Za-z0-9._:/-]*$/;
const SAFE_KEY = /^[A-Za-z0-9_-]+$/;

export type Fields = Record<string, string | number>;

export function encodeFields(fields: Fields): string {
  return Object.entries(fields)
    .map(([k, v]) => {
      const s = String(v);
      if (!SAFE_KEY.test(k)) throw new ApiError('input', 0, `Parameter name "${k}" cannot be sent to the box.`);
      if (!SAFE_VALUE.test(s)) {
        throw new ApiError('input', 0, `The value of "${k}" contains characters the box cannot receive: only letters, digits and . _ : / - are allowed.`);
      }
      // an empty value would make the box drop the pair; leaving it out means the same
      return s === '' ? '' : `${k}=${s}`;
    })
    .filter((p) => p !== '')
    .join('&');
}

export function apiUrl(path: string, query?: Fields): string {
  const q = query ? encodeFields(query) : '';
  return `${API_BASE}/${path.replace(/^\/+/, '')}${q ? `?${q}` : ''}`;
}

// ---------------------------------------------------------------------------
// Reachability of the box, shared by every view

export interface Connection {
  online: boolean;
  /** last time any request got an HTTP answer */
  lastOk: number;
  /** last transport failure text, for the banner */
  lastError: string;
}

type Listener = (c: Connection) => void;
let connection: Connection = { online: true, lastOk: 0, lastError: '' };
const listeners = new Set<Listener>();

export function getConnection(): Connection {
  return connection;
}

export function onConnection(l: Listener): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

function setConnection(next: Partial<Connection>) {
  const merged = { ...connection, ...next };
  if (merged.online === connection.online && merged.lastError === connection.lastError) {
    connection = merged;
    return;
  }
  connection = merged;
  listeners.forEach((l) => l(connection));
}

export function markOnline() {
  setConnection({ online: true, lastOk: Date.now(), lastError: '' });
}

export function markOffline(reason: string) {
  setConnection({ online: false, lastError: reason });
}

// ---------------------------------------------------------------------------

export interface RequestOptions {
  query?: Fields;
  form?: Fields;
  timeoutMs?: number;
  signal?: AbortSignal;
}

const DEFAULT_TIMEOUT = 10000;

export async function request(method: 'GET' | 'POST' | 'DELETE', path: string, opts: RequestOptions = {}): Promise<unknown> {
  const url = apiUrl(path, opts.query);
  const headers: Record<string, string> = { Accept: 'application/json' };
  let body: string | undefined;
  if (opts.form) {
    body = encodeFields(opts.form);
    headers['Content-Type'] = 'application/x-www-form-urlencoded';
  }
  const ctl = new AbortController();
  const timeoutMs = opts.timeoutMs ?? DEFAULT_TIMEOUT;
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    ctl.abort();
  }, timeoutMs);
  const onAbort = () => ctl.abort();
  opts.signal?.addEventListener('abort', onAbort);
  let res: Response;
  try {
    res = await fetch(url, { method, headers, body, signal: ctl.signal, cache: 'no-store' });
  } catch (e) {
    if (opts.signal?.aborted) throw e;
    const err = timedOut
      ? new ApiError('timeout', 0, `No answer within ${Math.round(timeoutMs / 1000)} s.`, method, path)
      : new ApiError('network', 0, 'The box cannot be reached.', method, path);
    markOffline(err.message);
    throw err;
  } finally {
    clearTimeout(timer);
    opts.signal?.removeEventListener('abort', onAbort);
  }
  markOnline();
  const text = await res.text();
  if (!res.ok) throw new ApiError('http', res.status, text.trim() || res.statusText, method, path);
  if (res.status === 204 || text.trim() === '') return [];
  try {
    return JSON.parse(text);
  } catch {
    throw new ApiError('format', res.status, 'The box sent an answer that is not JSON.', method, path);
  }
}

export const get = (path: string, opts?: RequestOptions) => request('GET', path, opts);
export const post = (path: string, form: Fields, opts?: RequestOptions) => request('POST', path, { ...opts, form });
export const del = (path: string, opts?: RequestOptions) => request('DELETE', path, opts);

/**
 * Upload a file body with PUT, reporting progress (fetch cannot report upload progress).
 * Resolves when the box answered 201.
 */
export function upload(
  path: string,
  query: Fields,
  body: Blob,
  onProgress: (sent: number, total: number) => void,
  signal?: AbortSignal,
): Promise<void> {
  const url = apiUrl(path, query);
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('PUT', url);
    xhr.upload.onprogress = (e) => onProgress(e.loaded, e.lengthComputable ? e.total : body.size);
    xhr.onload = () => {
      markOnline();
      if (xhr.status >= 200 && xhr.status < 300) resolve();
      else reject(new ApiError('http', xhr.status, (xhr.responseText || xhr.statusText).trim(), 'PUT', path));
    };
    xhr.onerror = () => {
      const err = new ApiError('network', 0, 'The connection to the box broke during the upload.', 'PUT', path);
      markOffline(err.message);
      reject(err);
    };
    xhr.onabort = () => reject(new ApiError('input', 0, 'Upload cancelled.', 'PUT', path));
    signal?.addEventListener('abort', () => xhr.abort());
    xhr.send(body);
  });
}

export interface Probe {
  exists: boolean;
  size: number | null;
  modified: Date | null;
}

/**
 * Whether a file exists, with its size and date, without downloading it: the
 * request is dropped as soon as the headers are in. The box reports a missing
 * file as an internal error (500).
 */
export async function probeFile(path: string, query: Fields): Promise<Probe> {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), DEFAULT_TIMEOUT);
  let res: Response;
  try {
    res = await fetch(apiUrl(path, query), { cache: 'no-store', signal: ctl.signal });
  } catch {
    const err = new ApiError('network', 0, 'The box cannot be reached.', 'GET', path);
    markOffline(err.message);
    throw err;
  } finally {
    clearTimeout(timer);
  }
  markOnline();
  ctl.abort();
  if (res.ok) {
    const len = res.headers.get('Content-Length');
    const mod = res.headers.get('Last-Modified');
    return { exists: true, size: len !== null ? Number(len) : null, modified: mod ? new Date(mod) : null };
  }
  if (res.status === 500) return { exists: false, size: null, modified: null };
  throw new ApiError('http', res.status, res.statusText, 'GET', path);
}

// ---------------------------------------------------------------------------
// Errors in words

/** Context-specific wording per HTTP status, e.g. { 400: 'The box refused the address.' }. */
export type ErrorWords = Partial<Record<number | 'default', string>>;

const GENERIC: Record<number, string> = {
  400: 'The box refused the request: a value is missing or not in a form it accepts.',
  401: 'The box asks for a login: reload the page and sign in.',
  403: 'Your login may only read on this box: this action needs a user with full rights.',
  404: 'The box does not know this item (it may have disappeared).',
  500: 'The box could not carry out the request (internal error on the box).',
  501: 'The box does not support this request.',
  503: 'The box is busy; try again in a moment.',
};

export function describeError(e: unknown, words: ErrorWords = {}): string {
  if (e instanceof ApiError) {
    switch (e.kind) {
      case 'network':
        return 'The box cannot be reached. It may be restarting, or the network connection is down.';
      case 'timeout':
        return `The box did not answer in time. ${e.message}`;
      case 'format':
        return words.default ?? 'The box sent an unexpected answer.';
      case 'input':
        return e.message;
      case 'http': {
        const w = words[e.status] ?? GENERIC[e.status];
        if (w) return `${w} (HTTP ${e.status})`;
        if (e.status >= 500) return `The box reported an error (HTTP ${e.status}).`;
        return `The request failed (HTTP ${e.status}${e.message ? `: ${e.message}` : ''}).`;
      }
    }
  }
  if (e instanceof Error) return e.message;
  return String(e);
}

/** true when the failure means the box is not answering at all (as opposed to refusing). */
export function isUnreachable(e: unknown): boolean {
  return e instanceof ApiError && (e.kind === 'network' || e.kind === 'timeout');
}
