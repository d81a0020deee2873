import { describe, expect, it, vi } from 'vitest';

// The window's transport: the save dialog answers with a path, the folders with what this user has.
const calls: { cmd: string; args: Record<string, unknown> }[] = [];
const folders: Record<string, string | null> = { Picture: null, Home: '/home/ada' };
vi.mock('../../lib/transport', () => ({
  transportKind: () => 'native',
  invoke: async (cmd: string, args: Record<string, unknown>) => {
    calls.push({ cmd, args });
    if (cmd === 'plugin:path|resolve_directory') {
      const dir = folders[args.directory as string];
      if (!dir) throw 'that folder is not set up for this user';
      return dir;
    }
    if (cmd === 'plugin:dialog|save') return `/mnt/work/exports/${String(args.defaultPath).split('/').pop()}`;
    return null;
  },
  listen: async () => () => {},
}));
vi.mock('../../lib/commands.generated', () => ({ nativeCommands: { canvixSaveBytes: async () => null } }));

const dialogPaths = () => calls.filter((c) => c.cmd === 'plugin:dialog|save').map((c) => c.args.defaultPath);
const bytes = new Uint8Array([1]);

describe('the export dialog', () => {
  it('opens in Pictures, else home, and then where the last export went', async () => {
    folders.Picture = '/home/ada/Pictures';
    let { downloadFile } = await import('./exporting');
    await downloadFile('a.png', bytes, 'image/png');
    await downloadFile('b.svg', bytes, 'image/svg+xml');
    // A user without a Pictures folder, in a fresh session.
    vi.resetModules();
    folders.Picture = null;
    ({ downloadFile } = await import('./exporting'));
    await downloadFile('c.png', bytes, 'image/png');
    expect(dialogPaths()).toEqual(['/home/ada/Pictures/a.png', '/mnt/work/exports/b.svg', '/home/ada/c.png']);
  });
});
