// The rules behind the Skill Library and the Agent Forge: built-in tools a skill can grant, skill
// copies and new skills, the sigil and accent of a badge, agent drafts, model choices and the
// checks an agent must pass before it is saved.
import { ulid } from '../../lib/ulid';
import type { AgentPreset, Provider, Skill } from '../../lib/db/controlPanel';
import type { ToolGrant } from '../../lib/state/assistants';
import { agentIdOf, encodeSelection, findProvider, normalizeSelection } from '../selection';

export const BUILTIN_TOOLS: { name: string; label: string }[] = [
  { name: 'WebSearch', label: 'Web Search' },
  { name: 'Read', label: 'Read files' },
  { name: 'Glob', label: 'Find files' },
  { name: 'Grep', label: 'Search file contents' },
  { name: 'Bash', label: 'Run shell commands' },
  { name: 'Edit', label: 'Edit files' },
  { name: 'Write', label: 'Write files' },
];

export const ACCENTS = ['#b14cff', '#00e0ff', '#39ff88', '#e6ff3a', '#ff3ea5'];
export const DEFAULT_ACCENT = '#b14cff';

/** An accent that is not a six-digit hex colour is drawn as 177, 76, 255. */
export function accentRgb(accent: string): [number, number, number] {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(accent.trim());
  if (!m) return [177, 76, 255];
  return [parseInt(m[1], 16), parseInt(m[2], 16), parseInt(m[3], 16)];
}

export const accentCss = (accent: string, alpha = 1) => `rgba(${accentRgb(accent).join(', ')}, ${alpha})`;

/** 32-bit FNV-1a over the UTF-8 bytes of the text. */
export function fnv1a(text: string): number {
  let h = 0x811c9dc5;
  for (const byte of new TextEncoder().encode(text)) {
    h ^= byte;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}

export const SIGIL_COUNT = 18;

/** Which of the 18 sigils a skill wears: by its id, else its name, else "x". */
export const sigilIndex = (s: { id: string; name: string }) => fnv1a(s.id || s.name || 'x') % SIGIL_COUNT;

export type Grant = ToolGrant;

export function asGrant(t: Record<string, unknown>): Grant | null {
  if (t.kind === 'builtin' && typeof t.name === 'string') return { kind: 'builtin', name: t.name };
  if (t.kind === 'mcp' && typeof t.server === 'string') return { kind: 'mcp', server: t.server };
  return null;
}

export const sameGrant = (a: Grant, b: Grant) =>
  a.kind === 'builtin' ? b.kind === 'builtin' && a.name === b.name : b.kind === 'mcp' && a.server === b.server;

export const hasGrant = (list: Grant[], g: Grant) => list.some((x) => sameGrant(x, g));

export const toggleGrant = (list: Grant[], g: Grant): Grant[] =>
  hasGrant(list, g) ? list.filter((x) => !sameGrant(x, g)) : [...list, g];

export const grantsOf = (s: Skill): Grant[] => s.tools.flatMap((t) => asGrant(t) ?? []);

/** Choosing a built-in skill edits a new custom copy of it. */
export function skillCopy(s: Skill, id: string = ulid()): Skill {
  return { ...s, id, name: `${s.name} (copy)`, builtin: false, tools: s.tools.map((t) => ({ ...t })) };
}

export const newSkill = (id: string = ulid()): Skill => ({
  id, name: 'New Skill', icon: '', accent: DEFAULT_ACCENT, instructions: '', tools: [], builtin: false,
});

export interface ModelChoice {
  value: string;
  label: string;
}

/** Every model of every enabled provider, as a provider selection. */
export function modelChoices(providers: Provider[]): ModelChoice[] {
  return providers
    .filter((p) => p.enabled)
    .flatMap((p) => p.models.map((m) => ({ value: encodeSelection(p.id, m.id), label: `${m.label || m.id} · ${p.name}` })));
}

/** The label of the matching choice, else the raw value. */
export function choiceLabel(value: string, choices: ModelChoice[], providers: Provider[]): string {
  const v = normalizeSelection(providers, value);
  return choices.find((c) => c.value === v)?.label ?? value;
}

/** The brain model a new draft starts with: the default choice, through an agent to its brain. */
export function draftBrain(defaultChoice: string, agent: (id: string) => AgentPreset | undefined): string {
  const id = agentIdOf(defaultChoice);
  if (id === null) return defaultChoice;
  return agent(id)?.brainModel ?? '';
}

export const newDraft = (brainModel: string, id: string = ulid()): AgentPreset => ({
  id, name: 'New Agent', role: '', accent: DEFAULT_ACCENT, avatarAssetId: null, avatarUrl: null,
  brainModel, actionModel: '', skillIds: [],
});

export const AGENT_INVALID = 'Choose available models and give the agent a name.';

const offered = (providers: Provider[], value: string) => {
  try {
    return findProvider(providers, value) !== null;
  } catch {
    return false;
  }
};

/** The reason an agent cannot be saved, or null. */
export function agentProblem(a: AgentPreset, providers: Provider[]): string | null {
  if (!a.name.trim()) return AGENT_INVALID;
  if (!a.brainModel || !offered(providers, a.brainModel)) return AGENT_INVALID;
  if (a.actionModel && !offered(providers, a.actionModel)) return AGENT_INVALID;
  return null;
}

export const twoPass = (a: AgentPreset, providers: Provider[]) =>
  !!a.actionModel && normalizeSelection(providers, a.actionModel) !== normalizeSelection(providers, a.brainModel);

/** "Brain X · Action Y · N skills" and " · two-pass" when the action model differs. */
export function summaryLine(a: AgentPreset, choices: ModelChoice[], providers: Provider[]): string {
  const brain = choiceLabel(a.brainModel, choices, providers);
  const action = a.actionModel ? choiceLabel(a.actionModel, choices, providers) : brain;
  return `Brain ${brain} · Action ${action} · ${a.skillIds.length} skills${twoPass(a, providers) ? ' · two-pass' : ''}`;
}
