// The board's vocabulary and the pure pieces of its views: columns, statuses, models, task
// colours, the feed lines of an agent card, ages and the report renderer.
import { CLAUDE_MODELS, DEFAULT_MODEL } from '../../shell/providers';
import { decodeSelection } from '../../shell/selection';

export const COLUMNS = [
  { id: 'backlog', label: 'Backlog' },
  { id: 'ready', label: 'Ready' },
  { id: 'running', label: 'Running' },
  { id: 'review', label: 'Review' },
  { id: 'done', label: 'Done' },
  { id: 'blocked', label: 'Blocked' },
] as const;
export type ColumnId = (typeof COLUMNS)[number]['id'];
export const isColumnId = (v: unknown): v is ColumnId => COLUMNS.some((c) => c.id === v);
export const columnLabel = (id: string) => COLUMNS.find((c) => c.id === id)?.label ?? id;

export const STATUSES = ['idle', 'running', 'completed', 'failed', 'cancelled', 'paused'] as const;
export type Status = (typeof STATUSES)[number];
export const isStatus = (v: unknown): v is Status => (STATUSES as readonly unknown[]).includes(v);

export const STATUS_LABEL: Record<Status, string> = {
  idle: 'IDLE', running: 'WORKING', completed: 'DONE', failed: 'ERROR', cancelled: 'STOPPED', paused: 'PAUSED',
};
export const statusLabel = (s: string) => STATUS_LABEL[s as Status] ?? s.toUpperCase();

export const STATUS_COLOR: Record<Status, string> = {
  idle: '#6b7d78', running: '#22d3ee', completed: '#4ade80', failed: '#f87171', cancelled: '#9ca3af', paused: '#facc15',
};
export const statusColor = (s: string) => STATUS_COLOR[s as Status] ?? '#6b7d78';

// Where an agent sits on the floor: what needs attention first.
const FLOOR_ORDER: Status[] = ['running', 'paused', 'failed', 'idle', 'completed', 'cancelled'];
export const floorRank = (s: string) => {
  const i = FLOOR_ORDER.indexOf(s as Status);
  return i < 0 ? FLOOR_ORDER.length : i;
};

export const MODELS = CLAUDE_MODELS;

// A paused agent waits for the user: it ran out of turns, or a tool it needed was refused (the
// native side names the tools in its error, beginning with this).
export const PERMISSION_REFUSED = 'Permission refused for ';
export const pausedOnPermission = (a: { status: string; error: string }) =>
  a.status === 'paused' && a.error.startsWith(PERMISSION_REFUSED);
/** Why a paused agent waits, as its card's footer says it. */
export const pauseReason = (a: { status: string; error: string }) =>
  pausedOnPermission(a) ? 'permission refused' : 'turn limit';

// The feed line that marks an agent whose run the app's restart cut short; its feed stays above it.
export const INTERRUPTED_LINE = '✗ interrupted by restart';
export const withInterruptedMark = (output: string) => (output.trim() ? `${output.trimEnd()}\n${INTERRUPTED_LINE}` : INTERRUPTED_LINE);
/** An idle agent whose last run was cut short by a restart (a new run clears its feed). */
export const wasInterrupted = (a: { status: string; output: string }) => a.status === 'idle' && a.output.trimEnd().endsWith(INTERRUPTED_LINE);
export { DEFAULT_MODEL };

/** The model id of a stored value: a provider-qualified reference is reduced to its model. */
export function modelIdOf(stored: string): string {
  if (!stored) return DEFAULT_MODEL;
  try {
    return decodeSelection(stored).model;
  } catch {
    return stored;
  }
}

export function modelLabels(stored: string): { id: string; label: string; short: string } {
  const id = modelIdOf(stored);
  const m = MODELS.find((x) => x.id === id);
  return m ? { id, label: m.label, short: m.short } : { id, label: id, short: id };
}

const TASK_COLORS = ['#ff8a3d', '#ffce5c', '#b07cff', '#4fd18b', '#5a9bff', '#ff7eb6'];

export function taskColor(id: string): string {
  let h = 0;
  for (let i = 0; i < id.length; i++) h = (h * 31 + id.charCodeAt(i)) >>> 0;
  return TASK_COLORS[h % TASK_COLORS.length];
}

export type LineKind = 'dispatch' | 'error' | 'report' | 'finding' | 'info';

const ERROR_WORDS = ['error', 'fail', 'exception', 'cannot', 'denied', 'timed out', 'timeout', 'time out', 'refused'];
const REPORT_WORDS = ['✓', '✔', 'done', 'complete', 'finished', 'success', 'wrote', 'created', 'saved', 'committed'];
const DISPATCH_WORDS = ['tool_call', 'running', 'executing', 'fetch', 'search', 'read ', 'calling', 'invoke', '$ ', 'npm ', 'git '];
const FINDING_WORDS = ['found', 'finding', 'result', 'insight', 'note:', 'confidence'];

export function classifyLine(line: string): LineKind {
  const t = line.trim();
  if (t.startsWith('▸')) return 'dispatch';
  if (t.startsWith('✗')) return 'error';
  if (t.startsWith('✓')) return 'report';
  const l = t.toLowerCase();
  const has = (words: string[]) => words.some((w) => l.includes(w));
  if (has(ERROR_WORDS)) return 'error';
  if (has(REPORT_WORDS)) return 'report';
  if (has(DISPATCH_WORDS)) return 'dispatch';
  if (has(FINDING_WORDS)) return 'finding';
  return 'info';
}

/** The last five non-blank lines of a feed, each with its kind. */
export function feedLines(output: string, keep = 5): { text: string; kind: LineKind }[] {
  // Read from the end: a card shows the last lines of an output that may be megabytes long.
  const picked: string[] = [];
  let end = output.length;
  while (end > 0 && picked.length < keep) {
    const start = output.lastIndexOf('\n', end - 1);
    const line = output.slice(start + 1, end).replace(/\s+$/, '');
    if (line.trim() !== '') picked.push(line);
    end = start;
  }
  return picked.reverse().map((text) => ({ text, kind: classifyLine(text) }));
}

export const firstLine = (s: string) => s.trim().split('\n')[0] ?? '';

/** What an agent is called everywhere it is shown: its label, else its place on the task. */
export const agentName = (a: { label: string; position: number }) => a.label || `Agent ${a.position + 1}`;

export function age(at: number | null | undefined, now: number): string {
  if (at === null || at === undefined) return '—';
  const s = Math.max(0, Math.floor((now - at) / 1000));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86400) return `${Math.floor(s / 3600)}h`;
  return `${Math.floor(s / 86400)}d`;
}

const escapeHtml = (s: string) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

/**
 * A small Markdown subset for agent reports. Everything is escaped first, so the only markup in
 * the result is what this function writes. Code blocks are set aside before the line rules run,
 * so their contents are neither formatted nor split into paragraphs.
 */
export function renderReport(markdown: string): string {
  const blocks: string[] = [];
  const hold = (html: string) => `\u0000${blocks.push(html) - 1}\u0000`;
  let s = escapeHtml(markdown.trim().replace(/\u0000/g, ''));
  s = s.replace(/```\n?([\s\S]*?)```/g, (_, code: string) => `\n\n${hold(`<pre><code>${code}</code></pre>`)}\n\n`);
  const inline = (t: string) =>
    t.replace(/\*\*([^*\n]+?)\*\*/g, '<strong>$1</strong>').replace(/`([^`\n]+)`/g, '<code>$1</code>');

  const out: string[] = [];
  const lines = s.split('\n');
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const heading = /^(#{1,3}) (.*)$/.exec(line);
    if (heading) {
      const n = heading[1].length;
      out.push('', hold(`<h${n}>${inline(heading[2])}</h${n}>`), '');
    } else if (line.startsWith('&gt; ')) {
      out.push('', hold(`<blockquote>${inline(line.slice(5))}</blockquote>`), '');
    } else if (line.startsWith('- ')) {
      const items: string[] = [];
      for (; i < lines.length && lines[i].startsWith('- '); i++) items.push(`<li>${inline(lines[i].slice(2))}</li>`);
      i--;
      out.push('', hold(`<ul>${items.join('')}</ul>`), '');
    } else {
      out.push(inline(line));
    }
  }
  const html = out
    .join('\n')
    .split(/\n\s*\n/)
    .map((p) => p.trim())
    .filter((p) => p !== '')
    .map((p) => (/^\u0000\d+\u0000$/.test(p) ? p : `<p>${p.replace(/\n/g, '<br>')}</p>`))
    .join('');
  return html.replace(/\u0000(\d+)\u0000/g, (_, n: string) => blocks[Number(n)]);
}
