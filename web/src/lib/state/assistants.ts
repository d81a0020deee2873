// Keys of the assistants and providers: model choices, per-app assistant settings, background-AI
// consent, agent session owners, custom MCP servers, Lumis speech, voice and Scanlark preferences.
import type { StateKey } from './values';
import { boolOr, isFiniteNumber, isObject, textMap, texts } from './values';

export const MODEL_SURFACES = ['default', 'archives', 'vorne', 'canvix', 'lumis', 'learn', 'model3d', 'fx'] as const;
export type ModelSurface = (typeof MODEL_SURFACES)[number];
export type Models = Record<ModelSurface, string>;

export const BUILTIN_DEFAULT_MODEL = 'claude-opus-4-8';

/** Only text choices of the known surfaces are read back; '' means "use the default entry". */
export function parseModels(v: unknown): Models {
  const stored = isObject(v) ? v : {};
  return Object.fromEntries(
    MODEL_SURFACES.map((s) => [s, typeof stored[s] === 'string' ? stored[s] : '']),
  ) as Models;
}

/** A surface without a choice uses the default entry, then the built-in default model. */
export function modelFor(models: Models, surface: ModelSurface): string {
  return models[surface] || models.default || BUILTIN_DEFAULT_MODEL;
}

export const modelsKey: StateKey<Models> = { key: 'models', parse: parseModels };

export const ASSISTANT_APPS = ['vorne', 'archives', 'canvix'] as const;
export type AssistantApp = (typeof ASSISTANT_APPS)[number];

export type ToolGrant = { kind: 'builtin'; name: string } | { kind: 'mcp'; server: string };

/** Per-app assistant settings; the optional texts and chips, when absent, come from the app's persona. */
export interface AssistantConfig {
  name?: string;
  subtitle?: string;
  systemPrompt?: string;
  openingLine?: string;
  chips?: string[];
  systemPromptEnabled: boolean;
  openingLineEnabled: boolean;
  chipsEnabled: boolean;
  skillIds: string[];
  tools?: ToolGrant[];
  toolsCustomized: boolean;
}

export type AppConfig = Record<AssistantApp, AssistantConfig>;

export const defaultAssistantConfig = (): AssistantConfig => ({
  systemPromptEnabled: true,
  openingLineEnabled: true,
  chipsEnabled: true,
  skillIds: [],
  toolsCustomized: false,
});

function toolGrants(v: unknown): ToolGrant[] | undefined {
  if (!Array.isArray(v)) return undefined;
  return v.flatMap((g): ToolGrant[] => {
    if (!isObject(g)) return [];
    if (g.kind === 'builtin' && typeof g.name === 'string') return [{ kind: 'builtin', name: g.name }];
    if (g.kind === 'mcp' && typeof g.server === 'string') return [{ kind: 'mcp', server: g.server }];
    return [];
  });
}

/** Each stored entry is merged over the defaults field by field; unusable fields keep the default. */
export function parseAssistantConfig(v: unknown): AssistantConfig {
  const out = defaultAssistantConfig();
  if (!isObject(v)) return out;
  for (const f of ['name', 'subtitle', 'systemPrompt', 'openingLine'] as const) {
    if (typeof v[f] === 'string') out[f] = v[f] as string;
  }
  if (Array.isArray(v.chips)) out.chips = texts(v.chips);
  for (const f of ['systemPromptEnabled', 'openingLineEnabled', 'chipsEnabled', 'toolsCustomized'] as const) {
    out[f] = boolOr(v[f], out[f]);
  }
  if (Array.isArray(v.skillIds)) out.skillIds = texts(v.skillIds);
  const tools = toolGrants(v.tools);
  if (tools) out.tools = tools;
  return out;
}

/** Entries of other apps are ignored. */
export function parseAppConfig(v: unknown): AppConfig {
  const stored = isObject(v) ? v : {};
  return Object.fromEntries(ASSISTANT_APPS.map((a) => [a, parseAssistantConfig(stored[a])])) as AppConfig;
}

export const appConfigKey: StateKey<AppConfig> = { key: 'appconfig', parse: parseAppConfig };

export const BACKGROUND_KINDS = ['notes', 'assets', 'companion'] as const;
export type BackgroundKind = (typeof BACKGROUND_KINDS)[number];

export interface BackgroundConsent {
  version: 1;
  permissions: Record<BackgroundKind, boolean>;
}

/** Any value without version 1 means no consent at all; each kind is on only when stored true. */
export function parseBackgroundConsent(v: unknown): BackgroundConsent {
  const perms = isObject(v) && v.version === 1 && isObject(v.permissions) ? v.permissions : {};
  return {
    version: 1,
    permissions: Object.fromEntries(BACKGROUND_KINDS.map((k) => [k, perms[k] === true])) as Record<BackgroundKind, boolean>,
  };
}

export const backgroundConsentKey: StateKey<BackgroundConsent> = { key: 'ai.background', parse: parseBackgroundConsent };

export const MAX_SESSION_OWNERS = 512;
export const MAX_SESSION_ID = 1024;
export const MAX_IDENTITY = 8192;

export interface SessionOwner {
  identity: string;
  touched: number;
}

export interface SessionOwners {
  version: 1;
  owners: Record<string, SessionOwner>;
}

const validSessionId = (id: string) => id.length >= 1 && id.length <= MAX_SESSION_ID;
const validOwner = (o: unknown): o is SessionOwner =>
  isObject(o) && typeof o.identity === 'string' && o.identity.length <= MAX_IDENTITY && isFiniteNumber(o.touched);

/** Keeps the most recently touched owners. */
function newest(entries: [string, SessionOwner][]): Record<string, SessionOwner> {
  const kept = [...entries].sort((a, b) => b[1].touched - a[1].touched).slice(0, MAX_SESSION_OWNERS);
  return Object.fromEntries(kept);
}

/** Invalid entries are dropped and at most 512 owners, the most recently touched, are kept. */
export function parseSessionOwners(v: unknown): SessionOwners {
  if (!isObject(v) || v.version !== 1 || !isObject(v.owners)) return { version: 1, owners: {} };
  const entries = Object.entries(v.owners).filter(
    (e): e is [string, SessionOwner] => validSessionId(e[0]) && validOwner(e[1]),
  );
  return { version: 1, owners: newest(entries.map(([id, o]) => [id, { identity: o.identity, touched: o.touched }])) };
}

/** Records a session's owner; an empty or overlong session id or identity is not stored. */
export function recordSessionOwner(state: SessionOwners, sessionId: string, identity: string, now: number): SessionOwners {
  if (!validSessionId(sessionId) || identity.length > MAX_IDENTITY) return state;
  const entries = Object.entries(state.owners).filter(([id]) => id !== sessionId);
  entries.push([sessionId, { identity, touched: now }]);
  return { version: 1, owners: newest(entries) };
}

export function forgetSessionOwner(state: SessionOwners, sessionId: string): SessionOwners {
  if (!(sessionId in state.owners)) return state;
  const owners = { ...state.owners };
  delete owners[sessionId];
  return { version: 1, owners };
}

export const sessionOwnersKey: StateKey<SessionOwners> = { key: 'ai.sessionOwners', parse: parseSessionOwners };

export type McpServerConfig =
  | { command: string; args?: string[]; env?: Record<string, string> }
  | { type: 'http'; url: string; headers?: Record<string, string> };

export interface McpServer {
  id: string;
  name: string;
  enabled: boolean;
  config: McpServerConfig;
}

export const MAX_SERVER_NAME = 40;

/**
 * Trimmed, lower-cased, every run of other characters than a-z, digits and "_" made one "_",
 * outer underscores removed, cut to 40 characters; an empty result becomes "server_" and the
 * 1-based list position.
 */
export function normaliseServerName(name: unknown, position: number): string {
  const n = (typeof name === 'string' ? name : '')
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9_]+/g, '_')
    .replace(/^_+|_+$/g, '')
    .slice(0, MAX_SERVER_NAME);
  return n || `server_${position}`;
}

function serverConfig(v: unknown): McpServerConfig | null {
  if (!isObject(v)) return null;
  if (v.type === 'http') {
    if (typeof v.url !== 'string') return null;
    const headers = textMap(v.headers);
    return { type: 'http', url: v.url, ...(Object.keys(headers).length ? { headers } : {}) };
  }
  if (typeof v.command !== 'string') return null;
  const args = texts(v.args);
  const env = textMap(v.env);
  return { command: v.command, ...(args.length ? { args } : {}), ...(Object.keys(env).length ? { env } : {}) };
}

/** Anything but a list is empty; entries without a usable config are left out. */
export function parseMcpServers(v: unknown): McpServer[] {
  if (!Array.isArray(v)) return [];
  return v.flatMap((s, i): McpServer[] => {
    if (!isObject(s)) return [];
    const config = serverConfig(s.config);
    if (!config) return [];
    return [{ id: typeof s.id === 'string' ? s.id : '', name: normaliseServerName(s.name, i + 1), enabled: s.enabled === true, config }];
  });
}

export const mcpServersKey: StateKey<McpServer[]> = { key: 'mcp.servers', parse: parseMcpServers };

/** Only a stored boolean is applied. */
export const lumisTtsKey: StateKey<boolean> = { key: 'lumis.ttsEnabled', parse: (v) => v === true };

/** Written when listening is toggled; never read back, so listening is off after every start. */
export const voiceListenModeKey: StateKey<boolean> = { key: 'voice.listenMode', parse: () => false };

export interface ScanlarkPrefs {
  model: { default_model: string; per_part: Record<string, string> };
  tone: string;
}

export const DEFAULT_SCANLARK_MODEL = 'claude-sonnet-4-6';

export function parseScanlarkPrefs(v: unknown): ScanlarkPrefs {
  const stored = isObject(v) ? v : {};
  const model = isObject(stored.model) ? stored.model : {};
  return {
    model: {
      default_model: typeof model.default_model === 'string' && model.default_model ? model.default_model : DEFAULT_SCANLARK_MODEL,
      per_part: textMap(model.per_part),
    },
    tone: typeof stored.tone === 'string' && stored.tone ? stored.tone : 'neutral',
  };
}

/** A part without its own model, or set to "default", uses the default model. */
export function scanlarkModelFor(prefs: ScanlarkPrefs, part: string): string {
  const own = prefs.model.per_part[part];
  return own && own !== 'default' ? own : prefs.model.default_model;
}

export const scanlarkKey: StateKey<ScanlarkPrefs> = { key: 'scanlark', parse: parseScanlarkPrefs };
