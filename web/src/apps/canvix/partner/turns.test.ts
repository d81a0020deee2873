import { beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestDb } from '../../../lib/db/testDb';

const current: { t: ReturnType<typeof openTestDb> | null } = { t: null };
const calls: { cmd: string; args: Record<string, any> }[] = [];
let answer: (cmd: string, args: Record<string, any>) => Promise<unknown> = async () => null;
vi.mock('../../../lib/transport', () => ({
  invoke: (cmd: string, args: Record<string, any> = {}) => {
    if (cmd.startsWith('plugin:sql')) return current.t!.invoke(cmd, args);
    calls.push({ cmd, args });
    return answer(cmd, args);
  },
  listen: async () => () => {},
}));

const { createPageHandlers, defaultDeps } = await import('../../../lib/pageListeners');
const { useAssistantThreads, readThreadMessages, stopRailTurn, wireAssistantListeners } = await import('../../../shell/assistantThreads');
const { useProviders } = await import('../../../shell/providers');
const { resetRouterForTests } = await import('../../../shell/connectorRouter');
const { sendPartnerTurn, usePartner, wirePartner } = await import('./turns');
const { docOps, useCanvixDoc } = await import('../store');

wireAssistantListeners();
wirePartner();
const h = createPageHandlers({ ...defaultDeps, warn: () => {}, schedule: (fn) => fn() });
const thread = () => useAssistantThreads.getState().threads.canvix;
// The thread's reply as stored and read back.
const storedReply = async () => {
  const row = () => (current.t!.db.prepare("SELECT messages_json FROM chats WHERE origin = 'canvix'").all() as { messages_json: string }[])[0];
  await vi.waitFor(() => expect(row() && readThreadMessages(row()!.messages_json)).toHaveLength(2));
  return readThreadMessages(row()!.messages_json)[1];
};
const SVG = 'Here:\n```svg\n<svg viewBox="0 0 10 10"><rect width="10" height="10"/></svg>\n```';

beforeEach(async () => {
  current.t = openTestDb();
  calls.length = 0;
  docOps.reset();
  resetRouterForTests();
  useAssistantThreads.getState().newThread('canvix');
  useProviders.setState({ providers: [], loaded: false });
  await useProviders.getState().load();
});

// A partner turn whose send command fails with `text` once `fail` is called, as an agent's does
// after its exit was told.
async function turnThatFails() {
  let fail!: (text: string) => void;
  answer = (cmd) => (cmd.endsWith('_send') ? new Promise((_r, reject) => (fail = reject)) : Promise.resolve(null));
  const sent = sendPartnerTurn({ display: 'a star', prompt: 'a star' }, 'illustrate');
  await vi.waitFor(() => expect(calls.some((c) => c.cmd === 'claude_send')).toBe(true));
  return { chatId: thread().threadId, sent, fail: (text: string) => fail(text) };
}

describe('a design partner turn that ends badly', () => {
  it('killed after part of a drawing: the reply keeps its failure and the drawing is not placed', async () => {
    const killed = 'The agent stopped unexpectedly (killed by a signal: SIGKILL).';
    const { chatId, sent, fail } = await turnThatFails();
    h['claude:event']({ chatId, event: { type: 'assistant', message: { id: 'm', content: [{ type: 'text', text: SVG }] } } });
    h['claude:exit']({ chatId, code: null, error: killed });
    fail(killed);
    await sent;
    await vi.waitFor(() => expect(usePartner.getState().running).toBe(false));
    expect(thread()).toMatchObject({ running: false, error: killed });
    expect(thread().messages[1]).toMatchObject({ content: SVG, error: killed });
    expect(useCanvixDoc.getState().shapes).toHaveLength(0);
    expect(await storedReply()).toMatchObject({ content: SVG, error: killed });
  });

  it('stopped: the reply stays Stopped, and the kill its send complains of is no failure', async () => {
    const { chatId, sent, fail } = await turnThatFails();
    answer = async () => null;
    await stopRailTurn('canvix', 'claude-sonnet-5');
    h['claude:exit']({ chatId, code: 143, error: 'Cancelled by the user' });
    fail('Cancelled by the user');
    await sent;
    expect(thread()).toMatchObject({ running: false, error: null });
    expect(thread().messages[1]).toMatchObject({ stopped: true });
    expect(thread().messages[1].error).toBeUndefined();
    expect(await storedReply()).toMatchObject({ content: '', stopped: true });
  });
});
