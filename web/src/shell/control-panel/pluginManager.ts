// The plug-in manager's rules: the meter, package sizes, a package's state and the texts of its
// confirmations, and the install flow from the folder picker to the store.
import { usePluginState } from '../../lib/plugins';
import { invoke } from '../../lib/transport';
import { confirmDialog } from '../dialogs';
import { capabilityLabel, checkManifest } from '../community/manifest';
import type { InstalledRecord } from '../community/resolve';
import { communityActions, useCommunityPlugins, type SafeModeStatus } from '../community/store';
import { BUILTIN_PLUGINS } from '../plugins';

export const CHANGE_RUNNING = 'Wait for the current plugin change to finish.';
export const SAFE_MODE_FALLBACK = 'Community plugins were held back after an incomplete startup.';
export const PICKER_TITLE = 'Choose an .vorne-plugin package folder';
const SANDBOX_NOTE = 'Community code runs in an opaque sandbox. Every privileged request is checked again by the native broker.';

export const twoDigits = (n: number) => String(n).padStart(2, '0');

/** Live plug-ins (enabled built-ins, enabled and unquarantined packages) over all of them; safe mode
 * holds every package, so none of them is live then. */
export function meterText(disabledBuiltins: readonly string[], installed: readonly InstalledRecord[], safeMode = false): string {
  const builtinsLive = BUILTIN_PLUGINS.filter((p) => !disabledBuiltins.includes(p.id)).length;
  const communityLive = safeMode ? 0 : installed.filter((r) => r.enabled && !r.quarantined).length;
  return `${twoDigits(builtinsLive + communityLive)}/${twoDigits(BUILTIN_PLUGINS.length + installed.length)} live`;
}

const KiB = 1024;
const MiB = 1024 * 1024;

/** Bytes below 1 KiB as they are, below 1 MiB in whole KiB rounded up, else MiB to one decimal. */
export function formatPackageSize(bytes: number): string {
  if (bytes < KiB) return `${bytes} B`;
  if (bytes < MiB) return `${Math.ceil(bytes / KiB)} KiB`;
  return `${(bytes / MiB).toFixed(1)} MiB`;
}

/** The fields a card shows, read defensively: a record's manifest may fail the check. */
export function recordFacts(r: InstalledRecord) {
  const m = (typeof r.manifest === 'object' && r.manifest !== null ? r.manifest : {}) as Record<string, unknown>;
  const text = (v: unknown, fallback: string) => (typeof v === 'string' && v.trim() ? v : fallback);
  const id = text(m.id, 'unknown');
  return {
    id,
    name: text(m.name, id),
    publisher: text(m.publisher, 'Unknown publisher'),
    version: text(m.version, '?'),
    apiVersion: text(m.apiVersion, '?'),
  };
}

export type PackageState = 'Held' | 'Active' | 'Disabled';

/** Held while an issue or safe mode keeps an enabled package from running. */
export function packageState(r: InstalledRecord, issue: string | null, safeMode: SafeModeStatus): PackageState {
  if (issue) return 'Held';
  if (!r.enabled || r.quarantined) return 'Disabled';
  return safeMode.active ? 'Held' : 'Active';
}

/** The issue a card shows: the resolution's, else the quarantine's reason. */
export const packageIssue = (r: InstalledRecord, issues: Record<string, string>): string | null =>
  issues[recordFacts(r).id] ?? (r.quarantined ? r.quarantineReason : null);

/** The native refusal of a package whose files no longer match what was approved at install. */
export const PACKAGE_CHANGED = 'the package changed on disk after it was installed';
export const packageChanged = (issue: string | null) => !!issue && issue.includes(PACKAGE_CHANGED);

export interface PackageInspection {
  manifest: { id: string; name: string; version: string; publisher: string; permissions: string[] };
  fingerprint: string;
  fileCount: number;
  totalBytes: number;
}

/** The question before installing a package, or updating the installed one of the same id. */
export function installQuestion(inspection: PackageInspection, existing: InstalledRecord | undefined) {
  const m = inspection.manifest;
  const lines = [
    `${m.publisher} · v${m.version} · ${inspection.fileCount} files · ${formatPackageSize(inspection.totalBytes)}`,
    '',
    'Requested capabilities:',
    ...(m.permissions.length ? m.permissions.map((p) => `• ${capabilityLabel(p)}`) : ['• No privileged capabilities requested']),
  ];
  if (existing) {
    const added = m.permissions.filter((p) => !existing.grantedPermissions.includes(p));
    if (added.length) lines.push('', `New in this update: ${added.map(capabilityLabel).join(', ')}`);
  }
  lines.push('', SANDBOX_NOTE);
  return {
    title: `${existing ? 'Update' : 'Install'} ${m.name}?`,
    body: lines.join('\n'),
    confirmLabel: existing ? 'Approve update' : 'Install plugin',
  };
}

/** Either store changing a plug-in holds every other change back. */
export const changeRunning = () =>
  usePluginState.getState().busyIds.length > 0 || useCommunityPlugins.getState().busyIds.length > 0;

export interface InstallFlowDeps {
  pickFolder(title: string): Promise<string | null>;
  inspect(folder: string): Promise<PackageInspection>;
  confirm(q: ReturnType<typeof installQuestion>): Promise<boolean>;
  install(folder: string, inspection: PackageInspection): Promise<boolean>;
}

const defaultFlow: InstallFlowDeps = {
  pickFolder: async (title) => {
    const picked = await invoke<string | string[] | null>('plugin:dialog|open', { directory: true, multiple: false, title });
    return Array.isArray(picked) ? (picked[0] ?? null) : picked;
  },
  inspect: (folder) => invoke<PackageInspection>('plugin_inspect_directory', { sourcePath: folder }),
  confirm: (q) => confirmDialog(q),
  install: (folder, inspection) => communityActions.install(folder, inspection),
};

const failWith = (error: string) => {
  useCommunityPlugins.setState({ error });
  return false;
};

/**
 * Picks a package folder, inspects it natively, checks its manifest again and asks before
 * installing. `onInspected` marks the end of the inspection, before the question is asked.
 * Answers whether a package was installed.
 */
export async function installFromFolder(onInspected: () => void = () => {}, flow: InstallFlowDeps = defaultFlow): Promise<boolean> {
  let inspection: PackageInspection;
  let folder: string | null;
  try {
    if (changeRunning()) return failWith(CHANGE_RUNNING);
    folder = await flow.pickFolder(PICKER_TITLE);
    if (!folder) return false;
    inspection = await flow.inspect(folder);
    const check = checkManifest(inspection.manifest);
    if (!check.ok) return failWith(check.issues.join('\n'));
  } catch (e) {
    return failWith(e instanceof Error ? e.message : String(e));
  } finally {
    onInspected();
  }
  const existing = useCommunityPlugins.getState().installed.find((r) => recordFacts(r).id === inspection.manifest.id);
  if (!(await flow.confirm(installQuestion(inspection, existing)))) return false;
  return flow.install(folder, inspection);
}
