// The editor's workspace: a tree of splits whose leaves are panels of tabs. Every operation here is
// pure: it takes a layout state and answers the next one, so the store, the hydration and the tests
// share exactly the same rules.
import { descriptorKey, defaultLabel, descriptorRole, parseDescriptor, type Descriptor, type Role } from './descriptors';

export interface Tab {
  id: string;
  descriptor: Descriptor;
  label: string;
  dirty?: boolean;
}

export interface Panel {
  kind: 'panel';
  id: string;
  tabs: Tab[];
  activeTabId: string | null;
  role?: Role;
}

export interface Split {
  kind: 'split';
  id: string;
  direction: 'horizontal' | 'vertical';
  children: LayoutNode[];
  sizes: number[];
}

export type LayoutNode = Panel | Split;
export type Zone = 'tabs' | 'left' | 'right' | 'top' | 'bottom';

export interface LayoutState {
  root: LayoutNode | null;
  focusedPanelId: string | null;
  lastFilePanelId: string | null;
  hiddenPanels: Partial<Record<Role, Panel>>;
}

export type NewId = () => string;

export const MIN_SIZE = 8;
export const EDGE_ZONE = 0.22;

const clone = <T>(v: T): T => structuredClone(v);

export function makePanel(newId: NewId, tabs: Tab[], role?: Role): Panel {
  return { kind: 'panel', id: newId(), tabs, activeTabId: tabs[0]?.id ?? null, ...(role ? { role } : {}) };
}

export const makeTab = (newId: NewId, descriptor: Descriptor, label?: string): Tab => ({
  id: newId(),
  descriptor,
  label: label ?? defaultLabel(descriptor),
});

/** Explorer 16 % | editor with the preview 60 % | Vornix 24 %. */
export function defaultVorneLayout(newId: NewId): Split {
  return {
    kind: 'split',
    id: newId(),
    direction: 'horizontal',
    sizes: [16, 60, 24],
    children: [
      makePanel(newId, [makeTab(newId, { kind: 'files-tree' })], 'explorer'),
      makePanel(newId, [makeTab(newId, { kind: 'preview' })], 'editor'),
      makePanel(newId, [makeTab(newId, { kind: 'claude' })], 'claude'),
    ],
  };
}

export function defaultState(newId: NewId): LayoutState {
  const root = defaultVorneLayout(newId);
  return { root, focusedPanelId: root.children[0].id, lastFilePanelId: null, hiddenPanels: {} };
}

// ---- lookups ------------------------------------------------------------------------------

export function panelsIn(node: LayoutNode | null): Panel[] {
  if (!node) return [];
  return node.kind === 'panel' ? [node] : node.children.flatMap(panelsIn);
}

export const allTabs = (node: LayoutNode | null): Tab[] => panelsIn(node).flatMap((p) => p.tabs);
export const findPanelIn = (node: LayoutNode | null, id: string | null): Panel | null =>
  id === null ? null : panelsIn(node).find((p) => p.id === id) ?? null;

export function findTabIn(node: LayoutNode | null, tabId: string): { panel: Panel; tab: Tab } | null {
  for (const panel of panelsIn(node)) {
    const tab = panel.tabs.find((t) => t.id === tabId);
    if (tab) return { panel, tab };
  }
  return null;
}

export function findTabByDescriptorKey(node: LayoutNode | null, key: string): { panel: Panel; tab: Tab } | null {
  for (const panel of panelsIn(node)) {
    const tab = panel.tabs.find((t) => descriptorKey(t.descriptor) === key);
    if (tab) return { panel, tab };
  }
  return null;
}

export const findFileTab = (node: LayoutNode | null, path: string) => findTabByDescriptorKey(node, `file:${path}`);
export const activeTabInPanel = (p: Panel | null): Tab | null => p?.tabs.find((t) => t.id === p.activeTabId) ?? null;
export const activeTabInFocusedPanel = (s: LayoutState): Tab | null => activeTabInPanel(findPanelIn(s.root, s.focusedPanelId));
export function activeFilePathInFocused(s: LayoutState): string | null {
  const t = activeTabInFocusedPanel(s);
  return t?.descriptor.kind === 'file' ? t.descriptor.path : null;
}

function parentOf(node: LayoutNode | null, id: string): { split: Split; index: number } | null {
  if (!node || node.kind === 'panel') return null;
  const index = node.children.findIndex((c) => c.id === id);
  if (index >= 0) return { split: node, index };
  for (const c of node.children) {
    const found = parentOf(c, id);
    if (found) return found;
  }
  return null;
}

export function panelRole(p: Panel): Role | null {
  return p.role ?? inferRole(p);
}

export function inferRole(p: Panel): Role | null {
  const kinds = new Set(p.tabs.map((t) => t.descriptor.kind));
  if (kinds.has('files-tree')) return 'explorer';
  if (kinds.has('claude')) return 'claude';
  if (['file', 'preview', 'note', 'asset-grid', 'asset-detail'].some((k) => kinds.has(k as Descriptor['kind']))) return 'editor';
  if (kinds.has('terminal')) return 'davaduru';
  return null;
}

const panelOfRole = (root: LayoutNode | null, role: Role) => panelsIn(root).find((p) => panelRole(p) === role) ?? null;

const EDITOR_KINDS: readonly Descriptor['kind'][] = ['file', 'note', 'asset-detail'];

/**
 * The panel itself when it is a group of text editors: it holds an editor tab and no preview, whose
 * view an opened file must never hide.
 */
export function editorGroup(p: Panel | null): Panel | null {
  if (!p) return null;
  const kinds = p.tabs.map((t) => t.descriptor.kind);
  return kinds.includes('preview') || !kinds.some((k) => EDITOR_KINDS.includes(k)) ? null : p;
}

/** Focuses a panel; an editor group also becomes the one that takes the next opened file. */
export function focusPanel(s: LayoutState, panelId: string): LayoutState {
  const p = findPanelIn(s.root, panelId);
  if (!p) return s;
  const last = editorGroup(p) ? p.id : s.lastFilePanelId;
  if (s.focusedPanelId === panelId && s.lastFilePanelId === last) return s;
  return { ...s, focusedPanelId: panelId, lastFilePanelId: last };
}

// ---- tree maintenance ----------------------------------------------------------------------

/** Sizes scaled to sum 100; a missing size counts as 50 and an all-zero sum as 1. */
export function renormalise(sizes: readonly (number | undefined)[]): number[] {
  const vals = sizes.map((s) => (typeof s === 'number' && Number.isFinite(s) && s >= 0 ? s : 50));
  const sum = vals.reduce((a, b) => a + b, 0) || 1;
  return vals.map((v) => (v * 100) / sum);
}

/**
 * Drops empty panels and splits and replaces one-child splits by the child. The size of what goes
 * is given to its neighbour (the one before it, else the one after), so that the others keep theirs
 * and the space a panel took from its neighbour returns to it; unsound sizes are renormalised.
 */
export function prune(node: LayoutNode | null): LayoutNode | null {
  if (!node) return null;
  if (node.kind === 'panel') return node.tabs.length ? node : null;
  const kept: LayoutNode[] = [];
  const sizes: (number | undefined)[] = [];
  let freed = 0;
  const sizeAt = (i: number) => {
    const x = node.sizes[i];
    return typeof x === 'number' && Number.isFinite(x) && x >= 0 ? x : undefined;
  };
  node.children.forEach((c, i) => {
    const p = prune(c);
    if (p) {
      kept.push(p);
      const own = sizeAt(i);
      sizes.push(own === undefined ? node.sizes[i] : own + freed);
      freed = 0;
    } else if (kept.length && typeof sizes[sizes.length - 1] === 'number' && sizeAt(i) !== undefined) {
      sizes[sizes.length - 1] = (sizes[sizes.length - 1] as number) + sizeAt(i)!;
    } else {
      freed += sizeAt(i) ?? 0;
    }
  });
  if (kept.length === 0) return null;
  if (kept.length === 1) return kept[0];
  const changed = kept.length !== node.children.length || kept.some((k, i) => k !== node.children[i]);
  const sum = sizes.reduce<number>((a, b) => a + (typeof b === 'number' ? b : NaN), 0);
  const sound = sizes.every((x) => typeof x === 'number' && Number.isFinite(x) && x >= 0) && Math.abs(sum - 100) < 0.01;
  if (!changed && sound) return node;
  return { ...node, children: kept, sizes: sound ? (sizes as number[]) : renormalise(sizes) };
}

/** Restores the invariants after a removal: default layout when empty, focus and last file panel. */
function settle(s: LayoutState, newId: NewId): LayoutState {
  const root = prune(s.root);
  if (!root) return { ...defaultState(newId), hiddenPanels: s.hiddenPanels };
  const panels = panelsIn(root);
  const has = (id: string | null) => id !== null && panels.some((p) => p.id === id);
  return {
    ...s,
    root,
    focusedPanelId: has(s.focusedPanelId) ? s.focusedPanelId : panels[0].id,
    lastFilePanelId: has(s.lastFilePanelId) ? s.lastFilePanelId : null,
  };
}

/** Removes a tab in place (the tree is a clone); the panel's next active tab is the one at its index. */
function takeTab(root: LayoutNode, tabId: string): Tab | null {
  const hit = findTabIn(root, tabId);
  if (!hit) return null;
  const { panel } = hit;
  const i = panel.tabs.findIndex((t) => t.id === tabId);
  panel.tabs.splice(i, 1);
  if (panel.activeTabId === tabId || !panel.tabs.some((t) => t.id === panel.activeTabId)) {
    panel.activeTabId = (panel.tabs[i] ?? panel.tabs[panel.tabs.length - 1])?.id ?? null;
  }
  return hit.tab;
}

/**
 * Places `fresh` beside the panel `targetId` (in place). A parent split of the same direction gets
 * it as a sibling sharing half the target's size; otherwise the target becomes a 50/50 split.
 */
function placeBeside(root: LayoutNode, targetId: string, fresh: LayoutNode, side: Exclude<Zone, 'tabs'>, newId: NewId): LayoutNode {
  const direction = side === 'left' || side === 'right' ? 'horizontal' : 'vertical';
  const before = side === 'left' || side === 'top';
  const parent = parentOf(root, targetId);
  if (parent && parent.split.direction === direction) {
    const { split, index } = parent;
    const half = (split.sizes[index] ?? 50) / 2;
    split.sizes[index] = half;
    split.children.splice(before ? index : index + 1, 0, fresh);
    split.sizes.splice(before ? index : index + 1, 0, half);
    return root;
  }
  const target = parent ? parent.split.children[parent.index] : root;
  const wrapped: Split = {
    kind: 'split',
    id: newId(),
    direction,
    children: before ? [fresh, target] : [target, fresh],
    sizes: [50, 50],
  };
  if (!parent) return wrapped;
  parent.split.children[parent.index] = wrapped;
  return root;
}

/** Adds `panel` at the far side of the root in `direction`, taking `percent` of it. */
function placeAtEdge(root: LayoutNode | null, panel: Panel, direction: Split['direction'], first: boolean, percent: number, newId: NewId): LayoutNode {
  if (!root) return panel;
  if (root.kind === 'split' && root.direction === direction) {
    const scaled = renormalise(root.sizes).map((x) => (x * (100 - percent)) / 100);
    return {
      ...root,
      children: first ? [panel, ...root.children] : [...root.children, panel],
      sizes: first ? [percent, ...scaled] : [...scaled, percent],
    };
  }
  return {
    kind: 'split',
    id: newId(),
    direction,
    children: first ? [panel, root] : [root, panel],
    sizes: first ? [percent, 100 - percent] : [100 - percent, percent],
  };
}

// ---- operations ----------------------------------------------------------------------------

export interface OpenOptions {
  label?: string;
  preferRole?: Role;
  panelId?: string;
  /** A file goes into a new panel to the right of its target instead of joining it as a tab. */
  split?: boolean;
}

/** "Davaduru" for the first shell tab, then "Davaduru 2", "Davaduru 3", ... by the lowest number free. */
function terminalLabel(s: LayoutState): string {
  const base = defaultLabel({ kind: 'terminal' });
  const tabs = [...allTabs(s.root), ...Object.values(s.hiddenPanels).flatMap((p) => p?.tabs ?? [])];
  const taken = new Set(tabs.filter((t) => t.descriptor.kind === 'terminal').map((t) => t.label));
  if (!taken.has(base)) return base;
  let n = 2;
  while (taken.has(`${base} ${n}`)) n++;
  return `${base} ${n}`;
}

/** The editor group files open in: the last one that took a file, else the first holding one. */
function fileGroup(s: LayoutState): Panel | null {
  return editorGroup(findPanelIn(s.root, s.lastFilePanelId)) ?? panelsIn(s.root).find((p) => editorGroup(p)) ?? null;
}

export function openTab(s0: LayoutState, descriptor: Descriptor, opts: OpenOptions, newId: NewId): { state: LayoutState; tabId: string } {
  const existing = findTabByDescriptorKey(s0.root, descriptorKey(descriptor));
  if (existing) {
    const s = clone(s0);
    findPanelIn(s.root, existing.panel.id)!.activeTabId = existing.tab.id;
    s.focusedPanelId = existing.panel.id;
    if (descriptor.kind === 'file') s.lastFilePanelId = existing.panel.id;
    return { state: s, tabId: existing.tab.id };
  }
  const s = clone(s0);
  const tab = makeTab(newId, descriptor, opts.label ?? (descriptor.kind === 'terminal' ? terminalLabel(s) : undefined));
  const kind = descriptor.kind;

  if (kind === 'terminal') {
    const panel = panelOfRole(s.root, 'davaduru');
    if (panel) {
      panel.tabs.push(tab);
      panel.activeTabId = tab.id;
      s.focusedPanelId = panel.id;
    } else {
      const fresh = makePanel(newId, [tab], 'davaduru');
      s.root = placeAtEdge(s.root, fresh, 'vertical', false, 30, newId);
      s.focusedPanelId = fresh.id;
    }
    return { state: s, tabId: tab.id };
  }

  if (kind === 'file' || kind === 'note' || kind === 'asset-detail') {
    // The active editor group takes the tab; only an asked-for split adds a column.
    const group =
      findPanelIn(s.root, opts.panelId ?? null) ??
      editorGroup(findPanelIn(s.root, s.focusedPanelId)) ??
      editorGroup(findPanelIn(s.root, s.lastFilePanelId)) ??
      panelsIn(s.root).find((p) => editorGroup(p)) ??
      null;
    if (group && !opts.split) {
      group.tabs.push(tab);
      group.activeTabId = tab.id;
      s.focusedPanelId = group.id;
      s.lastFilePanelId = group.id;
      return { state: s, tabId: tab.id };
    }
    // No editor group yet: a new column beside the preview (or the first panel).
    const target = group ?? panelOfRole(s.root, 'editor') ?? panelsIn(s.root)[0] ?? null;
    const fresh = makePanel(newId, [tab], 'editor');
    s.root = target ? placeBeside(s.root!, target.id, fresh, 'right', newId) : fresh;
    s.focusedPanelId = fresh.id;
    s.lastFilePanelId = fresh.id;
    return { state: s, tabId: tab.id };
  }

  const role = opts.preferRole ?? descriptorRole(descriptor);
  // Asked for the editor, a tab goes where code is read: the group files open in, not the preview's.
  const codeGroup = opts.preferRole === 'editor' ? fileGroup(s) : null;
  const target =
    codeGroup ??
    (role ? panelOfRole(s.root, role) : null) ??
    findPanelIn(s.root, opts.panelId ?? null) ??
    findPanelIn(s.root, s.focusedPanelId) ??
    panelsIn(s.root)[0] ??
    null;
  if (target) {
    target.tabs.push(tab);
    target.activeTabId = tab.id;
    s.focusedPanelId = target.id;
  } else {
    const fresh = makePanel(newId, [tab], role ?? undefined);
    s.root = fresh;
    s.focusedPanelId = fresh.id;
  }
  return { state: s, tabId: tab.id };
}

export function closeTab(s0: LayoutState, tabId: string, newId: NewId): LayoutState {
  if (!findTabIn(s0.root, tabId)) return s0;
  const s = clone(s0);
  takeTab(s.root!, tabId);
  return settle(s, newId);
}

export function closeTabsWhere(s0: LayoutState, pred: (t: Tab) => boolean, newId: NewId): LayoutState {
  const ids = allTabs(s0.root).filter(pred).map((t) => t.id);
  if (!ids.length) return s0;
  const s = clone(s0);
  for (const id of ids) takeTab(s.root!, id);
  return settle(s, newId);
}

export function setActiveTab(s0: LayoutState, panelId: string, tabId: string): LayoutState {
  const p = findPanelIn(s0.root, panelId);
  if (!p || !p.tabs.some((t) => t.id === tabId)) return s0;
  const s = clone(s0);
  findPanelIn(s.root, panelId)!.activeTabId = tabId;
  s.focusedPanelId = panelId;
  return s;
}

export function cycleActive(s0: LayoutState, panelId: string, step: number): LayoutState {
  const p = findPanelIn(s0.root, panelId);
  if (!p || p.tabs.length < 2) return s0;
  const i = Math.max(0, p.tabs.findIndex((t) => t.id === p.activeTabId));
  const n = p.tabs.length;
  return setActiveTab(s0, panelId, p.tabs[(((i + step) % n) + n) % n].id);
}

export function updateTab(s0: LayoutState, tabId: string, patch: Partial<Pick<Tab, 'label' | 'dirty'>>): LayoutState {
  if (!findTabIn(s0.root, tabId)) return s0;
  const s = clone(s0);
  Object.assign(findTabIn(s.root, tabId)!.tab, patch);
  return s;
}

/** A second view of the focused file in a new panel to its right. */
export function splitFocusedPanel(s0: LayoutState, newId: NewId): LayoutState {
  const panel = findPanelIn(s0.root, s0.focusedPanelId);
  const tab = activeTabInPanel(panel);
  if (!panel || !tab || tab.descriptor.kind !== 'file') return s0;
  const s = clone(s0);
  const fresh = makePanel(newId, [{ id: newId(), descriptor: clone(tab.descriptor), label: tab.label }], 'editor');
  s.root = placeBeside(s.root!, panel.id, fresh, 'right', newId);
  s.focusedPanelId = fresh.id;
  return s;
}

export function dropTabOnPanel(s0: LayoutState, tabId: string, panelId: string, zone: Zone, newId: NewId): LayoutState {
  const from = findTabIn(s0.root, tabId);
  const target = findPanelIn(s0.root, panelId);
  if (!from || !target) return s0;
  if (zone === 'tabs' && from.panel.id === panelId) return setActiveTab(s0, panelId, tabId);
  // A panel cannot be split around its own only tab.
  if (zone !== 'tabs' && from.panel.id === panelId && from.panel.tabs.length === 1) return s0;
  const s = clone(s0);
  const tab = takeTab(s.root!, tabId)!;
  if (zone === 'tabs') {
    const p = findPanelIn(s.root, panelId)!;
    p.tabs.push(tab);
    p.activeTabId = tab.id;
    s.focusedPanelId = p.id;
  } else {
    const fresh = makePanel(newId, [tab], descriptorRole(tab.descriptor) ?? undefined);
    s.root = placeBeside(s.root!, panelId, fresh, zone, newId);
    s.focusedPanelId = fresh.id;
    if (tab.descriptor.kind === 'file') s.lastFilePanelId = fresh.id;
  }
  return settle(s, newId);
}

export function closePanel(s0: LayoutState, panelId: string, newId: NewId): LayoutState {
  if (!findPanelIn(s0.root, panelId)) return s0;
  const s = clone(s0);
  findPanelIn(s.root, panelId)!.tabs = [];
  return settle(s, newId);
}

export function removePanel(root: LayoutNode | null, panelId: string): LayoutNode | null {
  if (!findPanelIn(root, panelId)) return root;
  const r = clone(root);
  findPanelIn(r, panelId)!.tabs = [];
  return prune(r);
}

/** Hides the panel of a role (kept for restoring) or brings it back at its side of the root. */
export function togglePanelByRole(s0: LayoutState, role: Role, newId: NewId): LayoutState {
  const s = clone(s0);
  const present = panelOfRole(s.root, role);
  if (present) {
    s.hiddenPanels[role] = present;
    const hadFocus = s.focusedPanelId === present.id;
    // The freed width goes to the side that holds the editor group, not spread over every neighbour.
    const at = parentOf(s.root, present.id);
    const editor = fileGroup(s) ?? panelOfRole(s.root, 'editor');
    if (at && editor && editor.id !== present.id) {
      const heir = at.split.children.findIndex((c, i) => i !== at.index && panelsIn(c).some((p) => p.id === editor.id));
      if (heir >= 0) {
        at.split.sizes[heir] += at.split.sizes[at.index];
        at.split.sizes[at.index] = 0;
      }
    }
    s.root = removePanel(s.root, present.id);
    if (!s.root) return { ...defaultState(newId), hiddenPanels: s.hiddenPanels };
    if (hadFocus) s.focusedPanelId = panelsIn(s.root)[0].id;
    return settle(s, newId);
  }
  let panel = s.hiddenPanels[role];
  delete s.hiddenPanels[role];
  if (!panel) {
    const d: Descriptor =
      role === 'explorer' ? { kind: 'files-tree' }
      : role === 'claude' ? { kind: 'claude' }
      : role === 'davaduru' ? { kind: 'terminal', id: newId() }
      : { kind: 'preview' };
    panel = makePanel(newId, [makeTab(newId, d)], role);
  }
  // Tabs of the hidden panel that were opened elsewhere meanwhile stay where they are now.
  panel.tabs = panel.tabs.filter((t) => !findTabByDescriptorKey(s.root, descriptorKey(t.descriptor)));
  if (!panel.tabs.length) panel = makePanel(newId, [makeTab(newId, role === 'explorer' ? { kind: 'files-tree' } : role === 'claude' ? { kind: 'claude' } : { kind: 'preview' })], role);
  if (!panel.tabs.some((t) => t.id === panel!.activeTabId)) panel.activeTabId = panel.tabs[0].id;
  const left = role === 'explorer';
  s.root = placeAtEdge(s.root, panel, 'horizontal', left, left ? 16 : 24, newId);
  s.focusedPanelId = panel.id;
  return s;
}

export function setSplitSizes(s0: LayoutState, splitId: string, sizes: number[]): LayoutState {
  const s = clone(s0);
  const find = (n: LayoutNode | null): Split | null =>
    !n || n.kind === 'panel' ? null : n.id === splitId ? n : n.children.map(find).find(Boolean) ?? null;
  const split = find(s.root);
  if (!split || sizes.length !== split.children.length || sizes.some((x) => !Number.isFinite(x))) return s0;
  split.sizes = renormalise(sizes);
  return s;
}

/** Moves the border after child `index` by `delta` percent; neither side goes below 8 %. */
export function dragBorder(sizes: readonly number[], index: number, delta: number): number[] {
  const next = [...sizes];
  const a = next[index];
  const b = next[index + 1];
  if (a === undefined || b === undefined) return next;
  const d = Math.max(MIN_SIZE - a, Math.min(b - MIN_SIZE, delta));
  if (a + d < MIN_SIZE || b - d < MIN_SIZE) return next;
  next[index] = a + d;
  next[index + 1] = b - d;
  return next;
}

/** Where a drop on a panel body lands, by the pointer's position relative to the body. */
export function dropZone(x: number, y: number, width: number, height: number): Zone {
  const rx = width > 0 ? x / width : 0.5;
  const ry = height > 0 ? y / height : 0.5;
  if (rx <= EDGE_ZONE) return 'left';
  if (rx >= 1 - EDGE_ZONE) return 'right';
  if (ry <= EDGE_ZONE) return 'top';
  if (ry >= 1 - EDGE_ZONE) return 'bottom';
  return 'tabs';
}

// ---- stored trees --------------------------------------------------------------------------

function parseNode(v: unknown, seen: Set<string>): LayoutNode | null {
  if (typeof v !== 'object' || v === null) return null;
  const o = v as Record<string, unknown>;
  if (typeof o.id !== 'string' || !o.id || seen.has(o.id)) return null;
  seen.add(o.id);
  if (o.kind === 'panel') {
    if (!Array.isArray(o.tabs)) return null;
    const tabs: Tab[] = [];
    for (const t of o.tabs) {
      if (typeof t !== 'object' || t === null) continue;
      const r = t as Record<string, unknown>;
      const descriptor = parseDescriptor(r.descriptor);
      if (typeof r.id !== 'string' || !r.id || seen.has(r.id) || !descriptor) continue;
      seen.add(r.id);
      tabs.push({
        id: r.id,
        descriptor,
        label: typeof r.label === 'string' ? r.label : defaultLabel(descriptor),
        ...(typeof r.dirty === 'boolean' && descriptor.kind !== 'file' ? { dirty: r.dirty } : {}),
      });
    }
    const role = ['explorer', 'editor', 'claude', 'davaduru'].includes(o.role as string) ? (o.role as Role) : undefined;
    return {
      kind: 'panel',
      id: o.id,
      tabs,
      activeTabId: typeof o.activeTabId === 'string' ? o.activeTabId : null,
      ...(role ? { role } : {}),
    };
  }
  if (o.kind === 'split') {
    if ((o.direction !== 'horizontal' && o.direction !== 'vertical') || !Array.isArray(o.children)) return null;
    const children: LayoutNode[] = [];
    const sizes: (number | undefined)[] = [];
    o.children.forEach((c, i) => {
      const n = parseNode(c, seen);
      if (n) {
        children.push(n);
        const sz = Array.isArray(o.sizes) ? o.sizes[i] : undefined;
        sizes.push(typeof sz === 'number' ? sz : undefined);
      }
    });
    return { kind: 'split', id: o.id, direction: o.direction, children, sizes: sizes as number[] };
  }
  return null;
}

/** A stored tree read strictly enough to work on; null when it is not a layout at all. */
export function parseLayout(v: unknown): LayoutNode | null {
  return parseNode(v, new Set());
}

/** Every file path the tree's tabs point to. */
export const filePathsIn = (root: LayoutNode | null): string[] =>
  [...new Set(allTabs(root).flatMap((t) => (t.descriptor.kind === 'file' ? [t.descriptor.path] : [])))];

/**
 * Builds the state to hydrate from a stored tree: tabs failing `keep` are dropped (a panel's active
 * tab survives or its first tab takes over), the tree is pruned, roles inferred, the stored focus
 * kept when it exists. `changed` tells whether pruning or inference altered the stored tree.
 */
export function hydrateLayout(
  stored: unknown,
  focusedPanelId: unknown,
  keep: (t: Tab) => boolean,
  newId: NewId,
): { state: LayoutState; changed: boolean } {
  const parsed = parseLayout(stored);
  if (!parsed) return { state: defaultState(newId), changed: false };
  const before = JSON.stringify(parsed);
  const tree = clone(parsed);
  for (const p of panelsIn(tree)) {
    p.tabs = p.tabs.filter(keep);
    if (!p.tabs.some((t) => t.id === p.activeTabId)) p.activeTabId = p.tabs[0]?.id ?? null;
  }
  const root = prune(tree);
  if (!root) return { state: defaultState(newId), changed: true };
  for (const p of panelsIn(root)) {
    if (!p.role) {
      const r = inferRole(p);
      if (r) p.role = r;
    }
  }
  const panels = panelsIn(root);
  const focus = panels.find((p) => p.id === focusedPanelId)?.id ?? panels[0].id;
  const state: LayoutState = { root, focusedPanelId: focus, lastFilePanelId: null, hiddenPanels: {} };
  return { state, changed: JSON.stringify(root) !== before };
}
