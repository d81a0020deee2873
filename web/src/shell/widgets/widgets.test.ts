import { afterEach, describe, expect, it, vi } from 'vitest';
import { clampMonitorPos, fitMonitorPos, formatGb, formatTokens, resetText, sessionColour, startMonitorPolls, windowTokens, GREEN, MAGENTA, YELLOW, type PollDeps } from './monitor';
import { clock, isConnected, readNowPlaying, setMusicDeps, useMusicPlayer, NOT_CONFIRMED } from './music';

describe('monitor figures', () => {
  it.each([
    [1_234_567, '1.2M'],
    [1_500, '1.5k'],
    [999, '999'],
    [1_000_000, '1.0M'],
  ])('%i tokens read %s', (n, text) => expect(formatTokens(n)).toBe(text));

  it.each([
    ['Mar 3 at 5pm (Europe/Berlin)', '5pm'],
    ['5pm (UTC)', '5pm'],
    ['tomorrow', 'tomorrow'],
  ])('reset %j reads %j', (s, out) => expect(resetText(s)).toBe(out));

  it('colours the session share and sums a usage window', () => {
    expect([90, 89.9, 70, 69, 0].map(sessionColour)).toEqual([MAGENTA, YELLOW, YELLOW, GREEN, GREEN]);
    expect(windowTokens({ input: 1, output: 2, cache_creation: 3, cache_read: 4, cost_usd: 99 })).toBe(10);
    expect(windowTokens(null)).toBeNull();
    expect(formatGb(8 * 1024 ** 3)).toBe('8.0 GB');
  });

  it('keeps a dragged card on the page', () => {
    expect(clampMonitorPos(-5, 0, 1000, 800)).toEqual({ x: 0, y: 28 });
    expect(clampMonitorPos(5000, 5000, 1000, 800)).toEqual({ x: 940, y: 752 });
  });

  // A 224 x 170 card, its place stored on another screen.
  it.each([
    ['stored at 2560 px, shown at 1024 px', { x: 2280, y: 52 }, 1024, 768, { x: 800, y: 52 }],
    ['stored near the bottom of a tall screen', { x: 100, y: 1300 }, 1366, 768, { x: 100, y: 598 }],
    ['stored off the top-left', { x: -400, y: -90 }, 1366, 768, { x: 0, y: 28 }],
    ['a page narrower than the card', { x: 300, y: 60 }, 200, 150, { x: 0, y: 28 }],
    ['already on the page', { x: 500, y: 300 }, 1366, 768, { x: 500, y: 300 }],
  ])('shows the whole card on a smaller page: %s', (_name, pos, pw, ph, want) => {
    expect(fitMonitorPos(pos, 224, 170, pw, ph)).toEqual(want);
  });
});

describe('monitor polls', () => {
  function harness(hidden: () => boolean) {
    const calls: string[] = [];
    const timers: [() => void, number][] = [];
    let visible: (() => void) | null = null;
    const ask = (name: string) => () => {
      calls.push(name);
      return Promise.resolve({});
    };
    const deps: PollDeps = {
      stats: ask('stats'), usage: ask('usage'), limits: ask('limits'), hidden,
      every: (fn, ms) => {
        const t: [() => void, number] = [fn, ms];
        timers.push(t);
        return () => timers.splice(timers.indexOf(t), 1);
      },
      onVisible: (fn) => {
        visible = fn;
        return () => (visible = null);
      },
    };
    const stop = startMonitorPolls(deps, { stats: () => {}, usage: () => {}, limits: () => {} });
    return { calls, timers, stop, visible: () => visible };
  }

  it('asks all three at once, then each on its own period, and stops them all', () => {
    const h = harness(() => false);
    expect(h.calls).toEqual(['stats', 'usage', 'limits']);
    expect(h.timers.map((t) => t[1])).toEqual([2000, 30000, 90000]);
    h.timers[0][0]();
    expect(h.calls.at(-1)).toBe('stats');
    h.stop();
    expect(h.timers).toHaveLength(0);
    expect(h.visible()).toBeNull();
  });

  it('makes no call while the page is hidden', () => {
    let hidden = true;
    const h = harness(() => hidden);
    h.timers.forEach(([fn]) => fn());
    expect(h.calls).toEqual([]);
    hidden = false;
    h.visible()!();
    expect(h.calls).toEqual(['stats', 'usage', 'limits']);
  });
});

describe('music player', () => {
  afterEach(() => setMusicDeps(null));

  it('counts a player that needs a new sign-in as not connected', () => {
    expect(isConnected(readNowPlaying({ connected: true, needs_reauth: true }))).toBe(false);
    expect(isConnected(readNowPlaying({ connected: true }))).toBe(true);
    expect([clock(null), clock(61.9), clock(5)]).toEqual(['0:00', '1:01', '0:05']);
  });

  it('reports a link the service did not confirm, and a failure by its text', async () => {
    setMusicDeps({ connect: async () => ({ connected: false }) });
    await useMusicPlayer.getState().connect(' id ');
    expect(useMusicPlayer.getState().error).toBe(NOT_CONFIRMED);
    setMusicDeps({ connect: () => Promise.reject('Spotify login timed out') });
    await useMusicPlayer.getState().connect('id');
    expect(useMusicPlayer.getState()).toMatchObject({ error: 'Spotify login timed out', connecting: false });
  });

  it('polls again after a control, even when it failed, and forgets the player on disconnect', async () => {
    const later = vi.fn();
    setMusicDeps({ control: () => Promise.reject('no device'), later, disconnect: () => Promise.reject('x') });
    await useMusicPlayer.getState().control('next');
    expect(later).toHaveBeenCalledWith(expect.any(Function), 250);
    useMusicPlayer.setState({ now: readNowPlaying({ connected: true }), connected: true });
    await useMusicPlayer.getState().disconnect();
    expect(useMusicPlayer.getState()).toMatchObject({ now: null, connected: false });
  });
});
