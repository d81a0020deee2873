import { describe, expect, it } from 'vitest';
import { checkManifest } from './manifest';
import { satisfies } from './versions';
import { fnv1a } from './hash';
import { resolveCommunity, type InstalledRecord } from './resolve';
import { readFileSync } from 'node:fs';
import { CHANNEL, composeFrameDocument, FrameHost, FRAME_POLICY, FRAME_SCRIPT, RELAY_POLICY, scriptJson, type FrameHostDeps } from './frame';
import { refusedByOuter } from '../../lib/policyInheritance';
import { NOTICE_LIMIT, NOTICE_WINDOW_MS, showPluginNotice, stopPluginNotices } from './notices';
import { useToasts } from '../toasts';

const base = () => ({
  id: '@acme/notes', name: 'Notes', version: '1.2.3', apiVersion: '1', engines: { vorne: '^0.1.0' }, publisher: 'Acme',
  entrypoints: { ui: 'index.html' }, contributes: { apps: [{ id: 'main', name: 'Notes' }] }, permissions: [] as string[],
});

describe('manifest check', () => {
  it('collects every issue at once', () => {
    const m = { ...base(), apiVersion: '2', extra: true, permissions: ['workspace.write'] };
    const r = checkManifest(m);
    expect(r.ok).toBe(false);
    expect(!r.ok && r.issues).toEqual([
      'manifest.extra is not supported',
      'manifest.apiVersion must be 1',
      'manifest.permissions workspace.write requires workspace.read',
    ]);
  });

  it.each([
    ['an empty app description', (m: any) => (m.contributes.apps[0].description = ''), []],
    ['a long version label', (m: any) => (m.version = `1.2.3-${'x'.repeat(80)}+anything goes`), []],
    ['a scoped dependency', (m: any) => (m.dependencies = { '@vorne/editor': '^1.0.0' }), []],
    ['a network origin', (m: any) => (m.permissions = ['network:https://a.example']), []],
    ['a network path', (m: any) => (m.permissions = ['network:https://a.example/']),
      ['manifest.permissions[0] is unknown or invalid']],
    ['a repeated permission', (m: any) => (m.permissions = ['notifications', 'notifications']),
      ['manifest.permissions[1] is duplicated']],
    ['leading zeros', (m: any) => (m.version = '1.02.3'), ['manifest.version must be a semantic version']],
    ['a traversing entry point', (m: any) => (m.entrypoints.ui = '../x.html'),
      ['manifest.entrypoints.ui must be a package-relative path without traversal or a URL']],
    ['an app window too wide', (m: any) => (m.contributes.apps[0].window = { width: 2401 }),
      ['manifest.contributes.apps[0].window.width must be an integer between 320 and 2400']],
    ['a command of no app', (m: any) => (m.contributes.commands = [{ id: 'c', title: 'C', app: 'x' }]),
      ['manifest.contributes.commands[0].app must reference a contributed app']],
    ['nine apps', (m: any) => (m.contributes.apps = Array.from({ length: 9 }, (_, i) => ({ id: `a${i}`, name: 'A' }))),
      ['manifest.contributes.apps exceeds 8 entries']],
    ['a view', (m: any) => (m.contributes.views = [{}]), ['manifest.contributes.views is not available in this host build']],
    ['apps without a page', (m: any) => (m.entrypoints = { background: 'b.js' }),
      ['manifest.contributes.apps requires manifest.entrypoints.ui']],
    ['a blank name', (m: any) => (m.name = '  '), ['manifest.name must be a non-empty string of at most 120 characters']],
  ])('%s', (_what, change, issues) => {
    const m = base();
    change(m);
    const r = checkManifest(m);
    expect(r.ok ? [] : r.issues).toEqual(issues);
  });
});

describe('version ranges', () => {
  it.each([
    ['0.1.0', '^0.1.0', true], ['0.1.9', '^0.1.0', true], ['0.2.0', '^0.1.0', false], ['0.1.0', '^0.2.0', false],
    ['0.1.0', '>=1.0.0', false], ['1.4.0', '^1.0.0', true], ['2.0.0', '^1.0.0', false], ['0.0.3', '^0.0.3', true],
    ['0.0.4', '^0.0.3', false], ['1.2.9', '~1.2.0', true], ['1.3.0', '~1.2.0', false], ['1.0.0', '*', true],
    ['1.0.0', 'latest', true], ['1.0.0', '1.0.0', true], ['1.0.1', '=1.0.0', false], ['1.5.0', '>=1.0.0 <2.0.0', true],
    ['3.0.0', '^1.0.0 || ^3.0.0', true], ['1.0.0', 'banana', false], ['1.0.0', '', false], ['1.0.0-beta', '1.0.0', true],
  ])('%s in %s: %s', (version, range, expected) => {
    expect(satisfies(version, range)).toBe(expected);
  });
});

describe('FNV-1a', () => {
  // Reference values of the 32-bit FNV-1a; "é" is hashed as its two UTF-8 bytes.
  it.each([['', '811c9dc5'], ['a', 'e40c292c'], ['foobar', 'bf9cf968'], ['é', '1e9de8c1']])(
    '%s', (text, hex) => expect(fnv1a(text)).toBe(hex));
});

const record = (m: Record<string, unknown>, over: Partial<InstalledRecord> = {}): InstalledRecord => ({
  manifest: { ...base(), ...m }, enabled: true, quarantined: false, quarantineReason: null, grantedPermissions: [],
  fingerprint: 'f'.repeat(64), installedAt: 1, ...over,
});

describe('resolution', () => {
  it('orders dependencies first and explains what is held back', () => {
    const r = resolveCommunity([
      record({ id: 'app', dependencies: { lib: '^1.0.0', '@vorne/editor': '^1.0.0' } }),
      record({ id: 'lib', version: '1.2.0' }),
      record({ id: 'future', engines: { vorne: '^0.2.0' } }),
      record({ id: 'old-lib-user', dependencies: { lib: '^2.0.0' } }),
      record({ id: 'off', dependencies: {} }, { enabled: false }),
      record({ id: 'needs-off', dependencies: { off: '*' } }),
      record({ id: 'a', dependencies: { b: '*' } }),
      record({ id: 'b', dependencies: { a: '*' } }),
      record({ id: 'broken', apiVersion: '2' }),
    ], ['@vorne/editor']);
    expect(r.order).toEqual(['lib', 'app']);
    expect(r.issues).toEqual({
      future: 'Requires Vorne ^0.2.0; this host is 0.1.0.',
      'old-lib-user': 'Required dependency lib ^2.0.0 is incompatible with 1.2.0.',
      'needs-off': 'Required dependency off is missing or disabled.',
      a: 'Dependency cycle: a → b → a.',
      b: 'Dependency cycle: a → b → a.',
      broken: 'manifest.apiVersion must be 1',
    });
  });

  it('leaves a dependent of a disabled built-in out', () => {
    const records = [record({ id: 'ed', dependencies: { '@vorne/editor': '^1.0.0' } })];
    expect(resolveCommunity(records, []).order).toEqual([]);
    expect(resolveCommunity(records, ['@vorne/editor']).order).toEqual(['ed']);
  });
});

function host(over: Partial<FrameHostDeps> = {}) {
  const posted: Record<string, unknown>[] = [];
  const failures: string[] = [];
  const calls: unknown[] = [];
  let now = 1_000_000;
  const pending: (() => void)[] = [];
  const deps: FrameHostDeps = {
    pluginId: 'p', kind: 'ui',
    plugin: () => ({ name: 'P', grantedPermissions: ['workspace.read'] }),
    invoke: (command, args) => {
      calls.push([command, args]);
      return new Promise<unknown>((resolve) => pending.push(() => resolve({ ok: true })));
    },
    pickFolder: async () => '/tmp/x',
    notify: () => true,
    reportFailure: (r) => failures.push(r),
    take: () => {}, give: () => {},
    post: (m) => posted.push(m),
    now: () => now,
    ...over,
  };
  const h = new FrameHost(deps);
  const msg = (extra: Record<string, unknown>) => ({ channel: CHANNEL, version: 1, sessionId: h.sessionId, ...extra });
  return {
    h, posted, failures, calls, pending, msg,
    tick: (ms: number) => (now += ms),
    request: (id: string, method = 'storage.get', params: unknown = {}) =>
      h.handle(msg({ type: 'request', requestId: id, method, params })),
  };
}

describe('frame host', () => {
  it('answers a ninth concurrent request and a repeated id with the limit text, and keeps the first answer', async () => {
    const t = host();
    for (let i = 1; i <= 8; i++) void t.request(`r-${i}`);
    void t.request('r-9');
    void t.request('r-1');
    expect(t.posted).toEqual([expect.objectContaining({ requestId: 'r-9', ok: false, error: 'too many in-flight plugin requests' })]);
    t.pending.forEach((resolve) => resolve());
    await new Promise((r) => setTimeout(r, 0));
    const first = t.posted.filter((m) => m.requestId === 'r-1');
    expect(first).toEqual([expect.objectContaining({ ok: true, result: { ok: true } })]);
  });

  it('answers the 121st request of a minute with the rate text', async () => {
    const t = host({ invoke: async () => null });
    for (let i = 1; i <= 120; i++) await t.request(`r-${i}`);
    await t.request('r-121');
    expect(t.posted.at(-1)).toEqual(expect.objectContaining({ ok: false, error: 'plugin request rate limit exceeded' }));
    t.tick(60_000);
    await t.request('r-122');
    expect(t.posted.at(-1)).toEqual(expect.objectContaining({ ok: true }));
  });

  it('counts malformed messages on the channel and fails the plug-in at the fifth', () => {
    const t = host();
    for (let i = 0; i < 4; i++) t.h.handle(t.msg({ type: 'request', requestId: 'x', method: 7 }));
    t.h.handle({ type: 'request', method: 'fs.read' });  // not on the channel: ignored
    expect(t.failures).toEqual([]);
    // A documented call that is only too large is answered, and is no strike.
    void t.request('big', 'storage.set', { key: 'k', value: 'x'.repeat(65536) });
    expect(t.posted).toEqual([expect.objectContaining({ requestId: 'big', ok: false, error: 'broker payload exceeds 64 KiB' })]);
    expect(t.calls).toEqual([]);
    expect(t.failures).toEqual([]);
    t.h.handle(t.msg({ type: 'request', requestId: 'y', method: 'storage.get', params: 1n }));
    expect(t.failures).toEqual(['Plugin sent repeated malformed RPC messages.']);
  });

  it('answers a call outside the list, and holds a plug-in that keeps asking by what it asked', () => {
    const t = host();
    for (let i = 1; i <= 4; i++) void t.request(`r-${i}`, 'fs.read', { path: '/etc/passwd' });
    expect(t.posted).toEqual([1, 2, 3, 4].map((i) =>
      expect.objectContaining({ type: 'response', requestId: `r-${i}`, ok: false, error: 'broker method is not supported' })));
    expect(t.calls).toEqual([]);
    expect(t.failures).toEqual([]);
    void t.request('r-5', 'shell.exec');
    expect(t.posted.at(-1)).toEqual(expect.objectContaining({ requestId: 'r-5', ok: false, error: 'broker method is not supported' }));
    expect(t.failures).toEqual(['Plugin kept calling a method it may not use: shell.exec.']);
  });

  it('grants folders only to a ui frame right after a trusted gesture', async () => {
    const t = host({ invoke: async (command) => (command === 'plugin_workspace_grant' ? { id: 'h' } : null) });
    await t.request('a', 'workspace.requestAccess', { mode: 'read' });
    expect(t.posted.at(-1)).toEqual(expect.objectContaining({ error: 'workspace access requires a recent trusted click or key press' }));
    t.h.handle(t.msg({ type: 'gesture', gestureToken: 'forged' }));
    await t.request('b', 'workspace.requestAccess', {});
    expect(t.posted.at(-1)).toEqual(expect.objectContaining({ error: 'workspace access requires a recent trusted click or key press' }));
    t.h.handle(t.msg({ type: 'gesture', gestureToken: t.h.gestureToken }));
    await t.request('c', 'workspace.requestAccess', {});
    expect(t.posted.at(-1)).toEqual(expect.objectContaining({ ok: true, result: { id: 'h' } }));
    await t.request('d', 'workspace.requestAccess', {});  // the gesture was used up
    expect(t.posted.at(-1)).toEqual(expect.objectContaining({ error: 'workspace access requires a recent trusted click or key press' }));
    t.h.handle(t.msg({ type: 'gesture', gestureToken: t.h.gestureToken }));
    t.tick(2000);
    await t.request('e', 'workspace.requestAccess', {});
    expect(t.posted.at(-1)).toEqual(expect.objectContaining({ error: 'workspace access requires a recent trusted click or key press' }));
    t.h.handle(t.msg({ type: 'gesture', gestureToken: t.h.gestureToken }));
    await t.request('f', 'workspace.requestAccess', { mode: 'readwrite' });
    expect(t.posted.at(-1)).toEqual(expect.objectContaining({ error: 'plugin did not receive the requested workspace permission' }));

    const bg = host({ kind: 'background' });
    bg.h.handle(bg.msg({ type: 'gesture', gestureToken: bg.h.gestureToken }));
    await bg.request('a', 'workspace.requestAccess', {});
    expect(bg.posted.at(-1)).toEqual(expect.objectContaining({ error: 'workspace access requires a visible plugin window' }));
  });

  it('hands the desktop a shortcut pressed in the frame only with the frame\'s own gesture token', () => {
    const keys: unknown[] = [];
    const t = host({ desktopKey: (k) => keys.push(k) });
    const ctrlK = { key: 'k', code: 'KeyK', ctrlKey: true, metaKey: false, altKey: false, shiftKey: false };
    t.h.handle(t.msg({ type: 'gesture', gestureToken: 'forged', key: ctrlK }));
    t.h.handle(t.msg({ type: 'gesture', gestureToken: t.h.gestureToken, key: { ...ctrlK, key: 'x'.repeat(41) } }));
    t.h.handle(t.msg({ type: 'gesture', gestureToken: t.h.gestureToken }));
    expect(keys).toEqual([]);
    t.h.handle(t.msg({ type: 'gesture', gestureToken: t.h.gestureToken, key: { ...ctrlK, shiftKey: 'yes' } }));
    expect(keys).toEqual([ctrlK]);
  });

  it('reports runtime errors unless the frame is being removed', () => {
    const t = host();
    t.h.removing = true;
    t.h.handle(t.msg({ type: 'runtime-error', message: 'Sandbox navigation attempt blocked' }));
    expect(t.failures).toEqual([]);
    t.h.removing = false;
    t.h.handle(t.msg({ type: 'runtime-error', message: 'boom' }));
    t.h.handle({ ...t.msg({ type: 'runtime-error', message: 'other session' }), sessionId: 'x' });
    expect(t.failures).toEqual(['Runtime error: boom']);
  });
});

describe('plug-in notices', () => {
  it('name the plug-in, show one at a time, a few a minute, and go when it stops', () => {
    useToasts.setState({ visible: [], queued: [], history: [] });
    const shown = Array.from({ length: NOTICE_LIMIT + 2 }, (_, i) => showPluginNotice('@acme/pal', 'Pal', `Saved ${i}`, 'ok', 1000 + i));
    expect(shown).toEqual([...Array(NOTICE_LIMIT).fill(true), false, false]);
    expect(showPluginNotice('@acme/other', '', 'Hello', undefined, 1000)).toBe(true);
    const { visible, history } = useToasts.getState();
    expect(visible.map((t) => [t.title, t.body])).toEqual([[`Pal: Saved ${NOTICE_LIMIT - 1}`, 'ok'], ['@acme/other: Hello', undefined]]);
    expect(history).toHaveLength(NOTICE_LIMIT + 1);
    expect(showPluginNotice('@acme/pal', 'Pal', 'Later', '', 1000 + NOTICE_WINDOW_MS)).toBe(true);
    stopPluginNotices('@acme/pal');
    expect(useToasts.getState().visible.map((t) => t.title)).toEqual(['@acme/other: Hello']);
  });

  it('a refused notice answers the plug-in with the reason', async () => {
    const t = host({ invoke: async () => ({ title: 'Hi', body: 'there' }), notify: () => false });
    await t.request('n-1', 'notifications.show', { title: 'Hi', body: 'there' });
    expect(t.posted.at(-1)).toEqual(expect.objectContaining({ ok: false, error: 'plugin notification rate limit exceeded' }));
  });
});

describe('frame document', () => {
  it('carries per-frame values only in the inert payload; the host script is the static file, byte for byte', () => {
    const a = composeFrameDocument({ kind: 'background', content: 'x</script><script>alert(1)', sessionId: 's1', gestureToken: 'g1' });
    const b = composeFrameDocument({ kind: 'background', content: 'other()', sessionId: 's2', gestureToken: 'g2' });
    const file = readFileSync(new URL('./frameScript.js', import.meta.url), 'utf8');
    expect(FRAME_SCRIPT).toBe(file);  // its digest is the file's, which the window's policy lists
    expect(a).toContain(`<script>${file}</script>`);
    expect(b).toContain(`<script>${file}</script>`);
    expect(a.match(/<script/g)?.length).toBe(2);  // the inert payload and the host script
    expect(a).not.toContain('</script><script>alert(1)');
    expect(scriptJson('</script>')).toBe('"\\u003c/script>"');
    expect(a).toContain("connect-src 'none'");
    expect(a).toContain('html,body{display:none!important}');
  });

  it('the relay allows all the plug-in frame may load, which keeps the relay policy too', () => {
    expect(refusedByOuter(RELAY_POLICY, FRAME_POLICY, ['frame-src', 'child-src', 'navigate-to'])).toEqual([]);
  });
});
