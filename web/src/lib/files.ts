import { compareValues } from './sort';

/** One entry of a file-area listing; size and modified only where the box sent them (?details=1). */
export interface FileEntry {
  name: string;
  dir: boolean;
  size: number | null;
  /** The box's local time as it wrote it, "2027-01-04 06:00:00". */
  modified: string | null;
}

/**
 * A listing as the box answers it: {"name":"file"|"directory"}, or with ?details=1
 * {"name":{"type":..,"size":"1536","modified":".."}}; an empty folder is []. Folders first, then by name.
 */
export function parseListing(j: unknown): FileEntry[] {
  if (Array.isArray(j) || !j || typeof j !== 'object') return [];
  return Object.entries(j as Record<string, unknown>)
    .map(([name, v]) => {
      const d = v && typeof v === 'object' ? (v as Record<string, unknown>) : { type: v };
      const size = typeof d.size === 'string' || typeof d.size === 'number' ? Number(d.size) : NaN;
      return {
        name,
        dir: d.type === 'directory',
        size: Number.isFinite(size) && size >= 0 ? size : null,
        modified: typeof d.modified === 'string' && d.modified !== '' ? d.modified : null,
      };
    })
    .sort((a, b) => (a.dir !== b.dir ? (a.dir ? -1 : 1) : compareValues(a.name, b.name)));
}
