// The note editor's model requests: prompts, the text they are about and how replies are cleaned.
import { tableCells, tableText, type Block } from './notes';

export const NOTE_AI_BUSY = 'Wait for note AI editing to finish before disabling the Archives plugin.';

/** Top-level blocks' own text (links give nothing), one line per block. */
export function noteTextForAi(blocks: readonly Block[]): string {
  return blocks
    .map((b) => {
      const rows = tableCells(b.content);
      if (rows) return tableText(rows);
      return Array.isArray(b.content)
        ? (b.content as Record<string, unknown>[]).map((i) => (i?.type === 'text' && typeof i.text === 'string' ? i.text : '')).join('')
        : '';
    })
    .join('\n');
}

/** Trimmed; a single fenced block is reduced to its inside; surrounding double quotes go. */
export function cleanReply(reply: string): string {
  let t = reply.trim();
  const fence = /^```[a-z]*\n([\s\S]*)\n```$/.exec(t);
  if (fence) t = fence[1];
  if (t.length >= 2 && t.startsWith('"') && t.endsWith('"')) t = t.slice(1, -1);
  return t.trim();
}

export const continuePrompt = (text: string) =>
  'Continue writing this note naturally from where it leaves off. Match the voice and tone. Do NOT repeat the existing text. ' +
  `Output ONLY the continuation (a sentence or two).\n\n${text.slice(-2000)}`;

export const summarizePrompt = (text: string) =>
  "Summarize this note as 2-4 short bullet points. Output ONLY the bullets, one per line, each starting with '- '. " +
  `No preamble.\n\n${text.slice(0, 6000)}`;

export const MAX_SUMMARY_BULLETS = 6;

/** The bullets of a cleaned summary reply, at most six. */
export function summaryBullets(reply: string): string[] {
  return reply
    .split('\n')
    .map((l) => l.replace(/^[-*•]\s*/, '').trim())
    .filter((l) => l !== '')
    .slice(0, MAX_SUMMARY_BULLETS);
}

export const INLINE_ACTIONS = [
  { id: 'improve', label: 'Improve writing', instruction: 'Improve the clarity and flow of this text. Keep its meaning and roughly its length.' },
  { id: 'fix', label: 'Fix spelling & grammar', instruction: 'Fix spelling, grammar, and punctuation. Change nothing else.' },
  { id: 'shorter', label: 'Make shorter', instruction: 'Make this more concise while keeping the key points.' },
  { id: 'longer', label: 'Make longer', instruction: 'Expand this with more useful detail.' },
  { id: 'summarize', label: 'Summarize', instruction: 'Summarize this in one or two sentences.' },
] as const;

export const inlinePrompt = (instruction: string, selection: string) =>
  `${instruction} Output ONLY the resulting text — no preamble, no quotes, no markdown fences.\n\n${selection}`;

export const CALLOUT_COLORS = ['green', 'cyan', 'yellow', 'magenta', 'violet'] as const;
const EMOJI: Record<string, string> = { green: '💡', cyan: 'ℹ️', yellow: '⚠️', magenta: '🔥', violet: '📌' };
export const calloutEmoji = (color: string) => EMOJI[color] ?? '💡';
/** The colour after this one; after violet (or an unknown colour) green again. */
export function nextCalloutColor(color: string): string {
  const i = (CALLOUT_COLORS as readonly string[]).indexOf(color);
  return CALLOUT_COLORS[(i + 1) % CALLOUT_COLORS.length];
}

/** The "[" menu: other notes with a title or text, whose title contains the query; at most 12. */
export function linkCandidates<T extends { id: string; title: string; plaintext: string }>(notes: readonly T[], selfId: string, query: string): T[] {
  const q = query.replace(/^\[/, '').trim().toLowerCase();
  return notes
    .filter((n) => n.id !== selfId && (n.title.trim() !== '' || n.plaintext.trim() !== ''))
    .filter((n) => (n.title || 'Untitled').toLowerCase().includes(q))
    .slice(0, 12);
}

/**
 * A menu item's shortcut as this app names keys ("Ctrl+Alt+C"); the editor writes "Ctrl-Alt-c".
 */
export function keyBadge(badge: string | undefined): string | undefined {
  if (!badge) return badge;
  return badge
    .split(/-(?=.)/)
    .map((k) => (k.length === 1 ? k.toUpperCase() : k))
    .join('+');
}

/**
 * Items of one group together, groups in the order they first appear: a menu shows each group's
 * heading once.
 */
export function groupTogether<T extends { group?: string }>(items: readonly T[]): T[] {
  const order: (string | undefined)[] = [];
  const byGroup = new Map<string | undefined, T[]>();
  for (const item of items) {
    if (!byGroup.has(item.group)) {
      byGroup.set(item.group, []);
      order.push(item.group);
    }
    byGroup.get(item.group)!.push(item);
  }
  return order.flatMap((g) => byGroup.get(g)!);
}
