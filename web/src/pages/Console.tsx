import { useEffect, useState } from 'preact/hooks';
import { ApiError, describeError, get, post } from '../lib/api';
import { readBoxClock } from '../lib/fleet';
import {
  DecodedResponse,
  ID_TYPE,
  ID_TYPE_NAMES,
  QUICK_INFO_ID,
  BusFailure,
  SendResponse,
  busFailureOf,
  bytesToHex,
  decodeResponse,
  parseHexPayload,
  parseBoxTime,
  parseIdentifier,
} from '../lib/fieldbus';
import { Alert, Badge, Button, Card, FormField, ago, clock } from '../components/ui';

interface Exchange {
  at: number;
  request: { idType: number; loop: number; id: number; payload: string };
  response: SendResponse | null;
  error: string | null;
  /** the box answered 504: the device did not answer in time */
  noAnswer?: boolean;
  /** the box answered 503: the bus was busy and the message was not sent */
  busBusy?: boolean;
  ms: number;
  /** quick info is answered from the box's cache: when the device last sent it (box time) and how old it was */
  cache?: { boxTime: string | null; ageMs: number | null };
}

/** Where the box took a quick-info answer from: its cache of the loop, not the device. */
async function cacheOf(dev: string, loop: number): Promise<Exchange['cache']> {
  try {
    const j = (await get(`devicemanager/devices/${dev}/cloops/${loop}`)) as Record<string, unknown>;
    const ts = typeof j.timestamp === 'string' && parseBoxTime(j.timestamp) ? j.timestamp : null;
    // age on the box's clock: its time stamps are its local time
    const offset = await readBoxClock().catch(() => null);
    const boxNow = offset !== null ? Date.now() + offset : null;
    const t = ts ? parseBoxTime(ts)!.getTime() : null;
    return { boxTime: ts, ageMs: t !== null && boxNow !== null ? Math.max(0, boxNow - t) : null };
  } catch {
    return { boxTime: null, ageMs: null };
  }
}

const HISTORY_MAX = 50;
const historyKey = (dev: string) => `ostrel.console.${dev}`;

function loadHistory(dev: string): Exchange[] {
  try {
    const j = JSON.parse(sessionStorage.getItem(historyKey(dev)) ?? '[]');
    return Array.isArray(j) ? j : [];
  } catch {
    return [];
  }
}

function isResponse(j: unknown): j is SendResponse {
  return !!j && typeof j === 'object' && !Array.isArray(j) && typeof (j as SendResponse).id_type === 'string';
}

const hex = (n: number, w = 4) => `0x${n.toString(16).toUpperCase().padStart(w, '0')}`;

const PROCESS_DATA_TYPES: number[] = [ID_TYPE.PROCESS_DATA_OBJECT, ID_TYPE.PROCESS_DATA_OBJECT_LIST, ID_TYPE.PROCESS_DATA_OBJECT_INFORMATION];

/** loops: the device's control loops when known; process data is only offered for those. */
export function ConsoleTab({ id, loops }: { id: string; loops: number[] | null }) {
  const [idType, setIdType] = useState<number>(ID_TYPE.PROCESS_DATA_OBJECT);
  const [loop, setLoop] = useState(0);
  const [ident, setIdent] = useState(String(QUICK_INFO_ID));
  const [payload, setPayload] = useState('');
  const [busy, setBusy] = useState(false);
  const [history, setHistory] = useState<Exchange[]>(() => loadHistory(id));
  const [open, setOpen] = useState<number | null>(0);

  useEffect(() => {
    try {
      sessionStorage.setItem(historyKey(id), JSON.stringify(history));
    } catch {
      /* storage full: history lives in the page only */
    }
  }, [history, id]);

  const pid = parseIdentifier(ident);
  const pay = parseHexPayload(payload);
  const valid = pid.ok && pay.ok;
  const isQuickInfo = idType === ID_TYPE.PROCESS_DATA_OBJECT && pid.ok && pid.value === QUICK_INFO_ID;
  // other id types use the field for other things (an error request's flag)
  const loopChoices = PROCESS_DATA_TYPES.includes(idType) && loops !== null ? loops : [0, 1, 2, 3];
  useEffect(() => {
    if (loopChoices.length && !loopChoices.includes(loop)) setLoop(loopChoices[0]);
  }, [loopChoices.join(',')]);
  const noLoop = loopChoices.length === 0;

  const send = async (e: Event) => {
    e.preventDefault();
    if (!pid.ok || !pay.ok) return;
    const req = { idType, loop, id: pid.value, payload: bytesToHex(pay.value) };
    setBusy(true);
    const t0 = performance.now();
    let ex: Exchange;
    try {
      const j = await post(
        `devicemanager/devices/${id}/ops/send_message`,
        { id_type: req.idType, control_loop: req.loop, id: req.id, payload: req.payload, payload_length: pay.value.length },
        { timeoutMs: 15000 },
      );
      ex = { at: Date.now(), request: req, response: isResponse(j) ? j : null, error: null, ms: performance.now() - t0 };
      if (ex.response && req.idType === ID_TYPE.PROCESS_DATA_OBJECT && req.id === QUICK_INFO_ID) ex.cache = await cacheOf(id, req.loop);
    } catch (err) {
      const failure: BusFailure | null = err instanceof ApiError && err.kind === 'http' ? busFailureOf(err.status) : null;
      ex = {
        at: Date.now(),
        request: req,
        response: null,
        noAnswer: failure === 'no-answer',
        busBusy: failure === 'bus-busy',
        error: failure ? null : describeError(err, {
          400: 'The box refused the message: a field is out of range or the payload does not match its length.',
          500: 'The box could not handle the message.',
        }),
        ms: performance.now() - t0,
      };
    } finally {
      setBusy(false);
    }
    setHistory((h) => [ex, ...h].slice(0, HISTORY_MAX));
    setOpen(0);
  };

  const load = (x: Exchange) => {
    setIdType(x.request.idType);
    setLoop(x.request.loop);
    setIdent(String(x.request.id));
    setPayload(x.request.payload);
  };

  const preset = (t: number, i: number, p = '') => {
    setIdType(t);
    setIdent(String(i));
    setPayload(p);
  };

  return (
    <div class="console">
      <Card title="Send a message to the device">
        <form onSubmit={send} novalidate class="console-form">
          <div class="presets">
            <span class="small muted">Presets:</span>
            <button type="button" class="chip" onClick={() => preset(ID_TYPE.PROCESS_DATA_OBJECT, QUICK_INFO_ID)}>
              Quick info
            </button>
            <button type="button" class="chip" onClick={() => preset(ID_TYPE.ERROR, 0)}>
              Latest error entry
            </button>
            <button type="button" class="chip" onClick={() => preset(ID_TYPE.ERROR, 1)}>
              Error entry 1
            </button>
          </div>
          <div class="form-grid">
            <FormField label="Id type" for="c-type">
              <select id="c-type" value={idType} onChange={(e) => setIdType(Number((e.target as HTMLSelectElement).value))}>
                {ID_TYPE_NAMES.map((n, i) => (
                  <option key={i} value={i}>
                    {i} · {n}
                  </option>
                ))}
              </select>
            </FormField>
            <FormField label="Control loop" for="c-loop" error={noLoop ? 'This device reports no control loops.' : null}>
              <select id="c-loop" value={loop} disabled={noLoop} onChange={(e) => setLoop(Number((e.target as HTMLSelectElement).value))}>
                {loopChoices.map((l) => (
                  <option key={l} value={l}>
                    {l}
                  </option>
                ))}
              </select>
            </FormField>
            <FormField
              label="Identifier"
              for="c-id"
              error={pid.ok ? null : pid.error}
              hint={pid.ok ? `${pid.value} = ${hex(pid.value)}${isQuickInfo ? ' (quick info, answered from the box cache)' : ''}` : null}
            >
              <input id="c-id" value={ident} onInput={(e) => setIdent((e.target as HTMLInputElement).value)} autocomplete="off" spellcheck={false} aria-invalid={!pid.ok} />
            </FormField>
            <FormField
              label="Payload (hex, up to 8 bytes)"
              for="c-payload"
              error={pay.ok ? null : pay.error}
              hint={pay.ok ? (pay.value.length ? `${pay.value.length} byte${pay.value.length > 1 ? 's' : ''}: ${bytesToHex(pay.value, ' ')}` : 'empty') : null}
            >
              <input
                id="c-payload"
                class="mono"
                value={payload}
                placeholder="e.g. 01 0A FF"
                onInput={(e) => setPayload((e.target as HTMLInputElement).value)}
                autocomplete="off"
                spellcheck={false}
                aria-invalid={!pay.ok}
              />
            </FormField>
          </div>
          <div class="row-between">
            <span class="small muted">Direction and device address are filled in by the box. The device has 5 s to answer.</span>
            <Button type="submit" variant="primary" busy={busy} disabled={!valid || noLoop} data-testid="send">
              Send
            </Button>
          </div>
        </form>
      </Card>

      <Card
        title={
          <>
            Exchanges <span class="count">{history.length}</span>
          </>
        }
        actions={
          history.length > 0 && (
            <button class="link-btn small" onClick={() => setHistory([])}>
              Clear history
            </button>
          )
        }
      >
        {history.length === 0 && <p class="empty">Messages you send and the answers appear here.</p>}
        <ol class="exchanges" data-testid="exchanges">
          {history.map((x, i) => (
            <ExchangeItem key={x.at + '/' + i} x={x} open={open === i} onToggle={() => setOpen(open === i ? null : i)} onLoad={() => load(x)} />
          ))}
        </ol>
      </Card>
    </div>
  );
}

function ExchangeItem({ x, open, onToggle, onLoad }: { x: Exchange; open: boolean; onToggle: () => void; onLoad: () => void }) {
  const decoded: DecodedResponse | null = x.response ? decodeResponse(x.response) : null;
  const r = x.request;
  const status = x.error ? (
    <Badge level="err">failed</Badge>
  ) : x.response ? (
    <Badge level="ok">answer</Badge>
  ) : x.busBusy ? (
    <Badge level="warn">bus busy</Badge>
  ) : (
    <Badge level="warn">no answer</Badge>
  );
  return (
    <li class={`exchange ${open ? 'open' : ''}`}>
      <button class="exchange-head" onClick={onToggle} aria-expanded={open}>
        <span class="mono small">{clock(new Date(x.at))}</span>
        <span class="exchange-sum">
          {ID_TYPE_NAMES[r.idType]} · loop {r.loop} · id {r.id} ({hex(r.id)}){r.payload ? ` · ${r.payload}` : ''}
        </span>
        {status}
      </button>
      {open && (
        <div class="exchange-body">
          {x.error && <Alert>{x.error}</Alert>}
          {!x.error && !x.response && (
            <Alert level="warn">
              {x.busBusy
                ? 'The bus was busy, try again: the box did not send the message (HTTP 503).'
                : x.noAnswer
                  ? "The device did not answer within the box's time limit (HTTP 504)."
                  : 'No answer: the control loop does not exist on this device.'}
            </Alert>
          )}
          {x.response && decoded && (
            <>
              <div class="resp-meta">
                <span>
                  <b>Type</b> {x.response.id_type}
                </span>
                <span>
                  <b>Loop</b> {x.response.control_loop}
                </span>
                <span>
                  <b>Id</b> {x.response.id} ({hex(Number(x.response.id))})
                </span>
                <span>
                  <b>From</b> device {x.response.device_id}
                </span>
                <span>
                  <b>Payload</b> <span class="mono">{bytesToHex(decoded.bytes, ' ') || '(empty)'}</span> ({x.response.payload_length} bytes)
                </span>
              </div>
              {x.cache && (
                <Alert level="info">
                  <span data-testid="cached">
                    Answered by the box from its cache, not by the device:{' '}
                    {x.cache.boxTime
                      ? `the device last sent these values at ${clock(parseBoxTime(x.cache.boxTime)!)} box time${x.cache.ageMs !== null ? `, ${ago(x.at - x.cache.ageMs, x.at)} when asked` : ''}.`
                      : 'the age of these values is unknown.'}
                  </span>
                </Alert>
              )}
              <h3 class="small">{decoded.title}</h3>
              <div class="table-wrap">
                <table class="table fields" data-testid="decoded">
                  <tbody>
                    {decoded.fields.map((f) => (
                      <tr key={f.key}>
                        <th scope="row">{f.label}</th>
                        <td class={f.kind && f.kind !== 'value' ? f.kind : ''}>
                          {f.value}
                          {f.unit && ` ${f.unit}`}
                        </td>
                        <td class="small muted">{f.where}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
            </>
          )}
          <div class="row-end">
            <span class="small muted">{Math.round(x.ms)} ms</span>
            <button class="link-btn small" onClick={onLoad}>
              Load into form
            </button>
          </div>
        </div>
      )}
    </li>
  );
}
