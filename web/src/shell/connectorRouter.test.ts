import { beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestDb } from '../lib/db/testDb';

const current: { t: ReturnType<typeof openTestDb> | null } = { t: null };
vi.mock('../lib/transport', () => ({
  invoke: (cmd: string, args: Record<string, unknown>) => current.t!.invoke(cmd, args),
  listen: async () => () => {},
}));

const { analyzeText, resumeChat, runBackgroundAi, useBackgroundAi } = await import('./connectorRouter');
const { setAppState, getAppState } = await import('../lib/db');

beforeEach(() => {
  current.t = openTestDb();
});

describe('connector router stand-ins', () => {
  it('reject with their own texts, a cancelled analysis with "Analysis cancelled."', async () => {
    await expect(analyzeText('p', 'archives')).rejects.toThrow('not available yet: analyzeText');
    const aborted = new AbortController();
    aborted.abort();
    await expect(analyzeText('p', 'archives', aborted.signal)).rejects.toThrow('Analysis cancelled.');
    await expect(resumeChat({ id: 'c', origin: null, project_id: null })).rejects.toThrow('not available yet: resumeChat');
  });
});

describe('background work', () => {
  it('follows the stored consent, runs one task of a kind at a time and drops a result that straddles a withdrawal', async () => {
    await setAppState('ai.background', { version: 1, permissions: { notes: true } });
    await useBackgroundAi.getState().load();
    expect(await runBackgroundAi('assets', async () => 'sent')).toBeNull();

    const order: string[] = [];
    let finishFirst!: () => void;
    const first = runBackgroundAi('notes', async (signal) => {
      order.push('first starts');
      await new Promise<void>((r) => (finishFirst = r));
      order.push(signal.aborted ? 'first aborted' : 'first ends');
      return 'one';
    });
    const second = runBackgroundAi('notes', async () => {
      order.push('second starts');
      return 'two';
    });
    await vi.waitFor(() => expect(order).toEqual(['first starts']));
    await useBackgroundAi.getState().setConsent('notes', false);
    finishFirst();
    expect(await first).toBeNull();
    expect(await second).toBeNull();
    expect(order).toEqual(['first starts', 'first aborted']);
    expect(await getAppState('ai.background')).toEqual({ version: 1, permissions: { notes: false, assets: false, companion: false } });

    await useBackgroundAi.getState().setConsent('notes', true);
    expect(await runBackgroundAi('notes', async () => 'three')).toBe('three');
  });
});
