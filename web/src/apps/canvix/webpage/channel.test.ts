import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { E, keepsPersisted, PreviewChannel } from './channel';
import { CHANNEL } from './messages';

const msg = (type: string, body: Record<string, unknown> = {}) => ({ channel: CHANNEL, version: 1, type, ...body });

function setup() {
  const events: unknown[] = [];
  const sent: Record<string, unknown>[] = [];
  const guard = { postMessage: (m: Record<string, unknown>) => sent.push(m) } as unknown as Window;
  const channel = new PreviewChannel((e) => events.push(e));
  channel.attach(guard);
  return { channel, guard, events, sent };
}

describe('the preview channel', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('takes well-formed events from its guard frame only', () => {
    const { channel, guard, events } = setup();
    const other = {} as Window;
    channel.receive(other, msg('selection', { selection: null }));
    channel.receive(guard, { ...msg('ready'), version: 2 });
    channel.receive(guard, msg('external-link', { url: 'file:///etc/passwd' }));
    expect(events).toEqual([]);
    channel.receive(guard, msg('external-link', { url: 'https://example.test/' }));
    expect(events).toEqual([{ type: 'external-link', url: 'https://example.test/' }]);
  });

  it('records only once the preview is ready, and matches the result to its request', async () => {
    const { channel, guard, sent } = setup();
    await expect(channel.record()).rejects.toThrow(E.loading);
    channel.receive(guard, msg('ready'));
    const run = channel.record();
    const req = sent.at(-1)!;
    expect(req).toMatchObject({ channel: CHANNEL, version: 1, type: 'record-canvas', durationMs: 6000 });
    expect(req.requestId).toMatch(/^record-\d+-\d+$/);
    channel.receive(guard, msg('record-result', { requestId: 'record-other', bytes: new Uint8Array(1), extension: 'webm' }));
    channel.receive(guard, msg('record-result', { requestId: req.requestId, bytes: new Uint8Array([1, 2]), extension: 'webm' }));
    await expect(run).resolves.toEqual({ bytes: new Uint8Array([1, 2]), extension: 'webm' });
  });

  it('fails a recording that outlasts its time, or whose preview goes away', async () => {
    const { channel, guard } = setup();
    channel.receive(guard, msg('ready'));
    const late = channel.record(1000);
    vi.advanceTimersByTime(1000 + 15_000);
    await expect(late).rejects.toThrow(E.timedOut);
    const closed = channel.record();
    channel.attach(null);
    await expect(closed).rejects.toThrow(E.closed);
    expect(channel.isReady()).toBe(false);
  });
});

describe('pages the preview reports', () => {
  const base = { editing: true, leftEditAt: -Infinity, now: 10_000, switching: false, pageProject: 'p', activeProject: 'p' };
  it.each([
    ['while editing', {}, true],
    ['within a second after editing', { editing: false, leftEditAt: 9000 }, true],
    ['later than a second after editing', { editing: false, leftEditAt: 8999 }, false],
    ['never edited', { editing: false }, false],
    ['during a project switch', { switching: true }, false],
    ['of another project', { activeProject: 'q' }, false],
  ])('%s', (_, over, keep) => {
    expect(keepsPersisted({ ...base, ...over })).toBe(keep);
  });
});
