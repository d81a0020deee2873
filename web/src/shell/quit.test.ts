import { describe, it, expect, vi } from 'vitest';
import { quitController, collectRisks, addQuitRisks, quittingReason, RISK_ORDER, QUIT_QUESTION, type QuitDeps } from './quit';

const ID1 = '01HZX3V6M8Q9R2S4T5V6W7X8Y9';
const ID2 = '01HZX3V6M8Q9R2S4T5V6W7X8YA';

function setup(over: Partial<QuitDeps> = {}, pendingId: string | null = null) {
  const log: string[] = [];
  let emit: (p: unknown) => void = () => {};
  const deps: QuitDeps = {
    risks: () => [],
    subscribe: async (cb) => {
      emit = cb;
      log.push('subscribed');
      return () => void log.push('unsubscribed');
    },
    pending: async () => pendingId,
    decide: async (id, allow) => void log.push(`decide ${id} ${allow}`),
    confirm: async (m) => (log.push(`confirm ${m}`), false),
    notify: async (m) => void log.push(`notify ${m}`),
    freeze: () => (log.push('freeze'), () => void log.push('unfreeze')),
    nextTurn: async () => {},
    ...over,
  };
  const c = quitController(deps);
  return { c, log, emit: (p: unknown) => emit(p) };
}

describe('quit check', () => {
  it('approves at once when nothing is at risk and answers a quit requested before it listened', async () => {
    const { c, log } = setup({}, ID1);
    await c.ready;
    expect(log).toEqual(['subscribed', 'freeze', `decide ${ID1} true`]);
    await c.request(ID2);
    expect(log).toHaveLength(3);
  });

  it('writes settings still waiting for their delay before an approved quit, and quits even when that fails', async () => {
    const flush = vi.fn(async () => void 0);
    const ok = setup({ flush: async () => (await flush(), void 0) }, ID1);
    await ok.c.ready;
    expect(flush).toHaveBeenCalledTimes(1);
    const failing = setup({ flush: async () => Promise.reject(new Error('disk is full')) }, ID2);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await failing.c.ready;
    expect(failing.log).toContain(`decide ${ID2} true`);
    const refused = setup({ risks: () => ['r'], flush }, ID1);
    await refused.c.ready;
    expect(flush).toHaveBeenCalledTimes(1);
  });

  it('ignores ids that are not ULIDs or repeat the last one', async () => {
    const { c, log } = setup({ confirm: async () => false, risks: () => ['r'] });
    await c.ready;
    for (const bad of [null, 42, 'req-1', ID1.toLowerCase(), '01HZX3V6M8Q9R2S4T5V6W7X8YI']) await c.request(bad);
    expect(log).toEqual(['subscribed']);
    await c.request(ID1);
    await c.request(ID1);
    expect(log.filter((l) => l.startsWith('decide'))).toEqual([`decide ${ID1} false`]);
  });

  it('lists the risks in the confirmation and keeps working when refused', async () => {
    const { c, log } = setup({ risks: () => ['Startup is still in progress.', 'Two files are unsaved.'] });
    await c.ready;
    await c.request(ID1);
    expect(log.slice(1)).toEqual([
      'freeze',
      `confirm • Startup is still in progress.\n• Two files are unsaved.\n\n${QUIT_QUESTION}`,
      `decide ${ID1} false`,
      'unfreeze',
    ]);
  });

  it('refuses the quit and says so when the check fails', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { c, log } = setup({
      risks: () => ['x'],
      confirm: async () => Promise.reject('dialog refused'),
    });
    await c.ready;
    await c.request(ID1);
    expect(log.slice(1)).toEqual([
      'freeze',
      `decide ${ID1} false`,
      'unfreeze',
      'notify Vorne could not complete its quit check and has stayed open. Save your work before trying again.',
    ]);
    expect(errors).toHaveBeenCalledWith('Quit check failed', 'dialog refused');
    errors.mockRestore();
  });

  it('collects each risk once, startup first while loading', () => {
    const sources = [() => ['a', 'b'], () => ['a']];
    expect(collectRisks(false, sources)).toEqual(['Startup is still in progress.', 'a', 'b']);
    expect(collectRisks(true, [])).toEqual([]);
  });

  it('lists registered risks in their fixed order, whenever their owners registered', () => {
    const offs = [
      addQuitRisks(() => ['3 Vorne file(s) have unsaved changes. Save them before quitting.'], RISK_ORDER.files),
      addQuitRisks(() => ['plugin busy'], RISK_ORDER.pluginBusy),
      addQuitRisks(() => ['recovery'], RISK_ORDER.recovery),
      addQuitRisks(() => ['1 Archives note(s) have unsaved changes or pending writes.'], RISK_ORDER.notes),
    ];
    expect(collectRisks(true)).toEqual([
      'recovery',
      '1 Archives note(s) have unsaved changes or pending writes.',
      '3 Vorne file(s) have unsaved changes. Save them before quitting.',
      'plugin busy',
    ]);
    offs.forEach((off) => off());
    expect(collectRisks(true)).toEqual([]);
  });

  it.each([
    ['Wait for the Vorne editor tool call to finish before disabling the plugin.', 'Wait for the Vorne editor tool call to finish before quitting.'],
    ['Save the document before disabling Canvix.', 'Save the document before quitting.'],
    ['Finish the export before disabling it.', 'Finish the export before disabling it.'],
  ])('words a plug-in reason for quitting: %s', (reason, worded) => {
    expect(quittingReason(reason)).toBe(worded);
  });
});
