// The project's file tree with its file operations. Renames and deletes refuse to leave an open
// buffer pointing at a path that no longer exists.
import { useCallback, useEffect, useState } from 'react';
import { nativeCommands } from '../../../lib/commands.generated';
import { errorText } from '../../../shell/errors';
import { toast } from '../../../shell/toasts';
import { confirmDialog, promptDialog } from '../../../shell/dialogs';
import type { MenuItem, MenuAnchor, MenuArea } from '../../../shell/Menu';
import { WindowMenu, windowArea } from './WindowMenu';
import { registerDropZone } from '../../../shell/dropZones';
import { commandRegistry } from '../../../shell/commands';
import { baseName } from '../model/descriptors';
import * as L from '../model/layout';
import { isUnder, parentDir } from '../model/paths';
import { gitLetter, statusAt } from '../model/git';
import { useGitStatus } from '../git/status';
import { relativeTo } from '../model/paths';
import { busy, dirtyPaths, isDirtyBuffer, useBuffers, useEditorNavStore, useFsVersion, useProjectStore, useWorkspace } from '../stores';

export interface TreeNode {
  name: string;
  path: string;
  is_dir: boolean;
  children?: TreeNode[];
}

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

  const reload = useCallback(async () => {
    if (!root) return;
    setLoading(true);
    try {
      const t = (await busy('file-tree-load', () => nativeCommands.readDirTree(root, 6))) as TreeNode;
      if (useProjectStore.getState().active?.root_path !== root) return;
      setTree(t);
      setOpenDirs((prev) => prev ?? new Set((t.children ?? []).filter((c) => c.is_dir).map((c) => c.path)));
    } catch (e) {
      console.error('[vorne] file tree not loaded', errorText(e));
    } finally {
      setLoading(false);
    }
  }, [root]);

  useEffect(() => {
    setTree(null);
    setOpenDirs(null);
    void reload();
  }, [reload]);
  useEffect(() => {
    if (version !== 0) void reload();
  }, [version]); // eslint-disable-line react-hooks/exhaustive-deps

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
  const toggle = (p: string) =>
    setOpenDirs((prev) => {
      const next = new Set(prev ?? []);
      if (next.has(p)) next.delete(p);
      else next.add(p);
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
    { label: 'Reveal in Finder', run: () => void nativeCommands.revealInOs(node.path).catch((e) => toast.error('Reveal failed', { body: errorText(e) })) },
    { separator: true },
    { label: 'Delete', danger: true, run: () => void deleteItem(node, reload) },
  ];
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
        className="min-h-0 flex-1 overflow-auto py-1"
        role="tree"
        aria-label="Files"
        onKeyDown={(e) => treeKey(e, openDirs ?? new Set(), toggle)}
        onFocus={(e) => setCurrent((e.target as HTMLElement).dataset.treeItem ?? current)}
        onContextMenu={(e) => {
          e.preventDefault();
          setMenu({ anchor: { x: e.clientX, y: e.clientY }, area: windowArea(e.currentTarget), items: backgroundMenu });
        }}
      >
        {loading && !tree && <div className="px-3 py-1 text-fg-dim">Loading…</div>}
        {tree && (
          <TreeItems
            nodes={tree.children ?? []}
            depth={0}
            openDirs={openDirs ?? new Set()}
            toggle={toggle}
            current={current !== null && shownRow(current, project.root_path, openDirs) ? current : tree.children?.[0]?.path ?? null}
            onMenu={(node, e) => {
              e.preventDefault();
              e.stopPropagation();
              setMenu({ anchor: { x: e.clientX, y: e.clientY }, area: windowArea(e.currentTarget as Element), items: itemMenu(node) });
            }}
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

// The tree is one Tab stop; the arrows move between the rows shown, Right opens a folder (or
// goes into it), Left closes it (or goes to the folder above), Enter opens a file with the keys.
function treeKey(e: React.KeyboardEvent<HTMLElement>, openDirs: Set<string>, toggle: (p: string) => void): void {
  const row = (e.target as HTMLElement).closest<HTMLElement>('[data-tree-item]');
  if (!row || e.altKey || e.ctrlKey || e.metaKey) return;
  const rows = [...e.currentTarget.querySelectorAll<HTMLElement>('[data-tree-item]')];
  const at = rows.indexOf(row);
  const path = row.dataset.treeItem!;
  const isDir = row.dataset.treeDir !== undefined;
  const go = (el: HTMLElement | undefined) => el?.focus();
  const parent = () => rows.find((r) => r.dataset.treeItem === parentDir(path));
  switch (e.key) {
    case 'ArrowDown': go(rows[at + 1]); break;
    case 'ArrowUp': go(rows[at - 1]); break;
    case 'Home': go(rows[0]); break;
    case 'End': go(rows[rows.length - 1]); break;
    case 'ArrowRight':
      if (isDir && !openDirs.has(path)) toggle(path);
      else if (isDir && rows[at + 1] && parentDir(rows[at + 1].dataset.treeItem!) === path) go(rows[at + 1]);
      break;
    case 'ArrowLeft':
      if (isDir && openDirs.has(path)) toggle(path);
      else go(parent());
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

function TreeItems({ nodes, depth, openDirs, toggle, current, onMenu }: {
  nodes: TreeNode[];
  depth: number;
  openDirs: Set<string>;
  toggle: (p: string) => void;
  current: string | null;
  onMenu: (n: TreeNode, e: React.MouseEvent) => void;
}) {
  const activePaths = useWorkspace((s) =>
    L.panelsIn(s.root)
      .map((p) => L.activeTabInPanel(p)?.descriptor)
      .flatMap((d) => (d?.kind === 'file' ? [d.path] : []))
      .join('\n'),
  );
  const dirty = new Set(useBuffers((s) => dirtyPaths(s.buffers).join('\n')).split('\n'));
  const gitFiles = useGitStatus((s) => s.files);
  const root = useProjectStore((s) => s.active?.root_path ?? '');
  const active = new Set(activePaths.split('\n'));
  return (
    <>
      {nodes.map((n) => (
        <div key={n.path}>
          <button
            className={`flex w-full items-center gap-1 truncate py-[2px] pr-2 text-left hover:bg-white/5 ${active.has(n.path) ? 'bg-accent/10 text-accent' : 'text-fg'}`}
            style={{ paddingLeft: 12 + 12 * depth }}
            data-tree-item={n.path}
            data-tree-dir={n.is_dir ? '' : undefined}
            role="treeitem"
            aria-expanded={n.is_dir ? openDirs.has(n.path) : undefined}
            tabIndex={n.path === current ? 0 : -1}
            title={n.path}
            onClick={() => (n.is_dir ? toggle(n.path) : openFile(n.path))}
            onContextMenu={(e) => onMenu(n, e)}
          >
            <span className="w-3 shrink-0 text-fg-dim">{n.is_dir ? (openDirs.has(n.path) ? '▾' : '▸') : ''}</span>
            <span className="truncate">{n.name}</span>
            {!n.is_dir && dirty.has(n.path) && <span className="ml-auto text-warn">•</span>}
            {!n.is_dir && statusAt(gitFiles, relativeTo(root, n.path)) && (
              <span className={`${dirty.has(n.path) ? '' : 'ml-auto '}font-mono text-[10px] text-warn`} data-git-mark>
                {gitLetter(statusAt(gitFiles, relativeTo(root, n.path))!)}
              </span>
            )}
          </button>
          {n.is_dir && openDirs.has(n.path) && (
            <TreeItems nodes={n.children ?? []} depth={depth + 1} openDirs={openDirs} toggle={toggle} current={current} onMenu={onMenu} />
          )}
        </div>
      ))}
    </>
  );
}
