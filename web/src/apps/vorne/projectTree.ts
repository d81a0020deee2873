// The project's tree, read once for every reader of the same root: the Explorer, quick open and
// the codebase index each want it soon after a project opens, and a tree of tens of thousands of
// files is worth walking and taking in only once. One read, at the deepest depth any of them asks
// for, serves all of them while the files have not changed since (the file-system version the
// reader names) and for a few seconds after it ended; a shallower reader gets it cut to its depth.
import { nativeCommands } from '../../lib/commands.generated';

export interface TreeNode {
  name: string;
  path: string;
  is_dir: boolean;
  children?: TreeNode[];
}

export const SHARED_DEPTH = 10;
/** How long a finished read serves other readers. */
export const SHARED_MS = 10_000;

export interface TreeDeps {
  read(root: string, depth: number): Promise<unknown>;
  now(): number;
}

export function createProjectTree(deps: TreeDeps) {
  let held: { root: string; version: number; tree: Promise<TreeNode>; endedAt: number | null } | null = null;

  /**
   * The tree below `root` to `depth`, as `read_dir_tree` gives it. `version` names the state of the
   * files the reader knows of; `fresh` reads again whatever is held (the reader changed the files).
   */
  function tree(root: string, depth: number, version: number, fresh = false): Promise<TreeNode> {
    if (depth > SHARED_DEPTH) return deps.read(root, depth) as Promise<TreeNode>;
    const stale = held && held.endedAt !== null && deps.now() - held.endedAt > SHARED_MS;
    if (fresh || stale || !held || held.root !== root || held.version !== version) {
      const read = deps.read(root, SHARED_DEPTH) as Promise<TreeNode>;
      const entry: NonNullable<typeof held> = { root, version, tree: read, endedAt: null };
      held = entry;
      read.then(
        () => void (entry.endedAt = deps.now()),
        // A failed read is not kept: the next reader tries again.
        () => void (held === entry && (held = null)),
      );
    }
    return held.tree.then((t) => cutTree(t, depth, SHARED_DEPTH));
  }

  return { tree };
}

/**
 * A tree read to depth `had` as it would have been read to `depth`: folders below the depth are
 * listed without their contents. Parts that need no cutting are the same objects.
 */
export function cutTree(node: TreeNode, depth: number, had: number): TreeNode {
  if (depth >= had || !node.children) return node;
  const cut = (n: TreeNode, left: number): TreeNode => {
    if (!n.children) return n;
    let changed = false;
    const children = n.children.map((c) => {
      if (!c.is_dir || !c.children) return c;
      const next = left === 0 ? (c.children.length ? { ...c, children: [] } : c) : cut(c, left - 1);
      if (next !== c) changed = true;
      return next;
    });
    return changed ? { ...n, children } : n;
  };
  return cut(node, depth);
}

const shared = createProjectTree({ read: (root, depth) => nativeCommands.readDirTree(root, depth), now: () => Date.now() });

export const projectTree = shared.tree;
