// Which installed community plug-ins run, and in which order.
import { checkManifest, type CommunityManifest } from './manifest';
import { satisfies } from './versions';

export const HOST_VERSION = '0.1.0';
export const BUILTIN_VERSION = '1.0.0';

export interface WorkspaceHandle {
  id: string;
  label: string;
  read: boolean;
  write: boolean;
}

export interface InstalledRecord {
  manifest: unknown;
  enabled: boolean;
  quarantined: boolean;
  quarantineReason: string | null;
  grantedPermissions: string[];
  workspaceHandles?: WorkspaceHandle[];
  fingerprint: string;
  installedAt: number;
}

export interface Resolution {
  /** Ids to run, each after its dependencies. */
  order: string[];
  issues: Record<string, string>;
  manifests: Map<string, CommunityManifest>;
}

export function resolveCommunity(records: InstalledRecord[], enabledBuiltins: Iterable<string>): Resolution {
  const issues: Record<string, string> = {};
  const manifests = new Map<string, CommunityManifest>();
  const candidates = new Map<string, CommunityManifest>();
  for (const r of records) {
    const check = checkManifest(r.manifest);
    if (!check.ok) {
      const raw = r.manifest as { id?: unknown } | null;
      const id = raw && typeof raw.id === 'string' ? raw.id : 'unknown';
      issues[id] = check.issues.join(' ');
      continue;
    }
    manifests.set(check.manifest.id, check.manifest);
    if (r.enabled && !r.quarantined) candidates.set(check.manifest.id, check.manifest);
  }
  const available = new Map<string, string>();
  for (const id of enabledBuiltins) available.set(id, BUILTIN_VERSION);
  for (const [id, m] of candidates) available.set(id, m.version);

  for (const [id, m] of candidates) {
    if (!satisfies(HOST_VERSION, m.engines.vorne)) {
      issues[id] = `Requires Vorne ${m.engines.vorne}; this host is ${HOST_VERSION}.`;
      continue;
    }
    for (const [dep, range] of Object.entries(m.dependencies ?? {})) {
      const version = available.get(dep);
      if (version === undefined) {
        issues[id] = `Required dependency ${dep} is missing or disabled.`;
        break;
      }
      if (!satisfies(version, range)) {
        issues[id] = `Required dependency ${dep} ${range} is incompatible with ${version}.`;
        break;
      }
    }
  }

  const order: string[] = [];
  const state = new Map<string, 'visiting' | 'placed' | 'failed'>();
  const stack: string[] = [];
  const visit = (id: string): boolean => {
    const s = state.get(id);
    if (s === 'placed') return true;
    if (s === 'failed') return false;
    if (s === 'visiting') {
      const cycle = [...stack.slice(stack.indexOf(id)), id];
      const text = `Dependency cycle: ${cycle.join(' → ')}.`;
      for (const member of cycle) issues[member] ??= text;
      return false;
    }
    state.set(id, 'visiting');
    stack.push(id);
    let ok = !(id in issues);
    for (const dep of Object.keys(candidates.get(id)?.dependencies ?? {})) {
      if (candidates.has(dep) && !visit(dep)) ok = false;
    }
    stack.pop();
    if (ok && !(id in issues)) {
      state.set(id, 'placed');
      order.push(id);
      return true;
    }
    state.set(id, 'failed');
    return false;
  };
  for (const id of candidates.keys()) visit(id);
  return { order, issues, manifests };
}
