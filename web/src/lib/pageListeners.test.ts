import { describe, it, expect, vi, afterEach } from 'vitest';
import { createPageHandlers, installPageListeners, PAGE_EVENTS, defaultDeps, EDITOR_BUSY_REASON, type ListenerDeps, type AssistantThread } from './pageListeners';
import { internalEvents } from './internalEvents';
import { registerUiRun, uiRunIdFor } from './uiRuns';

let offs: (() => void)[] = [];
afterEach(() => offs.splice(0).forEach((o) => o()));

function published(...names: string[]) {
  const got: [string, unknown][] = [];
  names.forEach((n, i) => offs.push(internalEvents.register('@test/spy', `spy-${n}-${i}`, n, (p) => void got.push([n, p]))));
  return got;
}

function deps(over: Partial<ListenerDeps> = {}): ListenerDeps {
  return { ...defaultDeps, warn: () => {}, schedule: (fn) => fn(), ...over };
}

const toolUse = (chatId: string, id: string, name: string) => ({
  chatId, event: { type: 'assistant', message: { content: [{ type: 'tool_use', id, name, input: {} }] } },
});
const toolResult = (chatId: string, id: string, isError = false) => ({
  chatId, event: { type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: id, is_error: isError }] } },
});

describe('page-wide listeners', () => {
  it('subscribe to the 19 events in order and end them all', async () => {
    const order: string[] = [];
    let ended = 0;
    const off = await installPageListeners(deps(), async (name) => {
      order.push(name);
      return () => void ended++;
    });
    expect(order).toEqual([...PAGE_EVENTS]);
    expect(order).toHaveLength(20);
    off();
    expect(ended).toBe(20);
  });

  it('republish inline, Command Center, Scanlark, file and git events under their page names', () => {
    const got = published('vorne.inline.delta', 'vorne.inline.error', 'cc:exit', 'scanlark:website', 'vorne.file.refresh', 'vorne.git.refresh');
    const h = createPageHandlers(deps());
    h['inline:delta']({ streamId: 's', text: 'a' });
    h['inline:error']({ streamId: 's', message: 'm' });
    h['cc:exit']({ runId: 'r', code: 0, error: null });
    h['scanlark:website']({ id: 'rip_1' });
    h['fs:changed']({ paths: ['/a'] });
    h['fs:changed']({ paths: ['/b'] });
    h['davaduru:data']({ ptyId: 'p', data: 'x' });
    h['git:changed'](null);
    expect(got).toEqual([
      ['vorne.inline.delta', { streamId: 's', text: 'a' }],
      ['vorne.inline.error', { streamId: 's', message: 'm' }],
      ['cc:exit', { runId: 'r', code: 0, error: null }],
      ['scanlark:website', { id: 'rip_1' }],
      ['vorne.file.refresh', null],
      ['vorne.file.refresh', null],
      ['vorne.file.refresh', null],
      ['vorne.git.refresh', null],
    ]);
  });

  it('run only the three playback hotkeys and ignore board events while Tavrin is disabled', () => {
    const controls: string[] = [];
    const applied: unknown[] = [];
    let tavrin = false;
    const h = createPageHandlers(deps({
      musicControl: (a) => void controls.push(a),
      tavrinEnabled: () => tavrin,
      applyTavrinTask: (p) => void applied.push(p),
    }));
    for (const p of ['playpause', 'next', 'previous', 'stop', 'NEXT', null, { action: 'next' }]) h['spotify:hotkey'](p);
    expect(controls).toEqual(['playpause', 'next', 'previous']);
    h['tavrin:task']({ taskId: 't', status: 'done' });
    expect(applied).toEqual([]);
    tavrin = true;
    h['tavrin:task']({ taskId: 't', status: 'done' });
    expect(applied).toEqual([{ taskId: 't', status: 'done' }]);
  });

  it('track tool uses: results publish once, errors only release, unknown ids are ignored', () => {
    const got = published('claude:tool-result');
    const released: string[] = [];
    const refresh = vi.fn();
    const holds: [string, string][] = [];
    const h = createPageHandlers(deps({
      editorRegistered: () => true,
      tavrinEnabled: () => true,
      refreshBoard: refresh,
      holdEditorBusy: (key, reason) => {
        holds.push([key, reason]);
        return () => void released.push(key);
      },
    }));
    h['claude:event'](toolUse('c', 't1', 'mcp__vorne__vorne_open_file'));
    h['claude:event'](toolUse('c', 't1', 'mcp__vorne__vorne_open_file'));
    h['claude:event'](toolUse('c', 't2', 'vorne_write_file'));
    h['claude:event'](toolUse('c', 't3', 'vorne_tavrin_create_task'));
    expect(holds).toEqual([['ai-tool:t1', EDITOR_BUSY_REASON], ['ai-tool:t2', EDITOR_BUSY_REASON]]);

    h['claude:event'](toolResult('c', 'never-seen'));
    h['claude:event'](toolResult('c', 't2', true));
    h['claude:event'](toolResult('c', 't1'));
    h['claude:event'](toolResult('c', 't1'));
    h['claude:event'](toolResult('c', 't3'));
    expect(got).toEqual([
      ['claude:tool-result', { toolName: 'mcp__vorne__vorne_open_file' }],
      ['claude:tool-result', { toolName: 'vorne_tavrin_create_task' }],
    ]);
    expect(released).toEqual(['ai-tool:t2', 'ai-tool:t1']);
    expect(refresh).toHaveBeenCalledTimes(1);
  });

  it('release every tool use of a chat on its result or exit, and end its UI run on exit', () => {
    const released: string[] = [];
    const h = createPageHandlers(deps({
      editorRegistered: () => true,
      holdEditorBusy: (key) => () => void released.push(key),
    }));
    h['claude:event'](toolUse('a', 'x1', 'vorne_read_file'));
    h['claude:event'](toolUse('b', 'x2', 'vorne_read_file'));
    h['claude:event']({ chatId: 'a', event: { type: 'result', is_error: false } });
    expect(released).toEqual(['ai-tool:x1']);
    registerUiRun('b');
    const exits = published('vorne.claude.exit');
    h['claude:exit']({ chatId: 'b', code: 1, error: 'died' });
    expect(released).toEqual(['ai-tool:x1', 'ai-tool:x2']);
    expect(uiRunIdFor('b')).toBeNull();
    expect(exits).toEqual([['vorne.claude.exit', { chatId: 'b', code: 1, error: 'died' }]]);
  });

  it('route an app assistant’s chat to its thread and everything else to the editor', () => {
    const log: string[] = [];
    const thread: AssistantThread = {
      running: true,
      setSessionId: (id) => void log.push(`session ${id}`),
      setPending: (t) => void log.push(`pending ${t}`),
      appendPending: (t) => void log.push(`append ${t}`),
      finish: (c) => void log.push(`finish ${c}`),
      setError: (m) => void log.push(`error ${m}`),
      forget: () => void log.push('forget'),
    };
    const sessions: string[] = [];
    const h = createPageHandlers(deps({
      threadOfChat: (id) => (id === 'lumis-1' ? thread : null),
      recordSession: (chat, s) => void sessions.push(`${chat}:${s}`),
    }));
    const editor = published('vorne.claude.event');
    h['claude:event']({ chatId: 'lumis-1', event: { type: 'system', subtype: 'init', session_id: 'S' } });
    h['claude:event']({ chatId: 'lumis-1', event: { type: 'assistant', message: { content: [
      { type: 'text', text: 'Hel' }, { type: 'tool_use', id: 'q', name: 'x' }, { type: 'text', text: 'lo' }] } } });
    h['claude:event']({ chatId: 'lumis-1', event: { type: 'result', is_error: true, errors: ['a', 'b'], total_cost_usd: 0.5 } });
    h['chat:delta']({ chatId: 'lumis-1', text: '!' });
    h['chat:error']({ chatId: 'other', message: 'ignored' });
    h['claude:event']({ chatId: 'editor-1', event: { type: 'stderr', text: 'x' } });
    expect(log).toEqual(['session S', 'pending Hello', 'error a\nb', 'finish 0.5', 'forget', 'append !']);
    expect(sessions).toEqual(['lumis-1:S']);
    expect(editor).toEqual([['vorne.claude.event', { chatId: 'editor-1', event: { type: 'stderr', text: 'x' } }]]);
  });

  it('answer every UI action, with the error message when it fails, and never retry', async () => {
    const replies: unknown[][] = [];
    const h = createPageHandlers(deps({
      runUiAction: async (p) => {
        const kind = (p as { kind: string }).kind;
        if (kind === 'throw') throw new Error('no such window');
        if (kind === 'text') throw 'plain';
        return kind === 'empty' ? undefined : { done: true };
      },
      respondUiAction: async (...args) => {
        replies.push(args);
        throw 'bridge gone';
      },
    }));
    for (const kind of ['ok', 'empty', 'throw', 'text']) h['ui:action']({ requestId: `req-${kind}`, kind });
    h['ui:action']({ kind: 'ok' });
    await new Promise((r) => setTimeout(r, 0));
    expect(replies).toEqual([
      ['req-ok', true, { done: true }, null],
      ['req-empty', true, null, null],
      ['req-throw', false, null, 'no such window'],
      ['req-text', false, null, 'plain'],
    ]);
  });
});
