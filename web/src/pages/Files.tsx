import { useRef, useState } from 'preact/hooks';
import { ApiError, apiUrl, del, describeError, get, probeFile, upload } from '../lib/api';
import { FileEntry, parseListing } from '../lib/files';
import { UPDATE_IMAGE_MAX, UPDATE_IMAGE_NAME, fileNameProblem, formatBytes, localDateString, suggestFileName, updateImageProblem } from '../lib/validate';
import { Alert, Button, Card, FormField, clock, confirmAction, notify } from '../components/ui';
import { href, usePoll } from '../hooks';

interface Area {
  path: string;
  title: string;
  help: string;
  upload: boolean;
  update?: boolean;
}

export const AREAS: Area[] = [
  { path: 'config/user', title: 'User configuration', help: 'Configuration files of the operator.', upload: true },
  { path: 'config/system', title: 'System configuration', help: 'Configuration files of the system.', upload: true },
  { path: 'update', title: 'Update image', help: `Holds the software update. Upload exactly one file named ${UPDATE_IMAGE_NAME} (at most 100 MB).`, upload: true, update: true },
  { path: 'applog', title: 'Application log', help: 'Log files of the server application.', upload: false },
  { path: 'syslog', title: 'System log', help: 'Log files of the operating system. Only files with plain names are listed.', upload: false },
];

type Entry = Pick<FileEntry, 'name' | 'dir'>;

const Icon = ({ d }: { d: string }) => (
  <svg class="file-icon" viewBox="0 0 16 16" width="16" height="16" aria-hidden="true">
    <path d={d} fill="none" stroke="currentColor" stroke-width="1.3" stroke-linejoin="round" />
  </svg>
);
const FOLDER = 'M1.5 3.5h4.5l1.5 1.5h7v8.5h-13z';
const FILE = 'M3.5 1.5h6l3 3v10h-9z M9.5 1.5v3h3';
const UP = 'M6 3.5 2.5 7 6 10.5 M2.5 7h7a4 4 0 0 1 4 4v2';

const join = (dir: string, name: string) => (dir ? `${dir}/${name}` : name);
const TEXTLIKE = /(\.(log|txt|json|xml|cfg|conf|ini|csv|properties|[0-9]+))$|^[^.]+$/i;
const VIEW_MAX = 512 * 1024;

const LIST_WORDS = {
  400: 'The box refused to list this folder.',
  500: 'This folder cannot be read (it may have been removed).',
};

function AreaTabs({ current }: { current: Area | null }) {
  return (
    <nav class="tabs" aria-label="File areas">
      {AREAS.map((x) => (
        <a key={x.path} href={href(['files', ...x.path.split('/')])} class={x.path === current?.path ? 'active' : ''} aria-current={x.path === current?.path ? 'page' : undefined}>
          {x.title}
        </a>
      ))}
    </nav>
  );
}

export function FilesPage({ area, dir }: { area: string; dir: string }) {
  const a = area === '' ? AREAS[0] : AREAS.find((x) => x.path === area);
  if (!a) {
    return (
      <>
        <AreaTabs current={null} />
        <Card title="File area not found">
          <p data-testid="not-found">The box has no file area "{area}". Choose one of the areas above.</p>
        </Card>
      </>
    );
  }
  return a.update ? <UpdateArea a={a} /> : <Listing a={a} dir={dir} />;
}

/** The update area holds exactly one file: ask for it by name, which boxes that refuse to list the area answer too. */
function UpdateArea({ a }: { a: Area }) {
  const probe = usePoll(() => probeFile(`files/${a.path}`, { item: UPDATE_IMAGE_NAME }), 0, []);
  const remove = async () => {
    const ok = await confirmAction({
      title: `Delete ${UPDATE_IMAGE_NAME}?`,
      danger: true,
      confirm: 'Delete',
      body: <p>The update image is removed from the box.</p>,
    });
    if (!ok) return;
    try {
      await del(`files/${a.path}`, { query: { item: UPDATE_IMAGE_NAME } });
      notify(`Deleted ${UPDATE_IMAGE_NAME}.`);
    } catch (err) {
      notify(describeError(err, { 500: 'The box could not delete the update image (it may already be gone).' }), 'err');
    }
    probe.refresh();
  };
  const p = probe.data;
  return (
    <>
      <div class="page-head">
        <h1>Files</h1>
      </div>
      <AreaTabs current={a} />
      <div class="grid-files">
        <Card title={a.title} actions={<Button variant="ghost" onClick={probe.refresh} busy={probe.loading}>Refresh</Button>}>
          <p class="small muted">{a.help}</p>
          {probe.error != null && <Alert>{describeError(probe.error)}</Alert>}
          {p && !p.exists && <p class="empty" data-testid="no-update">There is no update image on the box.</p>}
          {p && p.exists && (
            <ul class="files" data-testid="file-list">
              <li class="file-row" data-testid={`file-${UPDATE_IMAGE_NAME}`}>
                <a class="file-name" href={apiUrl(`files/${a.path}`, { item: UPDATE_IMAGE_NAME })} download={UPDATE_IMAGE_NAME}>
                  <Icon d={FILE} /> {UPDATE_IMAGE_NAME}
                  <span class="small muted">
                    {p.size !== null && formatBytes(p.size)}
                    {p.modified && ` · ${localDateString(p.modified)} ${clock(p.modified)}`}
                  </span>
                </a>
                <span class="file-actions">
                  <a class="link-btn" href={apiUrl(`files/${a.path}`, { item: UPDATE_IMAGE_NAME })} download={UPDATE_IMAGE_NAME}>
                    Download
                  </a>
                  <button class="link-btn danger" onClick={remove} aria-label={`Delete ${UPDATE_IMAGE_NAME}`}>
                    Delete
                  </button>
                </span>
              </li>
            </ul>
          )}
        </Card>
        <UploadCard area={a} dir="" existing={p?.exists ? [{ name: UPDATE_IMAGE_NAME, dir: false }] : []} onDone={probe.refresh} />
      </div>
    </>
  );
}

function Listing({ a, dir }: { a: Area; dir: string }) {
  const listing = usePoll(
    // details: each entry's size and time; a box that does not know it answers the names only
    async (signal) => parseListing(await get(`files/${a.path}`, { signal, query: dir ? { item: dir, details: '1' } : { details: '1' } })),
    0,
    [a.path, dir],
  );
  const [view, setView] = useState<{ name: string; text: string; truncated: boolean } | null>(null);
  const [viewErr, setViewErr] = useState<string | null>(null);

  const crumbs = dir ? dir.split('/') : [];

  const remove = async (e: Entry) => {
    const path = join(dir, e.name);
    const ok = await confirmAction({
      title: `Delete ${e.dir ? 'folder' : 'file'} "${e.name}"?`,
      danger: true,
      confirm: 'Delete',
      body: (
        <p>
          {e.dir ? 'Only an empty folder can be deleted. ' : ''}"{path}" in {a.title} is removed from the box. This cannot be undone.
        </p>
      ),
    });
    if (!ok) return;
    try {
      await del(`files/${a.path}`, { query: { item: path } });
      notify(`Deleted ${path}.`);
      // the viewer must not go on showing what is gone
      setView((v) => (v && (v.name === path || v.name.startsWith(`${path}/`)) ? null : v));
      listing.refresh();
    } catch (err) {
      notify(
        describeError(err, {
          400: 'The box refused to delete this item.',
          500: e.dir ? 'The box could not delete the folder: it is not empty, or it is already gone.' : 'The box could not delete the file (it may already be gone).',
        }),
        'err',
      );
      listing.refresh();
    }
  };

  const show = async (e: Entry) => {
    const path = join(dir, e.name);
    setViewErr(null);
    try {
      const res = await fetch(apiUrl(`files/${a.path}`, { item: path }), { cache: 'no-store' });
      if (!res.ok) throw new ApiError('http', res.status, res.statusText);
      const text = await res.text();
      const truncated = text.length > VIEW_MAX;
      setView({ name: path, text: truncated ? text.slice(-VIEW_MAX) : text, truncated });
    } catch (err) {
      setViewErr(describeError(err, { 500: 'The box could not send the file.' }));
    }
  };

  return (
    <>
      <div class="page-head">
        <h1>Files</h1>
      </div>
      <AreaTabs current={a} />

      <div class="grid-files">
        <Card
          title={
            <span class="crumbs">
              <a href={href(['files', ...a.path.split('/')])}>{a.title}</a>
              {crumbs.map((c, i) => (
                <span key={i}>
                  {' / '}
                  <a href={href(['files', ...a.path.split('/')], { dir: crumbs.slice(0, i + 1).join('/') })}>{c}</a>
                </span>
              ))}
            </span>
          }
          actions={
            <Button variant="ghost" onClick={listing.refresh} busy={listing.loading}>
              Refresh
            </Button>
          }
        >
          <p class="small muted">{a.help}</p>
          {listing.error != null && <Alert>{describeError(listing.error, LIST_WORDS)}</Alert>}
          {listing.data && listing.data.length === 0 && <p class="empty">This folder is empty.</p>}
          {listing.data && listing.data.length > 0 && (
            <ul class="files" data-testid="file-list">
              {dir && (
                <li class="file-row">
                  <a class="file-name" href={href(['files', ...a.path.split('/')], { dir: crumbs.slice(0, -1).join('/') })}>
                    <Icon d={UP} /> ..
                  </a>
                </li>
              )}
              {listing.data.map((e) => (
                <li key={e.name} class="file-row" data-testid={`file-${e.name}`}>
                  {e.dir ? (
                    <a class="file-name" href={href(['files', ...a.path.split('/')], { dir: join(dir, e.name) })}>
                      <Icon d={FOLDER} /> {e.name}/
                    </a>
                  ) : (
                    <a class="file-name" href={apiUrl(`files/${a.path}`, { item: join(dir, e.name) })} download={e.name}>
                      <Icon d={FILE} /> {e.name}
                      <span class="small muted" data-testid="file-details">
                        {[e.size !== null ? formatBytes(e.size) : null, e.modified].filter(Boolean).join(' · ')}
                      </span>
                    </a>
                  )}
                  <span class="file-actions">
                    {!e.dir && TEXTLIKE.test(e.name) && (
                      <button class="link-btn" onClick={() => show(e)}>
                        View
                      </button>
                    )}
                    {!e.dir && (
                      <a class="link-btn" href={apiUrl(`files/${a.path}`, { item: join(dir, e.name) })} download={e.name}>
                        Download
                      </a>
                    )}
                    <button class="link-btn danger" onClick={() => remove(e)} aria-label={`Delete ${e.name}`}>
                      Delete
                    </button>
                  </span>
                </li>
              ))}
            </ul>
          )}
        </Card>

        {a.upload && <UploadCard area={a} dir={dir} existing={listing.data ?? []} onDone={listing.refresh} />}
      </div>

      {viewErr && <Alert onClose={() => setViewErr(null)}>{viewErr}</Alert>}
      {view && (
        <Card
          title={view.name}
          actions={
            <button class="link-btn" onClick={() => setView(null)}>
              Close
            </button>
          }
        >
          {view.truncated && <p class="small muted">Showing the last {formatBytes(VIEW_MAX)} of the file.</p>}
          <pre class="file-view" data-testid="file-view">
            {view.text}
          </pre>
        </Card>
      )}
    </>
  );
}

function UploadCard({ area, dir, existing, onDone }: { area: Area; dir: string; existing: Entry[]; onDone: () => void }) {
  const [file, setFile] = useState<File | null>(null);
  const [name, setName] = useState('');
  const [progress, setProgress] = useState<{ sent: number; total: number } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const ctl = useRef<AbortController | null>(null);
  const input = useRef<HTMLInputElement>(null);

  const target = area.update ? UPDATE_IMAGE_NAME : join(dir, name.trim());
  const problem = !file
    ? null
    : area.update
      ? updateImageProblem(UPDATE_IMAGE_NAME, file.size)
      : fileNameProblem(target);

  const pick = (e: Event) => {
    const f = (e.target as HTMLInputElement).files?.[0] ?? null;
    setFile(f);
    setError(null);
    if (f) setName(area.update ? UPDATE_IMAGE_NAME : suggestFileName(f.name));
  };

  const start = async (e: Event) => {
    e.preventDefault();
    if (!file || problem) return;
    const base = target.split('/').pop()!;
    if (existing.some((x) => x.name === base && !x.dir)) {
      const ok = await confirmAction({ title: `Replace "${base}"?`, body: <p>A file with this name exists and is overwritten.</p>, confirm: 'Replace', danger: true });
      if (!ok) return;
    }
    setError(null);
    setProgress({ sent: 0, total: file.size });
    ctl.current = new AbortController();
    try {
      await upload(`files/${area.path}`, { item: target }, file, (sent, total) => setProgress({ sent, total }), ctl.current.signal);
      notify(`Uploaded ${target} (${formatBytes(file.size)}).`);
      setFile(null);
      setName('');
      if (input.current) input.current.value = '';
      onDone();
    } catch (err) {
      setError(
        describeError(err, {
          400: area.update
            ? `The box refused the file: the update image must be named ${UPDATE_IMAGE_NAME} and be at most 100 MB.`
            : 'The box refused the file name or the target folder (only letters, digits, "_" and one "." are allowed; the file must stay inside this area).',
          500: 'The box could not store the file (the upload broke off, or the box is out of space).',
        }),
      );
    } finally {
      setProgress(null);
      ctl.current = null;
    }
  };

  const pct = progress && progress.total ? Math.floor((progress.sent / progress.total) * 100) : 0;

  return (
    <Card title="Upload a file">
      <form onSubmit={start} novalidate data-testid="upload-form">
        <FormField label="File on this computer" for="up-file" hint={area.update ? `At most ${formatBytes(UPDATE_IMAGE_MAX)}.` : undefined}>
          <input id="up-file" ref={input} type="file" onChange={pick} disabled={!!progress} />
        </FormField>
        {!area.update && (
          <FormField
            label={`Name on the box${dir ? ` (in ${dir}/)` : ''}`}
            for="up-name"
            error={file ? problem : null}
            hint='Letters, digits and "_", one "." before the extension; "/" for sub-folders.'
          >
            <input id="up-name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} disabled={!!progress} spellcheck={false} autocomplete="off" />
          </FormField>
        )}
        {area.update && file && problem && <Alert>{problem}</Alert>}
        {area.update && <p class="small muted">The file is stored as {UPDATE_IMAGE_NAME}, whatever its name on this computer.</p>}
        {progress && (
          <div class="progress" data-testid="upload-progress">
            <div class="progress-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
              <div class="progress-fill" style={{ width: `${pct}%` }} />
            </div>
            <span class="small">
              {pct} % · {formatBytes(progress.sent)} of {formatBytes(progress.total)}
            </span>
          </div>
        )}
        {error && <Alert onClose={() => setError(null)}>{error}</Alert>}
        <div class="row-end">
          {progress ? (
            <Button variant="ghost" onClick={() => ctl.current?.abort()}>
              Cancel upload
            </Button>
          ) : (
            <Button type="submit" variant="primary" disabled={!file || !!problem} data-testid="upload">
              Upload
            </Button>
          )}
        </div>
      </form>
    </Card>
  );
}
