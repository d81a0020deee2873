import { describe, expect, it, vi } from 'vitest';
import { createProjectTree, cutTree, SHARED_MS, type TreeNode } from './projectTree';

const file = (path: string): TreeNode => ({ name: path.split('/').pop()!, path, is_dir: false });
const dir = (path: string, children: TreeNode[]): TreeNode => ({ name: path.split('/').pop()!, path, is_dir: true, children });

// /p/a.txt, /p/d1/b.txt, /p/d1/d2/c.txt, /p/d1/d2/d3/ (empty)
const TREE = dir('/p', [file('/p/a.txt'), dir('/p/d1', [file('/p/d1/b.txt'), dir('/p/d1/d2', [file('/p/d1/d2/c.txt'), dir('/p/d1/d2/d3', [])])])]);

describe('the shared project tree', () => {
  it('is read once for readers of any depth while the files are unchanged, and again after', async () => {
    let now = 0;
    const read = vi.fn(async () => TREE);
    const t = createProjectTree({ read, now: () => now });
    const [explorer, quick, index] = await Promise.all([t.tree('/p', 6, 1), t.tree('/p', 8, 1), t.tree('/p', 10, 1)]);
    expect(read).toHaveBeenCalledTimes(1);
    expect(read).toHaveBeenCalledWith('/p', 10);
    expect([explorer, quick, index]).toEqual([TREE, TREE, TREE]);

    await t.tree('/p', 6, 2); // the files changed
    await t.tree('/p', 6, 2, true); // the reader changed them itself
    await t.tree('/q', 6, 2); // another project
    expect(read).toHaveBeenCalledTimes(4);
    now += SHARED_MS + 1; // long after: read again, whatever the version says
    await t.tree('/q', 6, 2);
    expect(read).toHaveBeenCalledTimes(5);
  });

  it('reads again after a failed read', async () => {
    const read = vi.fn().mockRejectedValueOnce(new Error('gone')).mockResolvedValue(TREE);
    const t = createProjectTree({ read, now: () => 0 });
    await expect(t.tree('/p', 6, 1)).rejects.toThrow('gone');
    await expect(t.tree('/p', 6, 1)).resolves.toBe(TREE);
  });

  it.each([
    [0, ['/p/a.txt', '/p/d1/'], ['/p/d1']],
    [1, ['/p/a.txt', '/p/d1/', '/p/d1/b.txt', '/p/d1/d2/'], ['/p/d1/d2']],
    [2, ['/p/a.txt', '/p/d1/', '/p/d1/b.txt', '/p/d1/d2/', '/p/d1/d2/c.txt', '/p/d1/d2/d3/'], []],
  ])('cut to depth %i lists what a read to that depth lists', (depth, listed, emptied) => {
    const out: string[] = [];
    const walk = (n: TreeNode) => n.children?.forEach((c) => (out.push(c.is_dir ? `${c.path}/` : c.path), walk(c)));
    const cut = cutTree(TREE, depth, 10);
    walk(cut);
    expect(out).toEqual(listed);
    for (const p of emptied) expect(out.filter((x) => x.startsWith(`${p}/`) && x !== `${p}/`)).toEqual([]);
    // What needed no cut is the same object; the tree read is never changed.
    expect(cut.children![0]).toBe(TREE.children![0]);
    expect(TREE.children![1].children!.length).toBe(2);
  });
});
