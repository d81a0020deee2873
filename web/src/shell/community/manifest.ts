// The interface's check of a community plug-in manifest. It collects every issue instead of
// stopping at the first, and never refuses what the native check accepts: packages reach the
// interface only after the native side has read and validated them.
import { isContributionId, isPluginId } from '../../lib/plugins';

export interface CommunityApp {
  id: string;
  name: string;
  description?: string;
  accent?: Accent;
  window?: { title?: string; subtitle?: string; width?: number; height?: number };
}

export interface CommunityCommand {
  id: string;
  title: string;
  app: string;
  keywords?: string[];
}

export interface CommunityManifest {
  id: string;
  name: string;
  version: string;
  apiVersion: '1';
  engines: { vorne: string };
  publisher: string;
  entrypoints?: { background?: string; ui?: string };
  activationEvents?: string[];
  dependencies?: Record<string, string>;
  contributes?: {
    apps?: CommunityApp[];
    commands?: CommunityCommand[];
    views?: unknown[];
    settings?: unknown[];
    statusItems?: unknown[];
    fileHandlers?: unknown[];
    aiTools?: unknown[];
  };
  permissions: string[];
}

export type ManifestCheck = { ok: true; manifest: CommunityManifest } | { ok: false; issues: string[] };

export const ACCENTS = ['cyan', 'green', 'magenta', 'yellow', 'violet'] as const;
export type Accent = (typeof ACCENTS)[number];

export const CAPABILITY_LABELS: Record<string, string> = {
  'storage.plugin': 'Private plugin storage',
  'workspace.read': 'Read approved workspaces',
  'workspace.write': 'Write approved workspaces',
  'workspace.watch': 'Watch approved workspaces',
  'clipboard.read': 'Read clipboard',
  'clipboard.write': 'Write clipboard',
  notifications: 'Show notifications',
  'ai.chat': 'Use brokered AI chat',
  'ai.tools.register': 'Register AI tools',
  'process.git': 'Run brokered Git operations',
  'davaduru.send': 'Send to an approved terminal',
  'assets.read': 'Read Vorne assets',
  'assets.write': 'Create Vorne assets',
};

export function capabilityLabel(permission: string): string {
  if (permission.startsWith('network:')) return `Network · ${permission.slice(8)}`;
  return CAPABILITY_LABELS[permission] ?? permission;
}

/** "network:" and an http(s) origin written exactly as a browser serializes it. */
export function isNetworkPermission(p: string): boolean {
  if (!p.startsWith('network:')) return false;
  const text = p.slice(8);
  try {
    const u = new URL(text);
    return (u.protocol === 'http:' || u.protocol === 'https:') && !u.username && !u.password && u.origin === text;
  } catch {
    return false;
  }
}

export const isKnownPermission = (p: unknown): p is string =>
  typeof p === 'string' && (p in CAPABILITY_LABELS || isNetworkPermission(p));

const TOP = ['id', 'name', 'version', 'apiVersion', 'engines', 'publisher', 'entrypoints', 'activationEvents',
  'dependencies', 'contributes', 'permissions'];
const CONTRIBUTION_KEYS = ['apps', 'commands', 'views', 'settings', 'statusItems', 'fileHandlers', 'aiTools'];
const CLOSED = ['views', 'settings', 'statusItems', 'fileHandlers', 'aiTools'];

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** Version core up to the first "-": three numbers without leading zeros; the rest is not examined. */
export function isSemanticVersion(v: unknown): v is string {
  if (typeof v !== 'string') return false;
  const dash = v.indexOf('-');
  return /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)$/.test(dash < 0 ? v : v.slice(0, dash));
}

export function checkManifest(value: unknown): ManifestCheck {
  const issues: string[] = [];
  if (!isObject(value)) return { ok: false, issues: ['manifest must be an object'] };
  const m = value;
  const unknownKeys = (obj: Record<string, unknown>, allowed: string[], path: string) => {
    for (const k of Object.keys(obj)) if (!allowed.includes(k)) issues.push(`${path}.${k} is not supported`);
  };
  // Characters, not bytes: the native limits count bytes, so these never refuse more.
  const text = (v: unknown, path: string, max: number, { required = true, allowEmpty = false } = {}) => {
    if (v === undefined && !required) return;
    const ok = typeof v === 'string' && [...v].length <= max && (allowEmpty || v.trim().length > 0);
    if (!ok) issues.push(`${path} must be a non-empty string of at most ${max} characters`);
  };
  unknownKeys(m, TOP, 'manifest');
  text(m.id, 'manifest.id', 200);
  if (typeof m.id === 'string' && !isPluginId(m.id)) issues.push('manifest.id is not a valid plugin id');
  text(m.name, 'manifest.name', 120);
  if (!isSemanticVersion(m.version)) issues.push('manifest.version must be a semantic version');
  if (m.apiVersion !== '1') issues.push('manifest.apiVersion must be 1');
  text(m.publisher, 'manifest.publisher', 120);
  if (!isObject(m.engines)) issues.push('manifest.engines must be an object');
  else {
    unknownKeys(m.engines, ['vorne'], 'manifest.engines');
    text(m.engines.vorne, 'manifest.engines.vorne', 120);
  }

  if (m.entrypoints !== undefined && m.entrypoints !== null) {
    if (!isObject(m.entrypoints)) issues.push('manifest.entrypoints must be an object');
    else {
      const e = m.entrypoints;
      unknownKeys(e, ['background', 'ui'], 'manifest.entrypoints');
      for (const kind of ['background', 'ui'] as const) {
        const p = e[kind];
        if (p === undefined || p === null) continue;
        const path = `manifest.entrypoints.${kind}`;
        const bad = typeof p !== 'string' || p.length === 0 || p.length > 512 || p.includes('\0') || p.includes('\\') ||
          p.startsWith('/') || p.split('/').includes('..');
        if (bad) issues.push(`${path} must be a package-relative path without traversal or a URL`);
      }
      if ((e.background ?? null) === null && (e.ui ?? null) === null)
        issues.push('manifest.entrypoints must declare background or ui');
    }
  }

  if (m.activationEvents !== undefined) {
    if (!Array.isArray(m.activationEvents)) issues.push('manifest.activationEvents must be an array');
    else m.activationEvents.forEach((ev, i) => {
      const ok = ev === 'onStartup' ||
        (typeof ev === 'string' && ((ev.startsWith('onApp:') && isContributionId(ev.slice(6))) ||
          (ev.startsWith('onCommand:') && isContributionId(ev.slice(10)))));
      if (!ok) issues.push(`manifest.activationEvents[${i}] is not supported`);
    });
  }

  if (m.dependencies !== undefined) {
    if (!isObject(m.dependencies)) issues.push('manifest.dependencies must be an object');
    else for (const [k, v] of Object.entries(m.dependencies)) {
      if (!isPluginId(k)) issues.push(`manifest.dependencies.${k} is not a valid plugin id`);
      text(v, `manifest.dependencies.${k}`, 120);
    }
  }

  const appIds = new Set<string>();
  if (m.contributes !== undefined) {
    if (!isObject(m.contributes)) issues.push('manifest.contributes must be an object');
    else {
      const c = m.contributes;
      unknownKeys(c, CONTRIBUTION_KEYS, 'manifest.contributes');
      for (const k of CONTRIBUTION_KEYS)
        if (c[k] !== undefined && !Array.isArray(c[k])) issues.push(`manifest.contributes.${k} must be an array`);
      const apps = Array.isArray(c.apps) ? c.apps : [];
      const commands = Array.isArray(c.commands) ? c.commands : [];
      if (apps.length > 8) issues.push('manifest.contributes.apps exceeds 8 entries');
      if (commands.length > 64) issues.push('manifest.contributes.commands exceeds 64 entries');
      apps.forEach((app, i) => {
        const path = `manifest.contributes.apps[${i}]`;
        if (!isObject(app)) return void issues.push(`${path} must be an object`);
        unknownKeys(app, ['id', 'name', 'description', 'accent', 'window'], path);
        if (!isContributionId(app.id)) issues.push(`${path}.id is not a valid contribution id`);
        else if (appIds.has(app.id)) issues.push(`${path}.id is duplicated`);
        else appIds.add(app.id);
        text(app.name, `${path}.name`, 120);
        // An empty description is a description.
        text(app.description, `${path}.description`, 240, { required: false, allowEmpty: true });
        if (app.accent !== undefined && !(ACCENTS as readonly unknown[]).includes(app.accent))
          issues.push(`${path}.accent is not supported`);
        if (app.window !== undefined) {
          if (!isObject(app.window)) issues.push(`${path}.window must be an object`);
          else {
            const w = app.window;
            unknownKeys(w, ['title', 'subtitle', 'width', 'height'], `${path}.window`);
            text(w.title, `${path}.window.title`, 80, { required: false });
            if (w.subtitle !== undefined && (typeof w.subtitle !== 'string' || [...w.subtitle].length > 80))
              issues.push(`${path}.window.subtitle must be a string of at most 80 characters`);
            for (const f of ['width', 'height'] as const) {
              const v = w[f];
              if (v !== undefined && !(Number.isInteger(v) && (v as number) >= 320 && (v as number) <= 2400))
                issues.push(`${path}.window.${f} must be an integer between 320 and 2400`);
            }
          }
        }
      });
      const commandIds = new Set<string>();
      commands.forEach((cmd, i) => {
        const path = `manifest.contributes.commands[${i}]`;
        if (!isObject(cmd)) return void issues.push(`${path} must be an object`);
        unknownKeys(cmd, ['id', 'title', 'app', 'keywords'], path);
        if (!isContributionId(cmd.id)) issues.push(`${path}.id is not a valid contribution id`);
        else if (commandIds.has(cmd.id)) issues.push(`${path}.id is duplicated`);
        else commandIds.add(cmd.id);
        text(cmd.title, `${path}.title`, 120);
        if (typeof cmd.app !== 'string' || !appIds.has(cmd.app)) issues.push(`${path}.app must reference a contributed app`);
        if (cmd.keywords !== undefined) {
          const k = cmd.keywords;
          const ok = Array.isArray(k) && k.length <= 20 &&
            k.every((w) => typeof w === 'string' && w.length >= 1 && [...w].length <= 40);
          if (!ok) issues.push(`${path}.keywords must contain at most 20 short strings`);
        }
      });
      for (const k of CLOSED)
        if (Array.isArray(c[k]) && (c[k] as unknown[]).length > 0)
          issues.push(`manifest.contributes.${k} is not available in this host build`);
      const ui = isObject(m.entrypoints) ? m.entrypoints.ui : undefined;
      if (apps.length > 0 && typeof ui !== 'string')
        issues.push('manifest.contributes.apps requires manifest.entrypoints.ui');
    }
  }

  if (m.permissions !== undefined) {
    if (!Array.isArray(m.permissions)) issues.push('manifest.permissions must be an array');
    else {
      const seen = new Set<string>();
      m.permissions.forEach((p, i) => {
        if (!isKnownPermission(p)) issues.push(`manifest.permissions[${i}] is unknown or invalid`);
        else if (seen.has(p)) issues.push(`manifest.permissions[${i}] is duplicated`);
        else seen.add(p);
      });
      if (seen.has('workspace.write') && !seen.has('workspace.read'))
        issues.push('manifest.permissions workspace.write requires workspace.read');
    }
  }

  if (issues.length) return { ok: false, issues };
  const manifest = { ...(m as unknown as CommunityManifest) };
  if (!Array.isArray(manifest.permissions)) manifest.permissions = [];
  return { ok: true, manifest };
}
