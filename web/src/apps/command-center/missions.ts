// The General's prompts, reading its plan, the autonomy levels, and the shapes of the run events
// the native side sends.

export interface Directive {
  division: string;
  title: string;
  instruction: string;
}

export interface Division {
  division: string;
  name: string;
  charter: string;
}

export const AUTONOMY = [
  { level: 0, label: 'Manual', hint: 'You drive every step' },
  { level: 1, label: 'Approve', hint: 'Plan → you approve → dispatch' },
  { level: 2, label: 'Auto·budget', hint: 'Auto-dispatch up to 3' },
  { level: 3, label: 'Full auto', hint: 'Runs free; read the briefing' },
] as const;

export const AUTO_BUDGET = 3;
export const autoDispatches = (level: number) => level >= 2;

/** What autonomy keeps of a plan: level 2 at most the budget, level 3 everything. */
export function cutPlan(directives: Directive[], level: number): Directive[] {
  return level === 2 ? directives.slice(0, AUTO_BUDGET) : directives;
}

export function planningPrompt(divisions: Division[], brief: string): string {
  return [
    "You are the General — pure coordinator of an AI org. Decompose the Commander's mission into directives, one per division that should act. Only involve divisions whose skills fit. Each directive is a concrete, self-contained instruction that Captain can execute alone.",
    '',
    'Available divisions:',
    ...divisions.map((d) => `- division "${d.division}" (${d.name}): ${d.charter}`),
    '',
    'Mission brief:',
    brief,
    '',
    'Respond with ONLY a JSON object, no prose, in this exact shape:',
    '{"directives":[{"division":"<one of the division keys above>","title":"<short title>","instruction":"<full instruction for that Captain>"}]}',
    'Include only divisions that should act. If none fit, return {"directives":[]}.',
  ].join('\n');
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** The directives in a model reply: the text from the first "{" to the last "}", checked entry by entry. */
export function parsePlan(reply: string, divisionKeys: readonly string[]): Directive[] {
  const start = reply.indexOf('{');
  const end = reply.lastIndexOf('}');
  if (start < 0 || end < start) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(reply.slice(start, end + 1));
  } catch {
    return [];
  }
  if (!isObject(parsed) || !Array.isArray(parsed.directives)) return [];
  const out: Directive[] = [];
  for (const d of parsed.directives) {
    if (!isObject(d)) continue;
    const { division, instruction, title } = d;
    if (typeof division !== 'string' || !divisionKeys.includes(division)) continue;
    if (typeof instruction !== 'string' || instruction.trim() === '') continue;
    out.push({ division, instruction, title: typeof title === 'string' && title.trim() !== '' ? title : division });
  }
  return out;
}

export function briefingPrompt(title: string, brief: string, reports: { division: string; report: string }[]): string {
  const body = reports.length ? reports.map((r) => `### ${r.division}\n${r.report}`).join('\n\n') : '(no reports)';
  return [
    `You are the General. The mission "${title}" is complete. Write a concise briefing for the Commander: what was accomplished across divisions, key outcomes, and anything that needs the Commander's attention. Be direct; no preamble.`,
    '',
    `Original brief: ${brief}`,
    '',
    'Division reports:',
    body,
  ].join('\n');
}

export const directiveBody = (d: Directive) => `**${d.title}**\n${d.instruction}`;

// ---------------------------------------------------------------------------------------------
// Run events.

export interface ToolCall {
  id: string;
  name: string;
  input: unknown;
  result?: string;
  isError?: boolean;
}

export type RunEvent =
  | { kind: 'init'; sessionId: string }
  | { kind: 'assistant'; text: string }
  | { kind: 'tool_use'; id: string; name: string; input: unknown }
  | { kind: 'tool_result'; id: string; content: string; isError: boolean }
  | { kind: 'result'; sessionId: string; cost: number };

const str = (v: unknown): v is string => typeof v === 'string';

/** A "cc:event" payload as {runId, event}, or null when anything does not match. */
export function readRunEvent(payload: unknown): { runId: string; event: RunEvent } | null {
  if (!isObject(payload) || !str(payload.runId) || !isObject(payload.event)) return null;
  const e = payload.event;
  let event: RunEvent | null = null;
  switch (e.kind) {
    case 'init':
      if (str(e.sessionId)) event = { kind: 'init', sessionId: e.sessionId };
      break;
    case 'assistant':
      if (str(e.text)) event = { kind: 'assistant', text: e.text };
      break;
    case 'tool_use':
      if (str(e.id) && str(e.name)) event = { kind: 'tool_use', id: e.id, name: e.name, input: e.input };
      break;
    case 'tool_result':
      if (str(e.id) && str(e.content) && typeof e.isError === 'boolean')
        event = { kind: 'tool_result', id: e.id, content: e.content, isError: e.isError };
      break;
    case 'result':
      if (str(e.sessionId) && typeof e.cost === 'number' && Number.isFinite(e.cost))
        event = { kind: 'result', sessionId: e.sessionId, cost: e.cost };
      break;
  }
  return event ? { runId: payload.runId, event } : null;
}

/** A "cc:exit" payload as {runId, code, error}, or null when it does not match. */
export function readRunExit(payload: unknown): { runId: string; code: number | null; error: string | null } | null {
  if (!isObject(payload) || !str(payload.runId)) return null;
  const { code, error } = payload;
  if (!(code === null || typeof code === 'number')) return null;
  if (!(error === null || str(error))) return null;
  return { runId: payload.runId, code, error };
}

/**
 * The failure text of a run's end: its error, else a non-zero exit status or, unless the user
 * stopped it, an end by a signal; null for a clean end.
 */
export function exitFailure(code: number | null | undefined, error: string | null | undefined, cancelled: boolean): string | null {
  if (error) return error;
  if (typeof code === 'number') return code === 0 ? null : `pi exited with status ${code}`;
  if (code === null && !cancelled) return 'pi was ended by a signal';
  return null;
}
