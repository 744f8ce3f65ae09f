import { describe, expect, it } from 'vitest';
import { Watch, nextPhase } from '../../src/lib/watch';
import { niceTicks } from '../../src/lib/ticks';

const watch = (w: Partial<Watch>): Watch => ({
  reason: '',
  phase: 'waiting',
  startedAt: 0,
  downAt: null,
  endedAt: null,
  newAddress: null,
  newAddressUp: false,
  expectDown: false,
  note: '',
  ...w,
});

describe('following the box through a restart', () => {
  it('counts a reboot as back only after the box was seen down', () => {
    const w = watch({ expectDown: true });
    expect(nextPhase(w, true, 5000).phase).toBe('waiting');
    const down = nextPhase(w, false, 6000);
    expect(down).toMatchObject({ phase: 'down', downAt: 6000 });
    expect(nextPhase({ ...w, ...down }, true, 40000)).toMatchObject({ phase: 'back', endedAt: 40000 });
  });

  it('counts a quick application restart as back after the grace time even if never seen down', () => {
    const w = watch({});
    expect(nextPhase(w, true, 1000).phase).toBe('waiting');
    expect(nextPhase(w, true, 2500).phase).toBe('back');
  });

  it('gives up after a while and says so', () => {
    expect(nextPhase(watch({ phase: 'down', downAt: 1 }), false, 61_000).phase).toBe('gone');
    expect(nextPhase(watch({ expectDown: true, phase: 'down', downAt: 1 }), false, 61_000).phase).toBe('down');
    const stayedUp = nextPhase(watch({ expectDown: true }), true, 91_000);
    expect(stayedUp.phase).toBe('stayed');
    expect(stayedUp.note).toMatch(/does not seem to have restarted/);
  });
});

describe('chart ticks', () => {
  it.each([
    [17.2, 22.8, [16, 18, 20, 22, 24]],
    [20, 20, [19, 19.5, 20, 20.5, 21]],
    [-3.1, 0.4, [-4, -3, -2, -1, 0, 1]],
  ])('%d..%d', (lo, hi, ticks) => expect(niceTicks(lo, hi, 4)).toEqual(ticks));
});
