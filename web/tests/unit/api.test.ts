import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError, apiUrl, describeError, encodeFields, getConnection, post, get, del } from '../../src/lib/api';

describe('parameters sent as they are', () => {
  it('writes fields without percent-encoding, which the box would not undo', () => {
    expect(encodeFields({ date: '2026-03-01', time: '12:00:00', item: 'sub/a.txt', n: 5 })).toBe('date=2026-03-01&time=12:00:00&item=sub/a.txt&n=5');
  });
  it('leaves out empty values (absent means empty to the box)', () => {
    expect(encodeFields({ type: 'static', gateway: '', ip: '1.2.3.4' })).toBe('type=static&ip=1.2.3.4');
  });
  it.each(['a&b', 'a=b', 'x y', 'ü', '%41', 'a+b'])('refuses a value the box would misread: %j', (v) => {
    expect(() => encodeFields({ k: v })).toThrow(ApiError);
  });
  it('builds API paths relative to the page', () => {
    expect(apiUrl('/files/update', { item: 'update.img' })).toBe('api/v1/files/update?item=update.img');
    expect(apiUrl('devicemanager/devices')).toBe('api/v1/devicemanager/devices');
  });
});

describe('errors in words', () => {
  it.each<[ApiError, Parameters<typeof describeError>[1], RegExp]>([
    [new ApiError('network', 0, ''), {}, /cannot be reached.*restarting/],
    [new ApiError('timeout', 0, 'No answer within 10 s.'), {}, /did not answer in time.*10 s/],
    [new ApiError('http', 400, 'Bad Request'), {}, /refused the request.*HTTP 400/],
    [new ApiError('http', 400, 'Bad Request'), { 400: 'The box refused the bitrate.' }, /^The box refused the bitrate\. \(HTTP 400\)$/],
    [new ApiError('http', 404, 'Not Found'), {}, /does not know this item/],
    [new ApiError('http', 403, 'Forbidden'), {}, /may only read.*full rights.*HTTP 403/],
    [new ApiError('http', 500, 'Internal Server Error'), {}, /could not carry out/],
    [new ApiError('http', 502, ''), {}, /reported an error \(HTTP 502\)/],
    [new ApiError('http', 418, 'I am a teapot'), {}, /failed \(HTTP 418: I am a teapot\)/],
    [new ApiError('format', 200, ''), {}, /unexpected answer/],
  ])('%o', (e, words, msg) => expect(describeError(e, words)).toMatch(msg));

  it('passes other errors through', () => {
    expect(describeError(new Error('boom'))).toBe('boom');
  });
});

describe('requests', () => {
  afterEach(() => vi.unstubAllGlobals());

  function stubFetch(impl: (url: string, init: RequestInit) => Promise<Response>) {
    const f = vi.fn(impl);
    vi.stubGlobal('fetch', f);
    return f;
  }

  it('posts a form with the exact content type the box accepts', async () => {
    const f = stubFetch(async () => new Response('{"status":"Setting properties was successful!"}', { status: 200 }));
    const r = await post('system/datetime/props', { date: '2026-03-01', time: '12:00:00' });
    expect(r).toEqual({ status: 'Setting properties was successful!' });
    const [url, init] = f.mock.calls[0];
    expect(url).toBe('api/v1/system/datetime/props');
    expect(init.method).toBe('POST');
    expect((init.headers as Record<string, string>)['Content-Type']).toBe('application/x-www-form-urlencoded');
    expect(init.body).toBe('date=2026-03-01&time=12:00:00');
  });

  it('reads empty answers as an empty list', async () => {
    stubFetch(async () => new Response(null, { status: 204 }));
    expect(await del('files/config/user', { query: { item: 'a.txt' } })).toEqual([]);
    stubFetch(async () => new Response('[]', { status: 200 }));
    expect(await get('devicemanager/devices')).toEqual([]);
  });

  it('turns statuses, bad bodies and transport failures into ApiErrors and tracks reachability', async () => {
    stubFetch(async () => new Response('Bad Request', { status: 400 }));
    await expect(get('x')).rejects.toMatchObject({ kind: 'http', status: 400, message: 'Bad Request' });
    expect(getConnection().online).toBe(true);

    stubFetch(async () => new Response('<html>', { status: 200 }));
    await expect(get('x')).rejects.toMatchObject({ kind: 'format' });

    stubFetch(async () => {
      throw new TypeError('Failed to fetch');
    });
    await expect(get('x')).rejects.toMatchObject({ kind: 'network' });
    expect(getConnection().online).toBe(false);

    stubFetch(async () => new Response('[]', { status: 200 }));
    await get('x');
    expect(getConnection().online).toBe(true);
  });

  it('gives up after the timeout', async () => {
    stubFetch(
      (_url, init) =>
        new Promise((_, reject) => init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))),
    );
    await expect(get('x', { timeoutMs: 20 })).rejects.toMatchObject({ kind: 'timeout' });
  });
});
