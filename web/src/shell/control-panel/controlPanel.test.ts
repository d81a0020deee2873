import { describe, expect, it } from 'vitest';
import { normaliseServerName } from '../../lib/state/assistants';
import { appToolGrants } from '../appAssistant';
import { defaultAssistantConfig } from '../../lib/state/assistants';
import type { Skill } from '../../lib/db/controlPanel';
import { emptyForm, serverFromForm, splitCommandLine } from './mcpServers';
import { hotkeyText, shortcutGroups } from './shortcuts';
import { shownSection, visibleSections } from './store';
import { nextFocus } from './focusTrap';
import { toggleTool } from './appPage';

describe('MCP servers', () => {
  it.each([
    ['Linear (prod)', 1, 'linear_prod'],
    ['__a--b__', 1, 'a_b'],
    ['  My Server!!  ', 1, 'my_server'],
    ['!!!', 3, 'server_3'],
    ['x'.repeat(50), 1, 'x'.repeat(40)],
  ])('name %j at position %i becomes %j', (name, pos, out) => expect(normaliseServerName(name, pos)).toBe(out));

  it('splits a command line at runs of blanks', () => {
    expect(splitCommandLine('a  b   c')).toEqual({ command: 'a', args: ['b', 'c'] });
    expect(serverFromForm({ ...emptyForm(), name: 'x', commandLine: 'npx' }, [], 'ID')).toEqual({
      id: 'ID', name: 'x', enabled: true, config: { command: 'npx' },
    });
  });

  it('adds a header to an HTTP server only when both its name and value are given', () => {
    const http = { ...emptyForm(), transport: 'http' as const, name: 'Web', url: ' https://h/mcp ' };
    expect(serverFromForm(http, [], 'A')).toMatchObject({ config: { type: 'http', url: 'https://h/mcp' } });
    expect(serverFromForm(http, [], 'A')).not.toHaveProperty('config.headers');
    expect(serverFromForm({ ...http, headerValue: 'Bearer t' }, [], 'A')).toMatchObject({
      config: { headers: { Authorization: 'Bearer t' } },
    });
  });

  it('refuses a second server with the same normalised name', () => {
    const first = serverFromForm({ ...emptyForm(), name: 'Linear', commandLine: 'a' }, [], 'A');
    if ('error' in first) throw new Error(first.error);
    expect(serverFromForm({ ...emptyForm(), name: ' linear ', commandLine: 'b' }, [first], 'B')).toEqual({
      error: 'A server named linear already exists.',
    });
  });
});

describe('app assistant pages', () => {
  const skill: Skill = {
    id: 's', name: 'S', icon: '', accent: '', instructions: 'do', builtin: false,
    tools: [{ kind: 'builtin', name: 'Grep' }, { kind: 'mcp', server: 'linear' }],
  };
  it('ticking one tool turns the restriction on and grants it and the skills’ tools only', () => {
    const cfg = { ...defaultAssistantConfig(), skillIds: ['s'] };
    expect(appToolGrants(cfg, () => skill)).toEqual(['Grep', 'mcp__linear']);
    const next = { ...cfg, ...toggleTool(cfg, { kind: 'builtin', name: 'Read' }) };
    expect(next.toolsCustomized).toBe(true);
    expect(appToolGrants(next, () => skill)).toEqual(['Read', 'Grep', 'mcp__linear']);
    expect(appToolGrants({ ...next, skillIds: [] }, () => undefined)).toEqual(['Read']);
    expect(toggleTool(next, { kind: 'builtin', name: 'Read' }).tools).toEqual([]);
  });
});

describe('Control Panel frame', () => {
  it('hides app pages of apps that are not registered and falls back to plugins', () => {
    const only = (id: string) => (a: string) => a === id;
    expect(visibleSections(only('archives')).map((s) => s.key)).toEqual([
      'plugins', 'providers', 'agents', 'skills', 'app-archives', 'account', 'key', 'theme', 'wallpaper', 'characters', 'mcp', 'shortcuts', 'about',
    ]);
    expect(shownSection('app-vorne', only('archives'))).toBe('plugins');
    expect(shownSection('app-archives', only('archives'))).toBe('app-archives');
  });

  it('moves focus around the ends of the list', () => {
    expect(nextFocus(['a', 'b', 'c'], 'c', false)).toBe('a');
    expect(nextFocus(['a', 'b', 'c'], 'a', true)).toBe('c');
    expect(nextFocus(['a', 'b', 'c'], 'x', false)).toBe('a');
    expect(nextFocus([], null, false)).toBeNull();
  });
});

describe('Shortcuts page', () => {
  it.each([
    ['mod+shift+p', false, 'Ctrl+Shift+P'],
    ['alt+r', false, 'Alt+R'],
    ['ctrl+meta+f', false, 'Ctrl+Win+F'],
    ['mod+backquote', false, 'Ctrl+Backquote'],
    ['mod+shift+p', true, '⌘⇧P'],
  ])('%s on mac=%s reads %s', (hotkey, mac, text) => expect(hotkeyText(hotkey, mac)).toBe(text));

  it('groups the commands with hotkeys by group name, "Other" without one', () => {
    const run = () => {};
    const groups = shortcutGroups([
      { id: 'a', label: 'A', hotkey: 'mod+a', group: 'View', run },
      { id: 'b', label: 'B', hotkey: 'mod+b', run },
      { id: 'c', label: 'C', run, group: 'Dev' },
      { id: 'd', label: 'D', hotkey: 'mod+d', group: 'Claude', run },
    ]);
    expect(groups.map((g) => [g.group, g.rows.map((r) => r.id)])).toEqual([['Claude', ['d']], ['Other', ['b']], ['View', ['a']]]);
  });

  it('lists a binding registered twice once, but keeps two actions on one key', () => {
    const run = () => undefined;
    const groups = shortcutGroups([
      { id: 'a', label: 'Open Lumis', hotkey: 'mod+l', group: 'Desktop', run },
      { id: 'a2', label: 'Open Lumis', hotkey: 'Mod+L', group: 'Assistant', run },
      { id: 'b', label: 'Clear terminal', hotkey: 'mod+l', group: 'Editor', run },
    ]);
    expect(groups.flatMap((g) => g.rows.map((r) => r.id))).toEqual(['a', 'b']);
  });
});
