// The project's file tree with its file operations. Renames and deletes refuse to leave an open
// buffer pointing at a path that no longer exists.
import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { VirtualList } from '../../../shell/VirtualList';
import { nativeCommands } from '../../../lib/commands.generated';
import { errorText } from '../../../shell/errors';
import { toast } from '../../../shell/toasts';
import { confirmDialog, promptDialog } from '../../../shell/dialogs';
import type { MenuItem, MenuAnchor, MenuArea } from '../../../shell/Menu';
import { WindowMenu, windowArea } from './WindowMenu';
import { registerDropZone } from '../../../shell/dropZones';
import { commandRegistry } from '../../../shell/commands';
import { baseName, revealLabel } from '../model/descriptors';
import { isMacPlatform } from '../../../shell/hotkeys';
import * as L from '../model/layout';
import { isUnder, parentDir } from '../model/paths';
import { gitLetter, statusAt, type GitFile } from '../model/git';
import { useGitStatus } from '../git/status';
import { relativeTo } from '../model/paths';
import { projectTree, type TreeNode } from '../projectTree';
import { busy, dirtyPaths, isDirtyBuffer, useBuffers, useEditorNavStore, useFsVersion, useProjectStore, useWorkspace } from '../stores';

export type { TreeNode };

export const RENAME_DIRTY = 'Save the affected file edits before renaming this path. Nothing was renamed.';
export const RENAME_OPEN =
  'Close the files inside this folder before renaming it, so their tabs cannot keep writing to the old paths. Nothing was renamed.';

const openFile = (path: string) =>
  useWorkspace.getState().openTab({ kind: 'file', path }, { label: baseName(path), preferRole: 'editor' });

async function newFile(folder: string, reload: () => Promise<void>, expand: (folder: string) => void) {
  const name = await promptDialog({ title: 'New File', label: `in ${baseName(folder)}`, placeholder: 'component.tsx', confirmLabel: 'Create' });
  if (!name) return;
  const path = `${folder}/${name}`;
  try {
    await busy('file-create', () => nativeCommands.createPath(path, false));
  } catch (e) {
    toast.error(`Couldn't create ${name}`, { body: errorText(e) });
    return;
  }
  expand(folder);
  await reload();
  openFile(path);
  // The new editor takes the keys once it shows (the prompt gave them back to the "+" button,
  // where typing would open the prompt again).
  useEditorNavStore.getState().reveal(path, 1, 1);
}

async function newFolder(folder: string, reload: () => Promise<void>) {
  const name = await promptDialog({ title: 'New Folder', label: `in ${baseName(folder)}`, confirmLabel: 'Create' });
  if (!name) return;
  try {
    await busy('folder-create', () => nativeCommands.createPath(`${folder}/${name}`, true));
  } catch (e) {
    toast.error(`Couldn't create ${name}`, { body: errorText(e) });
    return;
  }
  await reload();
}

/** Why a path may not be renamed now, or null. */
export function renameRefusal(path: string, isDir: boolean): string | null {
  const { buffers } = useBuffers.getState();
  if (Object.entries(buffers).some(([p, b]) => isUnder(p, path) && isDirtyBuffer(b))) return RENAME_DIRTY;
  if (isDir && L.allTabs(useWorkspace.getState().root).some((t) => t.descriptor.kind === 'file' && t.descriptor.path.startsWith(`${path}/`))) {
    return RENAME_OPEN;
  }
  return null;
}

/** Why a new name cannot be given to an item (rename keeps it in its folder), or null. */
export function renameNameRefusal(name: string): string | null {
  if (name.includes('/')) return 'A name cannot contain "/": rename keeps the item in its folder. Nothing was renamed.';
  if (name === '.' || name === '..') return `"${name}" is not a name. Nothing was renamed.`;
  if (name.trim() === '') return 'A name cannot be blank. Nothing was renamed.';
  return null;
}

export const renameExists = (name: string) => `"${name}" already exists in this folder. Nothing was renamed.`;

/** How much of a name Rename selects: a file's name without its extension ("a.test.ts" -> "a.test"). */
export function nameStemLength(node: { name: string; is_dir: boolean }): number {
  const dot = node.name.lastIndexOf('.');
  return node.is_dir || dot <= 0 ? node.name.length : dot;
}

async function renameItem(node: TreeNode, reload: () => Promise<void>) {
  const name = await promptDialog({ title: 'Rename', initialValue: node.name, selection: [0, nameStemLength(node)], confirmLabel: 'Rename' });
  if (!name || name === node.name) return;
  const to = `${parentDir(node.path)}/${name}`;
  const refusal =
    renameNameRefusal(name) ??
    renameRefusal(node.path, node.is_dir) ??
    ((await nativeCommands.pathExists(to).catch(() => false)) ? renameExists(name) : null);
  if (refusal) {
    toast.error(`Couldn't rename ${node.name}`, { body: refusal });
    return;
  }
  try {
    await busy('path-rename', () => nativeCommands.renamePath(node.path, to));
  } catch (e) {
    toast.error(`Couldn't rename ${node.name}`, { body: errorText(e) });
    return;
  }
  const ws = useWorkspace.getState();
  if (!node.is_dir && L.findFileTab(ws.root, node.path)) {
    ws.closeTabsWhere((t) => t.descriptor.kind === 'file' && t.descriptor.path === node.path);
    useBuffers.getState().drop(node.path);
    openFile(to);
  }
  await reload();
}

async function deleteItem(node: TreeNode, reload: () => Promise<void>) {
  const ok = await confirmDialog({
    title: `Delete ${node.name}?`,
    body: 'This deletes it from disk permanently. It cannot be undone.',
    confirmLabel: 'Delete',
    danger: true,
  });
  if (!ok) return;
  try {
    await busy('path-delete', () => nativeCommands.deletePath(node.path));
  } catch (e) {
    toast.error(`Couldn't delete ${node.name}`, { body: errorText(e) });
    return;
  }
  // Everything under a deleted folder goes with it: its tabs and its buffers.
  useWorkspace.getState().closeTabsWhere((t) => t.descriptor.kind === 'file' && isUnder(t.descriptor.path, node.path));
  for (const p of Object.keys(useBuffers.getState().buffers)) if (isUnder(p, node.path)) useBuffers.getState().drop(p);
  await reload();
}

export function FileTree() {
  const project = useProjectStore((s) => s.active);
  const version = useFsVersion((s) => s.version);
  const [tree, setTree] = useState<TreeNode | null>(null);
  const [loading, setLoading] = useState(false);
  const [openDirs, setOpenDirs] = useState<Set<string> | null>(null);
  const [menu, setMenu] = useState<{ anchor: MenuAnchor; area?: MenuArea; items: MenuItem[] } | null>(null);
  // The row that is the tree's one Tab stop: the last one focused.
  const [current, setCurrent] = useState<string | null>(null);
  const root = project?.root_path ?? null;

  // What the tree's own actions and Refresh ask for is read again; a project opened or files
  // changed take the tree other readers share for that state of the files.
  const load = useCallback(async (fresh: boolean) => {
    if (!root) return;
    setLoading(true);
    try {
      const t = (await busy('file-tree-load', () => projectTree(root, 6, useFsVersion.getState().version, fresh))) as TreeNode;
      if (useProjectStore.getState().active?.root_path !== root) return;
      setTree(t);
      setOpenDirs((prev) => prev ?? new Set((t.children ?? []).filter((c) => c.is_dir).map((c) => c.path)));
    } catch (e) {
      console.error('[vorne] file tree not loaded', errorText(e));
    } finally {
      setLoading(false);
    }
  }, [root]);
  const reload = useCallback(() => load(true), [load]);

  useEffect(() => {
    setTree(null);
    setOpenDirs(null);
    void load(false);
  }, [load]);
  useEffect(() => {
    if (version !== 0) void load(false);
  }, [version]); // eslint-disable-line react-hooks/exhaustive-deps

  const toggle = useCallback(
    (p: string) =>
      setOpenDirs((prev) => {
        const next = new Set(prev ?? []);
        if (next.has(p)) next.delete(p);
        else next.add(p);
        return next;
      }),
    [],
  );
  const shownDirs = useMemo(() => openDirs ?? new Set<string>(), [openDirs]);
  const rows = useMemo(() => (tree ? shownRows(tree.children ?? [], shownDirs) : []), [tree, shownDirs]);
  const scroller = useRef<HTMLDivElement>(null);
  const focusWanted = useRef<string | null>(null);
  // The row's menu is built at the click, from what the tree holds then.
  const menuFor = useRef<(node: TreeNode) => MenuItem[]>(() => []);
  const onMenu = useCallback((node: TreeNode, e: React.MouseEvent) => {
    e.preventDefault();
    e.stopPropagation();
    setMenu({ anchor: { x: e.clientX, y: e.clientY }, area: windowArea(e.currentTarget as Element), items: menuFor.current(node) });
  }, []);
  /** Focuses a row, drawing it first when it is outside the drawn window. */
  const go = useCallback(
    (path: string) => {
      const el = scroller.current;
      if (!el) return;
      const drawn = [...el.querySelectorAll<HTMLElement>('[data-tree-item]')].find((r) => r.dataset.treeItem === path);
      if (drawn) {
        drawn.focus();
        return;
      }
      const i = rows.findIndex((r) => r.node.path === path);
      if (i < 0) return;
      const sample = el.querySelector<HTMLElement>('[data-tree-item]');
      const h = sample?.getBoundingClientRect().height || 20;
      focusWanted.current = path;
      setCurrent(path);
      el.scrollTop = Math.max(0, i * h - el.clientHeight / 2);
    },
    [rows],
  );

  useEffect(
    () =>
      registerDropZone('vorne-files', (e) => {
        if (e.type === 'drop') for (const p of e.paths) openFile(p);
      }),
    [],
  );

  if (!project) {
    return (
      <div className="p-4 text-xs text-fg-dim">
        No project open.{' '}
        <button className="text-accent hover:underline" onClick={() => void commandRegistry.run('file.openProject').catch(() => {})}>
          Open a folder…
        </button>
      </div>
    );
  }

  // A folder and every folder above it, up to the root, show their contents.
  const expand = (folder: string) =>
    setOpenDirs((prev) => {
      const next = new Set(prev ?? []);
      for (let p = folder; p.length > project.root_path.length && isUnder(p, project.root_path); p = parentDir(p)) next.add(p);
      return next;
    });

  const itemMenu = (node: TreeNode): MenuItem[] => [
    ...(node.is_dir
      ? [
          { label: 'New File…', run: () => void newFile(node.path, reload, expand) },
          { label: 'New Folder…', run: () => void newFolder(node.path, reload) },
          { separator: true as const },
        ]
      : []),
    { label: 'Rename…', run: () => void renameItem(node, reload) },
    { label: 'Copy Path', run: () => void navigator.clipboard?.writeText(node.path).catch(() => {}) },
    { label: revealLabel(isMacPlatform()), run: () => void nativeCommands.revealInOs(node.path).catch((e) => toast.error('Reveal failed', { body: errorText(e) })) },
    { separator: true },
    { label: 'Delete', danger: true, run: () => void deleteItem(node, reload) },
  ];
  menuFor.current = itemMenu;
  const backgroundMenu: MenuItem[] = [
    { label: 'New File…', run: () => void newFile(project.root_path, reload, expand) },
    { label: 'New Folder…', run: () => void newFolder(project.root_path, reload) },
    { separator: true },
    { label: 'Refresh', run: () => void reload() },
  ];

  return (
    <div className="flex h-full min-h-0 flex-col text-[12px]" data-file-tree data-drop-zone="vorne-files">
      <div className="flex h-7 shrink-0 items-center gap-1 border-b border-line/60 px-3 text-[10px] font-semibold tracking-widest text-fg-dim">
        <span className="flex-1">EXPLORER</span>
        <button title="New file" className="rounded px-1 hover:bg-white/10" onClick={() => void newFile(project.root_path, reload, expand)}>+</button>
        <button title="New folder" className="rounded px-1 hover:bg-white/10" onClick={() => void newFolder(project.root_path, reload)}>▣</button>
        <button title="Refresh" className="rounded px-1 hover:bg-white/10" onClick={() => void reload()}>↻</button>
      </div>
      <div
        ref={scroller}
        tabIndex={-1}
        className="min-h-0 flex-1 overflow-auto py-1 outline-none"
        role="tree"
        aria-label="Files"
        onKeyDown={(e) => treeKey(e, rows, shownDirs, toggle, go)}
        onFocus={(e) => setCurrent((e.target as HTMLElement).dataset.treeItem ?? current)}
        onContextMenu={(e) => {
          e.preventDefault();
          setMenu({ anchor: { x: e.clientX, y: e.clientY }, area: windowArea(e.currentTarget), items: backgroundMenu });
        }}
      >
        {loading && !tree && <div className="px-3 py-1 text-fg-dim">Loading…</div>}
        {tree && (
          <TreeRows
            rows={rows}
            scroller={scroller}
            openDirs={shownDirs}
            toggle={toggle}
            current={current !== null && shownRow(current, project.root_path, openDirs) ? current : tree.children?.[0]?.path ?? null}
            onMenu={onMenu}
            focusWanted={focusWanted}
          />
        )}
      </div>
      <div className="flex h-6 shrink-0 items-center justify-between border-t border-line/60 px-3 text-[10px] text-fg-dim">
        <span className="truncate text-fg">{project.name}</span>
        <span>vorne · workspace</span>
      </div>
      {menu && <WindowMenu anchor={menu.anchor} area={menu.area} items={menu.items} onClose={() => setMenu(null)} />}
    </div>
  );
}

// Whether a row is shown: every folder above it, below the root, is open.
function shownRow(path: string, root: string, openDirs: Set<string> | null): boolean {
  for (let p = parentDir(path); p.length > root.length && isUnder(p, root); p = parentDir(p)) if (!openDirs?.has(p)) return false;
  return isUnder(path, root);
}

/** A row of the tree as drawn: the item and how deep it sits. */
export interface TreeRow {
  node: TreeNode;
  depth: number;
}

/** The rows shown, top to bottom: every item whose folders above it are all open. */
export function shownRows(nodes: readonly TreeNode[], openDirs: ReadonlySet<string>): TreeRow[] {
  const out: TreeRow[] = [];
  const walk = (list: readonly TreeNode[], depth: number) => {
    for (const node of list) {
      out.push({ node, depth });
      if (node.is_dir && openDirs.has(node.path) && node.children) walk(node.children, depth + 1);
    }
  };
  walk(nodes, 0);
  return out;
}

// The tree is one Tab stop; the arrows move between the rows shown, Right opens a folder (or
// goes into it), Left closes it (or goes to the folder above), Enter opens a file with the keys.
// The rows are those of the whole tree, drawn or not: `go` brings the row into view and focuses it.
function treeKey(e: React.KeyboardEvent<HTMLElement>, rows: readonly TreeRow[], openDirs: Set<string>, toggle: (p: string) => void, go: (path: string) => void): void {
  const el = (e.target as HTMLElement).closest<HTMLElement>('[data-tree-item]');
  if (!el || e.altKey || e.ctrlKey || e.metaKey) return;
  const path = el.dataset.treeItem!;
  const at = rows.findIndex((r) => r.node.path === path);
  if (at < 0) return;
  const isDir = rows[at].node.is_dir;
  const to = (i: number) => {
    const r = rows[i];
    if (r) go(r.node.path);
  };
  switch (e.key) {
    case 'ArrowDown': to(at + 1); break;
    case 'ArrowUp': to(at - 1); break;
    case 'Home': to(0); break;
    case 'End': to(rows.length - 1); break;
    case 'ArrowRight':
      if (isDir && !openDirs.has(path)) toggle(path);
      else if (isDir && rows[at + 1] && parentDir(rows[at + 1].node.path) === path) to(at + 1);
      break;
    case 'ArrowLeft':
      if (isDir && openDirs.has(path)) toggle(path);
      else {
        const up = parentDir(path);
        const i = rows.findIndex((r) => r.node.path === up);
        if (i >= 0) to(i);
      }
      break;
    case 'Enter':
      if (isDir) toggle(path);
      else {
        openFile(path);
        useEditorNavStore.getState().giveKeys(path);
      }
      break;
    default:
      return;
  }
  e.preventDefault();
}

/** What every drawn row reads beside its item; rows draw again when it changes. */
interface RowContext {
  openDirs: Set<string>;
  toggle: (p: string) => void;
  current: string | null;
  onMenu: (n: TreeNode, e: React.MouseEvent) => void;
  active: Set<string>;
  dirty: Set<string>;
  gitFiles: Record<string, GitFile>;
  root: string;
  focusWanted: { current: string | null };
}

function TreeRowView({ row, ctx }: { row: TreeRow; ctx: RowContext }) {
  const n = row.node;
  const { openDirs, active, dirty, gitFiles, root } = ctx;
  const git = n.is_dir ? undefined : statusAt(gitFiles, relativeTo(root, n.path));
  return (
    <button
      ref={(el) => {
        // A row reached by the keys while it was out of the drawn window takes the focus when drawn.
        if (el && ctx.focusWanted.current === n.path) {
          ctx.focusWanted.current = null;
          el.focus();
        }
      }}
      className={`flex w-full items-center gap-1 truncate py-[2px] pr-2 text-left hover:bg-white/5 ${active.has(n.path) ? 'bg-accent/10 text-accent' : 'text-fg'}`}
      style={{ paddingLeft: 12 + 12 * row.depth }}
      data-tree-item={n.path}
      data-tree-dir={n.is_dir ? '' : undefined}
      role="treeitem"
      aria-expanded={n.is_dir ? openDirs.has(n.path) : undefined}
      aria-level={row.depth + 1}
      tabIndex={n.path === ctx.current ? 0 : -1}
      title={n.path}
      onClick={() => (n.is_dir ? ctx.toggle(n.path) : openFile(n.path))}
      onContextMenu={(e) => ctx.onMenu(n, e)}
    >
      <span className="w-3 shrink-0 text-fg-dim">{n.is_dir ? (openDirs.has(n.path) ? '▾' : '▸') : ''}</span>
      <span className="truncate">{n.name}</span>
      {!n.is_dir && dirty.has(n.path) && <span className="ml-auto text-warn">•</span>}
      {git && (
        <span className={`${dirty.has(n.path) ? '' : 'ml-auto '}font-mono text-[10px] text-warn`} data-git-mark>
          {gitLetter(git)}
        </span>
      )}
    </button>
  );
}

const rowKey = (r: TreeRow) => r.node.path;

/**
 * The rows of the tree, windowed in the tree's scrolling element: only the rows in view are in
 * the page, however many files the open folders hold.
 */
function TreeRows({ rows, scroller, ...rest }: Omit<RowContext, 'active' | 'dirty' | 'gitFiles' | 'root'> & {
  rows: TreeRow[];
  scroller: RefObject<HTMLElement | null>;
}) {
  const activePaths = useWorkspace((s) =>
    L.panelsIn(s.root)
      .map((p) => L.activeTabInPanel(p)?.descriptor)
      .flatMap((d) => (d?.kind === 'file' ? [d.path] : []))
      .join('\n'),
  );
  const dirtyPaths_ = useBuffers((s) => dirtyPaths(s.buffers).join('\n'));
  const gitFiles = useGitStatus((s) => s.files);
  const root = useProjectStore((s) => s.active?.root_path ?? '');
  const ctx = useMemo<RowContext>(
    () => ({ ...rest, active: new Set(activePaths.split('\n')), dirty: new Set(dirtyPaths_.split('\n')), gitFiles, root }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [rest.openDirs, rest.toggle, rest.current, rest.onMenu, rest.focusWanted, activePaths, dirtyPaths_, gitFiles, root],
  );
  const render = useCallback((r: TreeRow) => <TreeRowView row={r} ctx={ctx} />, [ctx]);
  return <VirtualList items={rows} itemKey={rowKey} renderItem={render} rowContext={ctx} estimate={20} scrollParent={scroller} />;
}
