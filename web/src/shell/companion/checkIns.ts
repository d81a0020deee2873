// Now and then the companion asks a one-line question: written by the model as consent-gated
// background work, or drawn from a few local lines, and only while the user is free to answer.
import { select } from '../../lib/db';
import { isEnabled } from '../../lib/plugins';
import { analyzeText, runBackgroundAi } from '../connectorRouter';
import { buildSnapshot } from '../contextSnapshot';
import { useLumis } from '../lumis/lumis';
import { drag, useCompanionPrompt } from './companion';
import { useVoice } from './voice';

export const LOOK_MS = 15_000;
export const FIRST_DUE_MS = 90_000;
export const RETRY_MS = 30_000;
export const NEXT_MIN_MS = 180_000;
export const NEXT_MAX_MS = 360_000;

export const timeOfDay = (hour: number) =>
  hour < 5 ? 'late night' : hour < 12 ? 'morning' : hour < 17 ? 'afternoon' : hour < 22 ? 'evening' : 'night';

const fileName = (p: string) => p.split(/[\\/]/).pop() ?? p;

export interface Facts {
  hour: number;
  editorEnabled: boolean;
  archivesEnabled: boolean;
  project: string | null;
  focusedApp: string | null;
  openFile: string | null;
  openFiles: string[];
  recentNotes: string[];
  lastAsked: string | null;
}

/** What is known about the user, one line each. */
export function knownLines(f: Facts): string[] {
  const lines = [`Time of day: ${timeOfDay(f.hour)}`];
  if (f.editorEnabled && f.project) lines.push(`Active project: ${f.project}`);
  if (f.focusedApp) lines.push(`Focused app: ${f.focusedApp}`);
  if (f.openFile) lines.push(`Open file: ${fileName(f.openFile)}`);
  if (f.openFiles.length > 1) lines.push(`Open files: ${f.openFiles.slice(0, 6).map(fileName).join(', ')}`);
  if (f.archivesEnabled && f.recentNotes.length) lines.push(`Recent notes: ${f.recentNotes.slice(0, 3).join('; ')}`);
  if (f.lastAsked) lines.push(`Last thing they asked you: "${f.lastAsked.slice(0, 120)}"`);
  return lines;
}

const TOPICS = [
  'their current work or the file they are in',
  'one of their recent notes or ideas',
  'a warm, general check-in about how it is going',
  'following up on what they last talked about',
  'something that fits the time of day',
  'a small, genuinely useful offer of help',
];

export function checkInPrompt(f: Facts, random = Math.random): string {
  const topics = f.archivesEnabled ? TOPICS : TOPICS.filter((t) => !t.includes('notes'));
  const topic = topics[Math.floor(random() * topics.length)];
  const known = knownLines(f);
  return [
    'You are L.U.M.I.S, a warm, witty companion who lives on the user\'s desktop.',
    'What you know about the user:',
    ...(known.length ? known : ['(not much right now)']),
    `Write a check-in about ${topic}.`,
    'Answer with one short line of at most about 14 words: a friendly, specific question or offer. Do not greet them by name. Reply with the line alone.',
  ].join('\n');
}

/** The model's line when it is usable: the first non-empty line, unquoted, 4 to 160 characters. */
export function acceptLine(answer: string): string | null {
  const first = answer.split('\n').map((l) => l.trim()).find((l) => l !== '');
  if (!first) return null;
  const line = first.replace(/^["'`“”‘’]+|["'`“”‘’]+$/g, '').trim();
  return line.length >= 4 && line.length <= 160 ? line : null;
}

export function localLine(archivesEnabled: boolean, random = Math.random): string {
  const lines = [
    'What are you building today?',
    'Need a hand with anything?',
    ...(archivesEnabled ? ['Want me to pull up your recent notes?'] : []),
    "How's it going over there?",
    'Anything you want me to keep an eye on?',
    'Stuck on anything? I can help.',
    "What's the next move?",
    "I'm right here if you need me — what's next?",
  ];
  return lines[Math.floor(random() * lines.length)];
}

/** The user is free for a question: companion shown (it stands in front of the windows), nothing
 * else going on, no bubble. */
export function canCheckIn(): boolean {
  const l = useLumis.getState();
  return (
    l.companionVisible && !l.open && !l.running && !drag.dragging && useVoice.getState().status === 'idle' &&
    useCompanionPrompt.getState().prompt === null
  );
}

async function gatherFacts(): Promise<Facts> {
  const snap = buildSnapshot();
  const archivesEnabled = isEnabled('@vorne/archives');
  let recentNotes: string[] = [];
  if (archivesEnabled) {
    recentNotes = await select<{ title: string }>(
      "SELECT title FROM notes WHERE TRIM(COALESCE(title, '')) != '' ORDER BY updated_at DESC LIMIT 3",
    ).then((r) => r.map((n) => n.title), () => []);
  }
  const lastUser = [...useLumis.getState().messages].reverse().find((m) => m.role === 'user' && typeof m.content === 'string');
  return {
    hour: new Date().getHours(),
    editorEnabled: isEnabled('@vorne/editor'),
    archivesEnabled,
    project: snap.active_project?.name ?? null,
    focusedApp: snap.focused_app,
    openFile: snap.active_tab?.path ?? null,
    openFiles: snap.open_file_paths,
    recentNotes,
    lastAsked: lastUser ? (lastUser.content as string) : null,
  };
}

/** Writes one check-in line; without consent or on any failure, a local one. */
export async function writeCheckIn(): Promise<string> {
  const facts = await gatherFacts();
  try {
    const answer = await runBackgroundAi('companion', (signal) => analyzeText(checkInPrompt(facts), 'lumis', signal));
    const line = answer === null ? null : acceptLine(answer);
    if (line) return line;
  } catch {
    // Falls back to a local line.
  }
  return localLine(facts.archivesEnabled);
}

/** The check-in timer, from the desktop's first showing. */
export function startCheckIns(now = Date.now): () => void {
  let due = now() + FIRST_DUE_MS;
  let busy = false;
  const look = async () => {
    if (busy || now() < due) return;
    if (!canCheckIn()) {
      due = now() + RETRY_MS;
      return;
    }
    busy = true;
    try {
      const line = await writeCheckIn();
      // The user may have started something meanwhile.
      if (canCheckIn()) {
        useCompanionPrompt.getState().ask(line);
        if (useLumis.getState().ttsEnabled) await import('./voice').then((v) => v.speak(line));
      }
    } finally {
      due = now() + NEXT_MIN_MS + Math.random() * (NEXT_MAX_MS - NEXT_MIN_MS);
      busy = false;
    }
  };
  const timer = setInterval(() => void look(), LOOK_MS);
  return () => clearInterval(timer);
}
