import { describe, expect, it } from 'vitest';
import { parseListing } from '../../src/lib/files';
import { formatBytes } from '../../src/lib/validate';

describe('file-area listings', () => {
  it.each([
    ['an empty folder', [], []],
    ['not a listing', 'oops', []],
    [
      'without details, folders first',
      { 'b.txt': 'file', sub: 'directory', 'a.txt': 'file' },
      [
        { name: 'sub', dir: true, size: null, modified: null },
        { name: 'a.txt', dir: false, size: null, modified: null },
        { name: 'b.txt', dir: false, size: null, modified: null },
      ],
    ],
    [
      'with details',
      {
        'big.img': { type: 'file', size: '5000000000', modified: '2027-01-04 06:00:00' },
        sub: { type: 'directory', modified: '2026-12-31 23:59:59' },
        dangling: { type: 'file' },
        odd: { type: 'file', size: 'x', modified: '' },
      },
      [
        { name: 'sub', dir: true, size: null, modified: '2026-12-31 23:59:59' },
        { name: 'big.img', dir: false, size: 5000000000, modified: '2027-01-04 06:00:00' },
        { name: 'dangling', dir: false, size: null, modified: null },
        { name: 'odd', dir: false, size: null, modified: null },
      ],
    ],
  ])('%s', (_, json, entries) => {
    expect(parseListing(json)).toEqual(entries);
  });
});

describe('sizes in words', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KiB'],
    [1536 * 1024, '1.5 MiB'],
    [5000000000, '4.7 GiB'],
  ])('%d bytes', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});
