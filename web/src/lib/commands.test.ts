import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { readFileSync } from 'node:fs';
// @ts-expect-error plain JavaScript build script
import { generate, parseTable, DIRECT, tablePath, outputPath } from '../../scripts/gen-commands.mjs';
import { nativeCommands } from './commands.generated';
import { setTransport, type Transport } from './transport';
import { registerUiRun, uiRunIdFor } from './uiRuns';

let calls: { cmd: string; args: unknown }[] = [];
const recorder: Transport = {
  kind: 'native',
  invoke: async (cmd, args) => {
    calls.push({ cmd, args });
    return null as never;
  },
  listen: async () => () => {},
};

beforeEach(() => {
  calls = [];
  setTransport(recorder);
});
afterEach(() => setTransport(null));

describe('generated command wrappers', () => {
  it('are current with the native command table', () => {
    const table = readFileSync(tablePath, 'utf8');
    expect(readFileSync(outputPath, 'utf8')).toBe(generate(table));
  });

  it('cover every command but the directly invoked ones', () => {
    const rows = parseTable(readFileSync(tablePath, 'utf8'));
    expect(rows).toHaveLength(155);
    expect(DIRECT.size).toBe(14);
    const names = Object.keys(nativeCommands);
    expect(names).toHaveLength(141);
    for (const r of rows) {
      const camel = r.name.replace(/_([a-z0-9])/g, (_: string, c: string) => c.toUpperCase());
      expect(names.includes(camel)).toBe(!DIRECT.has(r.name));
    }
  });

  it('send arguments in declared order with their defaults', async () => {
    const cases: [() => Promise<unknown>, string, unknown][] = [
      [() => nativeCommands.readDirTree('/p'), 'read_dir_tree', { path: '/p', maxDepth: 6 }],
      [() => nativeCommands.searchInFiles('/r', 'q'), 'search_in_files',
        { root: '/r', query: 'q', caseSensitive: false, maxResults: 2000 }],
      [() => nativeCommands.learnClaudeCall('p', 'm'), 'learn_claude_call', { prompt: 'p', model: 'm', allowWeb: false }],
      [() => nativeCommands.inlineEditRun('s', 'p', {}), 'inline_edit_run', { streamId: 's', prompt: 'p', ctx: {}, mode: null }],
      [() => nativeCommands.messagesChatRun('c', 's', []), 'messages_chat_run',
        { chatId: 'c', system: 's', messages: [], tools: null, model: null }],
      [() => nativeCommands.tavrinDispatchTask('t'), 'tavrin_dispatch_task', { taskId: 't', projectRoot: null }],
      [() => nativeCommands.scanlarkWebsiteRip('u'), 'scanlark_website_rip', { url: 'u', model: null }],
      [() => nativeCommands.piStatus(), 'pi_status', {}],
      [() => nativeCommands.systemStats(), 'system_stats', undefined],
      [() => nativeCommands.assetStoreBytes(new Uint8Array([1, 255]), 'a.png', 'image/png'), 'asset_store_bytes',
        { bytes: [1, 255], suggestedName: 'a.png', mimeTypeHint: 'image/png' }],
      [() => nativeCommands.uiBridgeRespond('req-1', false, null, 'boom'), 'ui_bridge_respond',
        { requestId: 'req-1', ok: false, data: null, error: 'boom' }],
    ];
    for (const [call, cmd, args] of cases) {
      calls = [];
      await call();
      expect(calls).toEqual([{ cmd, args }]);
      if (args) expect(Object.keys(calls[0].args as object)).toEqual(Object.keys(args as object));
    }
  });

  it('add the chat’s UI run id to agent sends, first for cli_send', async () => {
    await nativeCommands.claudeSend('chat-a', 'hi', null, null);
    expect(calls[0].args).toEqual({
      chatId: 'chat-a', prompt: 'hi', projectRoot: null, sessionId: null, imagePath: null, model: null,
      systemAppend: null, allowedTools: null, uiRunId: null,
    });

    const end = registerUiRun('chat-b');
    const runId = uiRunIdFor('chat-b');
    expect(runId).toMatch(/^[0-9A-HJKMNP-TV-Z]{26}$/);
    await nativeCommands.cliSend('codex', 'chat-b', 'p', '/r', null, 'm', 's');
    expect(Object.keys(calls[1].args as object)[0]).toBe('uiRunId');
    expect((calls[1].args as { uiRunId: string }).uiRunId).toBe(runId);
    await nativeCommands.runtimeSend('chat-b', 'prov', 'm', 's', [], []);
    await nativeCommands.cursorSend('chat-b', 'p', null, null, 'm', 's', 'k');
    for (const c of calls.slice(2)) {
      const keys = Object.keys(c.args as object);
      expect(keys[keys.length - 1]).toBe('uiRunId');
      expect((c.args as { uiRunId: string }).uiRunId).toBe(runId);
    }
    end();
    expect(uiRunIdFor('chat-b')).toBeNull();
  });
});
