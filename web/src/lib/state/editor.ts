// Keys of the code editor: last project, the older fixed-panel arrangement, terminal panel,
// preview, autocomplete, and the global layout that older versions kept.
import { getAppState, select } from '../db';
import { getWorkspaceLayout } from '../db/projects';
import type { StateKey } from './values';
import { boolOr, isFiniteNumber, isObject, loadKey } from './values';

export const lastProjectKey: StateKey<string | null> = {
  key: 'last_project_id',
  parse: (v) => (typeof v === 'string' && v ? v : null),
};

export interface PanelSizes {
  sidebar: number;
  main: number;
  right: number;
}

export const DEFAULT_PANEL_SIZES: PanelSizes = { sidebar: 18, main: 60, right: 22 };

const percent = (v: unknown): v is number => isFiniteNumber(v) && v >= 0 && v <= 100;

/** Sizes in percent; one unusable size drops back to the whole default arrangement. */
export function parsePanelSizes(v: unknown): PanelSizes {
  if (!isObject(v) || !percent(v.sidebar) || !percent(v.main) || !percent(v.right)) return { ...DEFAULT_PANEL_SIZES };
  return { sidebar: v.sidebar, main: v.main, right: v.right };
}

export const panelSizesKey: StateKey<PanelSizes> = { key: 'panel_sizes', parse: parsePanelSizes, delayed: true };
export const sidebarOpenKey: StateKey<boolean> = { key: 'sidebar_open', parse: (v) => boolOr(v, true) };
export const rightRailOpenKey: StateKey<boolean> = { key: 'right_rail_open', parse: (v) => boolOr(v, true) };
export const davaduruOpenKey: StateKey<boolean> = { key: 'davaduru_open', parse: (v) => boolOr(v, false) };

export const DEFAULT_DAVADURU_HEIGHT = 30;
export const davaduruHeightKey: StateKey<number> = {
  key: 'davaduru_height',
  parse: (v) => (isFiniteNumber(v) && v > 0 && v <= 100 ? v : DEFAULT_DAVADURU_HEIGHT),
};

export interface PreviewSettings {
  mode: 'markdown' | 'web';
  url: string;
  followActive: boolean;
  pinnedPath: string | null;
}

export const DEFAULT_PREVIEW_URL = 'http://localhost:3000';
export const DEFAULT_PREVIEW: PreviewSettings = { mode: 'markdown', url: DEFAULT_PREVIEW_URL, followActive: true, pinnedPath: null };

export function parsePreview(v: unknown): PreviewSettings {
  if (!isObject(v)) return { ...DEFAULT_PREVIEW };
  return {
    mode: v.mode === 'web' || v.mode === 'markdown' ? v.mode : DEFAULT_PREVIEW.mode,
    url: typeof v.url === 'string' && v.url.trim() ? v.url : DEFAULT_PREVIEW_URL,
    followActive: boolOr(v.followActive, true),
    pinnedPath: typeof v.pinnedPath === 'string' ? v.pinnedPath : null,
  };
}

export const previewKey: StateKey<PreviewSettings> = { key: 'preview', parse: parsePreview };

/** Only a stored false turns autocomplete off. */
export const tabAutocompleteKey: StateKey<boolean> = { key: 'tab_autocomplete', parse: (v) => v !== false };

export const LEGACY_LAYOUT_KEY = 'workspace.layout';
export const LEGACY_FOCUSED_PANEL_KEY = 'workspace.focusedPanel';

export interface WorkspaceLayout {
  layout: unknown;
  focusedPanelId: string | null;
}

/**
 * The layout to start the editor with: the last project's own row when it has one, else the
 * single global layout of older versions. A project row that no longer parses is not replaced
 * by the old global layout; the caller installs its default then. Null means no layout at all.
 */
export async function loadWorkspaceLayout(lastProjectId: string | null): Promise<WorkspaceLayout | null> {
  if (lastProjectId) {
    const own = await getWorkspaceLayout(lastProjectId);
    if (own) return own;
    const row = await select('SELECT 1 FROM workspace_layouts WHERE project_id = $1', [lastProjectId]);
    if (row.length > 0) return null;
  }
  const [layout, focused] = await Promise.all([getAppState(LEGACY_LAYOUT_KEY), getAppState(LEGACY_FOCUSED_PANEL_KEY)]);
  if (layout === null) return null;
  return { layout, focusedPanelId: typeof focused === 'string' ? focused : null };
}

export interface EditorStartup {
  lastProjectId: string | null;
  panelSizes: PanelSizes;
  sidebarOpen: boolean;
  rightRailOpen: boolean;
  davaduruOpen: boolean;
  davaduruHeight: number;
  preview: PreviewSettings;
  tabAutocomplete: boolean;
  layout: WorkspaceLayout | null;
}

/** Everything the editor reads when its plug-in's state loads. */
export async function loadEditorStartup(): Promise<EditorStartup> {
  const [lastProjectId, panelSizes, sidebarOpen, rightRailOpen, davaduruOpen, davaduruHeight, preview, tabAutocomplete] =
    await Promise.all([
      loadKey(lastProjectKey), loadKey(panelSizesKey), loadKey(sidebarOpenKey), loadKey(rightRailOpenKey),
      loadKey(davaduruOpenKey), loadKey(davaduruHeightKey), loadKey(previewKey), loadKey(tabAutocompleteKey),
    ]);
  const layout = await loadWorkspaceLayout(lastProjectId);
  return { lastProjectId, panelSizes, sidebarOpen, rightRailOpen, davaduruOpen, davaduruHeight, preview, tabAutocomplete, layout };
}
