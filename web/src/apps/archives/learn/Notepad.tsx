// The notepad beside a topic: notes per topic kept under "learn_scratchpad", a movable card, and
// saving the text as a Folderra note.
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { getAppState } from '../../../lib/db';
import { writeGuardedKey } from '../../../lib/state/values';
import { ulid } from '../../../lib/ulid';
import { errorText } from '../../../shell/errors';
import { toast } from '../../../shell/toasts';
import { useNotes } from '../notes';
import { useLearn } from './store';

export const SCRATCHPAD_KEY = 'learn_scratchpad';
const W = 320;
const H = 360;
const WRITE_DELAY_MS = 400;

export interface Scratchpad {
  notes: Record<string, string>;
  open: boolean;
  collapsed: boolean;
  pos: { x: number; y: number } | null;
}

/** A stored scratchpad; anything unreadable starts empty. */
export function readScratchpad(v: unknown): Scratchpad {
  const o = typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  const notes: Record<string, string> = {};
  if (typeof o.notes === 'object' && o.notes !== null && !Array.isArray(o.notes)) {
    for (const [k, t] of Object.entries(o.notes)) if (typeof t === 'string') notes[k] = t;
  }
  const p = o.pos as { x?: unknown; y?: unknown } | null;
  const pos = p && typeof p.x === 'number' && typeof p.y === 'number' && Number.isFinite(p.x) && Number.isFinite(p.y) ? { x: p.x, y: p.y } : null;
  return { notes, open: o.open === true, collapsed: o.collapsed === true, pos };
}

/** The note's title and its blocks: one paragraph per line. */
export function noteOf(topicTitle: string, text: string): { title: string; blocks: unknown[] } {
  const title = `${topicTitle || 'Learning'} — Notes`.slice(0, 120);
  const blocks = text.split('\n').map((line) => ({
    id: ulid(),
    type: 'paragraph',
    props: {},
    content: line ? [{ type: 'text', text: line, styles: {} }] : [],
    children: [],
  }));
  return { title, blocks };
}

export function Notepad({ bounds }: { bounds: { w: number; h: number } }) {
  const topic = useLearn((s) => (s.openTopicId ? s.topics[s.openTopicId] : null));
  const [pad, setPad] = useState<Scratchpad | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const drag = useRef<{ dx: number; dy: number } | null>(null);

  useEffect(() => {
    getAppState(SCRATCHPAD_KEY).then((v) => setPad(readScratchpad(v)), () => setPad(readScratchpad(null)));
  }, []);

  const update = (patch: Partial<Scratchpad>) =>
    setPad((p) => {
      if (!p) return p;
      const next = { ...p, ...patch };
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => {
        // Text typed in another window's notepad is not written over without asking.
        writeGuardedKey(SCRATCHPAD_KEY, next, 'Learn notepad', (theirs) => setPad(readScratchpad(theirs))).catch((e) => {
          console.warn('[learn] scratchpad write failed', errorText(e));
          toast.error('Notepad was not saved', { body: errorText(e) });
        });
      }, WRITE_DELAY_MS);
      return next;
    });
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);

  if (!pad || !topic) return null;
  const clampPos = (x: number, y: number) => ({ x: Math.max(0, Math.min(bounds.w - W, x)), y: Math.max(0, Math.min(bounds.h - (pad.collapsed ? 40 : H), y)) });
  const pos = clampPos(pad.pos?.x ?? bounds.w - W - 18, pad.pos?.y ?? 64);

  if (!pad.open) {
    return (
      <button type="button" onClick={() => update({ open: true })} data-notepad="launcher"
        className="absolute bottom-14 left-3 z-10 w-[168px] rounded-full border border-line bg-panel px-3 py-1 text-xs text-fg-dim shadow hover:text-fg">
        Open notepad
      </button>
    );
  }
  const text = pad.notes[topic.id] ?? '';
  const save = async () => {
    const { title, blocks } = noteOf(topic.title, text);
    try {
      const notes = useNotes.getState();
      const note = await notes.create(null, 'note');
      await notes.saveTitle(note.id, title);
      await notes.saveBlocks(note.id, blocks);
      toast.success(`Saved “${title}”`);
    } catch (e) {
      toast.error('Notes were not saved', { body: errorText(e) });
    }
  };
  const onDown = (e: ReactPointerEvent) => {
    if ((e.target as HTMLElement).closest('button')) return;
    e.currentTarget.setPointerCapture(e.pointerId);
    drag.current = { dx: e.clientX - pos.x, dy: e.clientY - pos.y };
  };
  const onMove = (e: ReactPointerEvent) => {
    if (drag.current) update({ pos: clampPos(e.clientX - drag.current.dx, e.clientY - drag.current.dy) });
  };
  return (
    <div className="absolute z-10 flex flex-col rounded-xl border border-line bg-panel/95 shadow-xl backdrop-blur" data-notepad="card"
      style={{ left: pos.x, top: pos.y, width: W, height: pad.collapsed ? undefined : H }}>
      <div className="flex cursor-move items-center gap-2 border-b border-line px-3 py-1.5" onPointerDown={onDown} onPointerMove={onMove}
        onPointerUp={() => (drag.current = null)}>
        <span className="text-xs font-semibold text-fg">Notes</span>
        <button type="button" className="ml-auto text-[11px] text-fg-dim hover:text-fg" onClick={() => update({ collapsed: !pad.collapsed })}>
          {pad.collapsed ? 'Expand' : 'Collapse'}
        </button>
        <button type="button" className="text-[11px] text-fg-dim hover:text-fg" onClick={() => update({ open: false })}>Close</button>
      </div>
      {!pad.collapsed && (
        <>
          <textarea value={text} onChange={(e) => update({ notes: { ...pad.notes, [topic.id]: e.target.value } })}
            placeholder={`Jot notes on ${topic.title || 'this topic'}…`}
            className="min-h-0 flex-1 resize-none bg-transparent p-3 text-sm text-fg outline-none" />
          <div className="flex items-center border-t border-line px-3 py-1.5 text-[11px] text-fg-dim">
            <span data-notepad-count>{text.length ? `${text.length} chars` : 'Empty'}</span>
            <button type="button" disabled={!text.trim()} onClick={() => void save()}
              className="ml-auto rounded border border-ok/50 px-2 py-0.5 text-ok disabled:opacity-40">
              Save as note
            </button>
          </div>
        </>
      )}
    </div>
  );
}
