// "Your week, summarized": the prompt built from recent notes and threads, and its stored answer.
import type { NoteRecord } from '../notes';

export const EMPTY_SUMMARY = 'The selected AI returned an empty summary.';
export const NOTHING_RECENT = 'Nothing recent to summarize yet.';

const monthDay = (t: number) => new Date(t).toLocaleDateString(undefined, { month: 'short', day: 'numeric' });

export function weekPrompt(notes: NoteRecord[], threads: { title: string | null; updated_at: number }[]): string {
  const noteLines = notes.map((n) => {
    const text = n.plaintext.slice(0, 220).replace(/\s+/g, ' ').trim();
    return `- [${monthDay(n.updatedAt)}] ${n.title || 'Untitled'}${text ? ` — ${text}` : ''}`;
  });
  const threadLines = threads.map((c) => `- [${monthDay(c.updated_at)}] ${c.title || 'Untitled thread'}`);
  return [
    "Read this person's recent journal entries, notes, and chat thread titles.",
    'Reply with 2 to 3 short sentences synthesizing the patterns you notice —',
    'themes, contradictions, what they keep returning to. Speak directly to',
    'them, warmly, without preamble. No headers, no lists, no markdown.',
    '',
    'Recent notes / journal:',
    ...(noteLines.length ? noteLines : ['(none)']),
    '',
    'Recent AI conversations:',
    ...(threadLines.length ? threadLines : ['(none)']),
    '',
    'Your read:',
  ].join('\n');
}

export function greeting(hour: number): string {
  if (hour < 5) return 'Still up?';
  if (hour < 12) return 'Good morning.';
  if (hour < 17) return 'Good afternoon.';
  if (hour < 21) return 'Good evening.';
  return 'Late again.';
}

export function threadAge(t: number, now = Date.now()): string {
  const s = Math.max(0, now - t) / 1000;
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86_400) return `${Math.floor(s / 3600)}h`;
  if (s < 7 * 86_400) return `${Math.floor(s / 86_400)}d`;
  return new Date(t).toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
}

const DAY = 86_400_000;

/** A note written on today's month and day, a year (give or take a week) ago. */
export function onThisDay(notes: NoteRecord[], now = new Date()): NoteRecord | null {
  const target = now.getTime() - 365 * DAY;
  const sorted = [...notes].sort((a, b) => b.createdAt - a.createdAt);
  return (
    sorted.find((n) => {
      const d = new Date(n.createdAt);
      return d.getMonth() === now.getMonth() && d.getDate() === now.getDate() && Math.abs(n.createdAt - target) <= 7 * DAY;
    }) ?? null
  );
}
