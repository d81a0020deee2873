// What an app rail needs of its assistant settings: the persona with its shipped values filled
// in, the system text (prompt and skill instructions) and the tool grants.
import type { AssistantApp, AssistantConfig } from '../lib/state/assistants';
import type { Skill } from '../lib/db/controlPanel';
import { skillGrants } from './selection';
import { CANVIX_PARTNER_PROMPT } from './canvixPartnerPrompt';

export interface Persona {
  name: string;
  subtitle: string;
  accent: string;
  systemPrompt: string;
  openingLine: string;
  chips: string[];
}

export const SHIPPED_PERSONAS: Record<AssistantApp, Persona> = {
  vorne: {
    name: 'Vornix',
    subtitle: 'your AI · code companion',
    accent: '#00e0ff',
    systemPrompt:
      'You are the AI code companion embedded inside Vorne, an AI-first code editor. You have read-access to the file being edited. Help the user write, refactor, and explain code. Reply concisely. Reference code by line or symbol when relevant.',
    openingLine: 'Ready when you are. Open a file or select some code to get started.',
    chips: ['Explain this file', 'Review this code', 'Add tests', 'Fix the warning'],
  },
  archives: {
    name: 'Archive Assistant',
    subtitle: 'indexed · notes & media',
    accent: '#39ff88',
    systemPrompt:
      "You are the AI assistant embedded in Folderra, the user's personal knowledge base for notes, journals, and mood boards. Help organize, summarize, find connections, suggest tags. Warm, concise (1–3 sentences).",
    openingLine: 'Ready when you are. Ask about your notes, journal, or media.',
    chips: ["Summarize today's notes", 'Find linked ideas', 'Suggest tags', 'What did I journal last week?'],
  },
  canvix: {
    name: 'Design Partner',
    subtitle: 'over the canvas',
    accent: '#ff4fd8',
    systemPrompt: CANVIX_PARTNER_PROMPT,
    openingLine:
      "Tell me what to make — a star, a glass card, a chrome button — and I'll put it on the canvas. Or point at something and ask me to restyle it.",
    chips: ['Make a glass card with a title', 'Chrome rectangle in the center', 'Cyan neon ring', 'Three soft cards in a row'],
  },
};

export type ResolvedAssistantConfig = AssistantConfig & Omit<Persona, 'accent'> & { accent: string };

/** Each optional field replaced by its shipped value when absent. */
export function resolvedAppConfig(app: AssistantApp, cfg: AssistantConfig, shipped: Persona = SHIPPED_PERSONAS[app]): ResolvedAssistantConfig {
  return {
    ...cfg,
    name: cfg.name ?? shipped.name,
    subtitle: cfg.subtitle ?? shipped.subtitle,
    accent: shipped.accent,
    systemPrompt: cfg.systemPrompt ?? shipped.systemPrompt,
    openingLine: cfg.openingLine ?? shipped.openingLine,
    chips: cfg.chips ?? shipped.chips,
  };
}

const selectedSkills = (cfg: AssistantConfig, skill: (id: string) => Skill | undefined) =>
  cfg.skillIds.flatMap((id) => skill(id) ?? []);

/** The enabled prompt, then one section per selected skill with instructions, joined by blank lines. */
export function appSystemText(app: AssistantApp, cfg: AssistantConfig, skill: (id: string) => Skill | undefined): string {
  const r = resolvedAppConfig(app, cfg);
  const parts: string[] = [];
  if (cfg.systemPromptEnabled && r.systemPrompt.trim()) parts.push(r.systemPrompt.trim());
  for (const s of selectedSkills(cfg, skill)) {
    if (s.instructions.trim()) parts.push(`## ${s.name}\n${s.instructions.trim()}`);
  }
  return parts.join('\n\n');
}

/** null: unrestricted. Otherwise the customised grants plus the selected skills' tools. */
export function appToolGrants(cfg: AssistantConfig, skill: (id: string) => Skill | undefined): string[] | null {
  const own = cfg.toolsCustomized ? cfg.tools ?? [] : [];
  const fromSkills = skillGrants(selectedSkills(cfg, skill));
  if (!cfg.toolsCustomized && fromSkills.length === 0) return null;
  const names = own.map((g) => (g.kind === 'builtin' ? g.name : `mcp__${g.server}`));
  return [...new Set([...names, ...fromSkills])];
}
