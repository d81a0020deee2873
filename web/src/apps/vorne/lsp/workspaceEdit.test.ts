import { afterEach, describe, expect, it } from 'vitest';
import { setTransport } from '../../../lib/transport';
import { useToasts } from '../../../shell/toasts';
import { useProjectStore } from '../stores';
import { applyWorkspaceEdit } from './workspaceEdit';
import type { monaco } from '../views/monaco';

describe('workspace edits', () => {
  afterEach(() => setTransport(null));

  it('change files of the open project only; another path is reported and left alone', async () => {
    const disk: Record<string, string> = { '/p/src/a.ts': 'let old = 1;\n', '/etc/passwd': 'root:x:0:0\n' };
    const calls: string[] = [];
    setTransport({
      kind: 'http',
      invoke: async <T,>(cmd: string, args?: object) => {
        const a = args as { path: string; contents?: string; content?: string };
        calls.push(`${cmd} ${a.path}`);
        if (cmd === 'read_file') return disk[a.path] as T;
        if (cmd === 'save_file_atomic') disk[a.path] = (a.contents ?? a.content) as string;
        return null as T;
      },
      listen: async () => () => {},
    });
    useProjectStore.setState({ active: { id: 'P', name: 'p', root_path: '/p', last_opened_at: 0 } });
    const m = { editor: { getModel: () => null }, Uri: { file: (p: string) => p } } as unknown as typeof monaco;
    const edit = (text: string) => [{ range: { start: { line: 0, character: 4 }, end: { line: 0, character: 7 } }, newText: text }];
    const n = await applyWorkspaceEdit(m, { changes: { 'file:///p/src/a.ts': edit('renamed'), 'file:///etc/passwd': edit('evil') } });
    expect(n).toBe(1);
    expect(disk['/p/src/a.ts']).toBe('let renamed = 1;\n');
    expect(disk['/etc/passwd']).toBe('root:x:0:0\n');
    expect(calls.some((c) => c.endsWith('/etc/passwd'))).toBe(false);
    expect(useToasts.getState().visible.map((t) => t.title)).toContain('Edit failed for passwd');
    expect(await applyWorkspaceEdit(m, {})).toBe(0);
  });
});
