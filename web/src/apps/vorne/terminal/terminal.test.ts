import { afterEach, describe, expect, it, vi } from 'vitest';
import { runInDavaduruAction } from '../plugin';
import { liveSessions, recentTerminalOutput, useShownProject } from './store';
import { useProjectStore, type Project } from '../stores';
import { nativeCommands } from '../../../lib/commands.generated';
import { InputQueue } from './inputQueue';
import { terminalClaims, terminalKey, type TerminalKey } from './keys';
import type { KeyLike } from '../../../shell/hotkeys';

// Which terminals run their shell: set by the test instead of a real session.
const running = vi.hoisted(() => new Set<string>());
vi.mock('./session', async (original) => ({ ...(await original<typeof import('./session')>()), sessionRunning: (id: string) => running.has(id) }));

describe('terminals', () => {
  afterEach(() => {
    liveSessions.clear();
    vi.useRealTimers();
  });

  it('gives the shown project\'s newest session\'s last lines without trailing blank ones', () => {
    useShownProject.setState({ id: 'P' });
    expect(recentTerminalOutput()).toBe('');
    liveSessions.set('a', { project: 'P', lines: () => ['old'] });
    liveSessions.set('b', { project: 'P', lines: () => ['1', '2', '3', '', '  '] });
    // A newer session of a project left, still running, is not this project's output.
    liveSessions.set('c', { project: 'Q', lines: () => ['other'] });
    expect(recentTerminalOutput(2)).toBe('2\n3');
  });

  it('refuses an empty command, refuses at once without a project, and waits for a slow terminal', async () => {
    await expect(runInDavaduruAction({ command: '   ' })).rejects.toThrow('command must be a non-empty string of at most 20000 characters');
    await expect(runInDavaduruAction({ command: 'x'.repeat(20_001) })).rejects.toThrow('at most 20000 characters');
    useProjectStore.setState({ active: null });
    await expect(runInDavaduruAction({ command: 'ls' })).rejects.toThrow('no project is open');

    useProjectStore.setState({ active: { id: 'p', name: 'p', root_path: '/tmp/p', last_opened_at: 0 } as Project });
    useShownProject.setState({ id: 'p' });
    const writes: unknown[][] = [];
    const write = vi.spyOn(nativeCommands, 'davaduruWrite').mockImplementation(async (...a) => (writes.push(a), null));
    vi.useFakeTimers();
    // The terminal opens after 10 seconds: the line goes to it.
    const run = runInDavaduruAction({ command: 'ls' });
    await vi.advanceTimersByTimeAsync(10_000);
    running.add('main-p');
    await vi.advanceTimersByTimeAsync(200);
    await expect(run).resolves.toBeNull();
    expect(writes).toEqual([['main-p', 'ls\n']]);

    running.clear();
    const never = runInDavaduruAction({ command: 'ls' });
    const failed = expect(never).rejects.toThrow('davaduru did not start within 30 seconds');
    await vi.advanceTimersByTimeAsync(30_100);
    await failed;
    write.mockRestore();
    useProjectStore.setState({ active: null });
  });
});

describe('terminal input', () => {
  it('sends a key at once and joins keys typed during a send into one ordered write', async () => {
    const sent: string[] = [];
    const settle: Array<() => void> = [];
    const q = new InputQueue((d) => {
      sent.push(d);
      return new Promise<void>((ok, fail) => settle.push(d === 'b' ? () => fail('gone') : ok));
    });
    q.push('a');
    expect(sent).toEqual(['a']);
    q.push('b');
    q.push('c');
    q.push('\r');
    expect(sent).toEqual(['a']);
    settle.shift()!();
    await vi.waitFor(() => expect(sent).toEqual(['a', 'bc\r']));
    settle.shift()!();
    await Promise.resolve();
    q.push('b');
    await vi.waitFor(() => expect(sent).toEqual(['a', 'bc\r', 'b']));
    // a failed write does not stop the keys after it
    q.push('x');
    settle.shift()!();
    await vi.waitFor(() => expect(sent).toEqual(['a', 'bc\r', 'b', 'x']));
  });
});

describe('keys in a focused terminal', () => {
  const k = (code: string, mods: string, key = ''): KeyLike => ({
    key, code, ctrlKey: mods.includes('c'), shiftKey: mods.includes('s'), altKey: mods.includes('a'), metaKey: mods.includes('m'),
  });
  const cases: [string, TerminalKey | null, KeyLike][] = [
    // what a shell or vim reads, editor shortcuts or not
    ...'WAEKURDLPNBFSJT'.split('').map((l): [string, TerminalKey, KeyLike] => [`Ctrl+${l}`, 'program', k(`Key${l}`, 'c')]),
    ['Ctrl+[', 'program', k('BracketLeft', 'c')],
    ['Ctrl+\\', 'program', k('Backslash', 'c')],
    ['Ctrl+Space', 'program', k('Space', 'c')],
    ['Alt+B', 'program', k('KeyB', 'a')],
    ['Alt+Shift+R', 'program', k('KeyR', 'as')],
    ['Ctrl+Alt+H', 'program', k('KeyH', 'ca')],
    ['Ctrl+W without a code', 'program', k('', 'c', 'w')],
    ['Ctrl+Shift+C', 'copy', k('KeyC', 'cs')],
    ['Ctrl+Shift+V', 'paste', k('KeyV', 'cs')],
    // the window's: Ctrl+Shift, Cmd, and keys the emulator sends nothing for
    ['Ctrl+Shift+P', null, k('KeyP', 'cs')],
    ['Ctrl+Shift+F', null, k('KeyF', 'cs')],
    ['Cmd+W', null, k('KeyW', 'm')],
    ['Ctrl+1', null, k('Digit1', 'c')],
    ['Ctrl+`', null, k('Backquote', 'c')],
    ['Ctrl+Alt+Left', null, k('ArrowLeft', 'ca')],
    ['a plain letter', null, k('KeyW', '')],
  ];
  it.each(cases)('%s -> %s', (_name, want, e) => expect(terminalKey(e)).toBe(want));
});

describe('keys a focused terminal passes to the workstation', () => {
  const k = (code: string, mods: string): KeyLike => ({
    key: '', code, ctrlKey: mods.includes('c'), shiftKey: mods.includes('s'), altKey: mods.includes('a'), metaKey: false,
  });
  // Keys of commands on the list reach the app; every other key a shell reads stays the shell's,
  // also when an app command uses it (Ctrl+W closes a tab, Ctrl+L summons the assistant).
  it.each([
    ['Ctrl+K (Spotlight)', k('KeyK', 'c'), true],
    ['Ctrl+3 (a window switch)', k('Digit3', 'c'), true],
    ['Ctrl+` (the terminal toggle)', k('Backquote', 'c'), true],
    ['Ctrl+M (minimize, a Return in the shell)', k('KeyM', 'c'), true],
    ['Ctrl+W', k('KeyW', 'c'), false],
    ['Ctrl+L', k('KeyL', 'c'), false],
    ['Ctrl+R', k('KeyR', 'c'), false],
  ] as const)('%s passes: %s', async (_name, e, passes) => {
    const { commandRegistry } = await import('../../../shell/commands');
    const { passesTerminal } = await import('../../../shell/hotkeys');
    const offs = [
      ['palette.open', 'mod+k'], ['app.openCanvix', 'mod+3'], ['davaduru.toggle', 'mod+`'], ['window.minimize', 'mod+m'],
      ['file.closeTab', 'mod+w'], ['lumis.toggle', 'mod+l'],
    ].map(([id, hotkey]) => commandRegistry.register({ id, label: id, hotkey, run: () => {} }));
    try {
      expect(passesTerminal(e, false)).toBe(passes);
      expect(terminalKey(e) !== null && !passesTerminal(e, false)).toBe(!passes);
    } finally {
      offs.forEach((off) => off());
    }
  });
});

describe("the editor's navigation keys from a focused terminal", () => {
  const k = (code: string, mods: string): KeyLike => ({
    key: '', code, ctrlKey: mods.includes('c'), shiftKey: mods.includes('s'), altKey: false, metaKey: false,
  });
  it('Go to File, Switch Project and Find in Files reach the editor while they can run; else the shell keeps them', async () => {
    const { commandRegistry } = await import('../../../shell/commands');
    let project = true;
    const offs = [
      commandRegistry.register({ id: 'file.openFile', label: 'Go to File…', hotkey: 'mod+p', app: 'vorne', when: () => project, run: () => {} }),
      commandRegistry.register({ id: 'project.switch', label: 'Switch Project…', hotkey: 'mod+t', app: 'vorne', run: () => {} }),
      commandRegistry.register({ id: 'search.inFiles', label: 'Find in Files', hotkey: 'mod+shift+f', app: 'vorne', run: () => {} }),
      commandRegistry.register({ id: 'file.closeTab', label: 'Close Tab', hotkey: 'mod+w', app: 'vorne', run: () => {} }),
    ];
    try {
      expect(terminalClaims(k('KeyP', 'c'))).toBe(false);
      expect(terminalClaims(k('KeyT', 'c'))).toBe(false);
      expect(terminalClaims(k('KeyF', 'cs'))).toBe(false);
      // Other editor keys a shell reads stay the shell's.
      expect(terminalClaims(k('KeyW', 'c'))).toBe(true);
      expect(terminalClaims(k('KeyR', 'c'))).toBe(true);
      project = false;
      expect(terminalClaims(k('KeyP', 'c'))).toBe(true);
    } finally {
      offs.forEach((off) => off());
    }
  });
});
