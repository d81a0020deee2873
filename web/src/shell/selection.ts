// Selection values ("provider:<id>/<model>", "agent:<id>" or a bare model id) and what they
// resolve to: a model, instructions and tool grants, and the connector that runs them.
import type { AgentPreset, Provider, Skill } from '../lib/db/controlPanel';

export const INVALID_SELECTION = 'Invalid model selection. Choose a model again.';
export const MISSING_AGENT = 'This agent no longer exists. Choose another agent or model.';
export const multipleProviders = (model: string) =>
  `“${model}” belongs to multiple providers. Choose its provider in the model selector.`;
export const unavailableModel = (model: string) =>
  `Model “${model}” is unavailable. Enable its provider or choose another model in Control Panel → Providers.`;
export const EXTERNAL_MCP_REFUSED = 'This connector supports Vorne MCP only, not the selected external MCP server.';
export const toolRefused = (name: string) =>
  `This connector does not support the selected ${name} tool. Choose a compatible connector or remove that grant.`;

const PROVIDER = 'provider:';
const AGENT = 'agent:';

/** Percent-encodes all but ASCII letters, digits and - _ . ! ~ * ' ( ). */
export const encodeSelection = (providerId: string, model: string) =>
  `${PROVIDER}${encodeURIComponent(providerId)}/${encodeURIComponent(model)}`;

export const agentSelection = (agentId: string) => `${AGENT}${agentId}`;
export const agentIdOf = (value: string): string | null => (value.startsWith(AGENT) ? value.slice(AGENT.length) : null);

export function decodeSelection(value: string): { providerId?: string; model: string } {
  if (!value.startsWith(PROVIDER)) return { model: value };
  const parts = value.slice(PROVIDER.length).split('/');
  if (parts.length !== 2 || !parts[0] || !parts[1]) throw new Error(INVALID_SELECTION);
  try {
    return { providerId: decodeURIComponent(parts[0]), model: decodeURIComponent(parts[1]) };
  } catch {
    throw new Error(INVALID_SELECTION);
  }
}

/** The one enabled provider that lists the model (the named one, when the value names one). */
export function findProvider(providers: Provider[], value: string): Provider | null {
  const { providerId, model } = decodeSelection(value);
  const found = providers.filter(
    (p) => p.enabled && (providerId === undefined || p.id === providerId) && p.models.some((m) => m.id === model),
  );
  if (found.length > 1) throw new Error(multipleProviders(model));
  return found[0] ?? null;
}

/** The form views compare selections in; anything unresolvable stays as it was. */
export function normalizeSelection(providers: Provider[], value: string): string {
  if (value.startsWith(AGENT)) return value;
  try {
    const p = findProvider(providers, value);
    return p ? encodeSelection(p.id, decodeSelection(value).model) : value;
  } catch {
    return value;
  }
}

export type RouteTarget =
  | { kind: 'claude'; provider: Provider }
  | { kind: 'cli'; engine: 'codex_cli' | 'gemini_cli'; provider: Provider }
  | { kind: 'cursor'; provider: Provider }
  | { kind: 'runtime'; provider: Provider };

export function routeTarget(providers: Provider[], value: string): RouteTarget {
  const provider = findProvider(providers, value);
  if (!provider) throw new Error(unavailableModel(decodeSelection(value).model));
  switch (provider.kind) {
    case 'anthropic':
      return { kind: 'claude', provider };
    case 'codex_cli':
    case 'gemini_cli':
      return { kind: 'cli', engine: provider.kind, provider };
    case 'cursor_sdk':
      return { kind: 'cursor', provider };
    default:
      return { kind: 'runtime', provider };
  }
}

/** Who owns a session: the provider and the account behind it. */
export const connectorIdentity = (p: Provider) => JSON.stringify([p.id, p.kind, p.baseUrl, p.keyRef]);

export interface TurnConfig {
  model: string;
  actionModel: string | null;
  systemAppend: string | null;
  /** null: unrestricted. */
  allowedTools: string[] | null;
}

export interface Extra {
  systemAppend?: string | null;
  allowedTools?: string[] | null;
}

const grantName = (g: Record<string, unknown>): string | null =>
  g.kind === 'builtin' && typeof g.name === 'string'
    ? g.name
    : g.kind === 'mcp' && typeof g.server === 'string'
      ? `mcp__${g.server}`
      : null;

/** The distinct grants of some skills, as names. */
export function skillGrants(skills: Skill[]): string[] {
  return [...new Set(skills.flatMap((s) => s.tools.flatMap((t) => grantName(t) ?? [])))];
}

export function resolveSelection(
  value: string,
  agents: (id: string) => AgentPreset | undefined,
  skills: (id: string) => Skill | undefined,
): TurnConfig {
  const agentId = agentIdOf(value);
  if (agentId === null) return { model: value, actionModel: null, systemAppend: null, allowedTools: null };
  const agent = agents(agentId);
  if (!agent) throw new Error(MISSING_AGENT);
  const own = agent.skillIds.flatMap((id) => skills(id) ?? []);
  const intro = agent.role ? `You are ${agent.name}, a ${agent.role}.` : `You are ${agent.name}.`;
  return {
    model: agent.brainModel,
    actionModel: agent.actionModel || null,
    systemAppend: [intro, ...own.map((s) => `## ${s.name}\n${s.instructions}`)].join('\n\n'),
    allowedTools: skillGrants(own),
  };
}

export function mergeExtra(c: TurnConfig, extra?: Extra): TurnConfig {
  if (!extra) return c;
  const texts = [c.systemAppend, extra.systemAppend].filter((t): t is string => !!t && t.trim() !== '');
  return {
    ...c,
    systemAppend: texts.length ? texts.join('\n\n') : null,
    allowedTools: extra.allowedTools ? [...new Set([...(c.allowedTools ?? []), ...extra.allowedTools])] : c.allowedTools,
  };
}

const RUNTIME_TOOLS: Record<string, string> = {
  Edit: 'vorne_apply_edit',
  Write: 'vorne_write_file',
  Read: 'vorne_read_file',
  Grep: 'vorne_search_files',
  Glob: 'vorne_search_files',
};

/** The grants as the HTTP runtime knows them: its own tool server and its tools. */
export function runtimeGrants(grants: string[] | null): string[] {
  if (grants === null) return ['mcp__vorne'];
  const out = grants.map((g) => {
    if (g === 'mcp__vorne') return g;
    if (g.startsWith('mcp__vorne__')) return g.slice('mcp__vorne__'.length);
    if (g.startsWith('mcp__')) throw new Error(EXTERNAL_MCP_REFUSED);
    if (g.startsWith('vorne_')) return g;
    const mapped = RUNTIME_TOOLS[g];
    if (!mapped) throw new Error(toolRefused(g));
    return mapped;
  });
  return [...new Set(out)];
}
