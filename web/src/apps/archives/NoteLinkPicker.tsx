// The note-link picker: a searchable list of notes over the desktop; choosing one answers the
// request with its link, Escape or a click outside answers nothing.
import { useEffect, useMemo, useRef, useState } from 'react';
import { create } from 'zustand';
import { Overlay } from '../../shell/Overlay';
import type { PickedLink } from '../../shell/noteEditors';
import { useNotes } from './notes';
import { noteHref } from './links';

interface PickerRequest {
  seq: number;
  exclude: string | null;
  resolve(link: PickedLink | null): void;
}

let seq = 0;
const usePicker = create<{ request: PickerRequest | null }>(() => ({ request: null }));

/** Opens the picker; an open one answers its earlier request with nothing first. */
export function openLinkPicker(exclude: string | null): Promise<PickedLink | null> {
  usePicker.getState().request?.resolve(null);
  return new Promise((resolve) => {
    const request: PickerRequest = {
      seq: ++seq,
      exclude,
      resolve: (link) => {
        if (usePicker.getState().request === request) usePicker.setState({ request: null });
        resolve(link);
      },
    };
    usePicker.setState({ request });
  });
}

export function cancelLinkPicker(): void {
  usePicker.getState().request?.resolve(null);
}

export const PICKER_LIMIT = 200;

export function NoteLinkPicker() {
  const request = usePicker((s) => s.request);
  if (!request) return null;
  return <Picker key={request.seq} request={request} />;
}

function Picker({ request }: { request: PickerRequest }) {
  const notes = useNotes((s) => s.notes);
  const [query, setQuery] = useState('');
  const [index, setIndex] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  const items = useMemo(() => {
    const q = query.trim().toLowerCase();
    return Object.values(notes)
      .filter((n) => n.id !== request.exclude)
      .sort((a, b) => b.updatedAt - a.updatedAt)
      .filter((n) => !q || n.title.toLowerCase().includes(q) || n.id.toLowerCase().includes(q))
      .slice(0, PICKER_LIMIT);
  }, [notes, query, request.exclude]);
  const choose = (i: number) => {
    const n = items[i];
    if (n) request.resolve({ href: noteHref(n.id), title: n.title || 'Untitled' });
  };
  return (
    <Overlay label="Insert note link" onClose={() => request.resolve(null)} data="data-note-link-picker">
      <input ref={input} value={query} placeholder="Link a note…" aria-label="Link a note…"
        onChange={(e) => {
          setQuery(e.target.value);
          setIndex(0);
        }}
        onKeyDown={(e) => {
          if (e.key === 'ArrowDown') setIndex((i) => Math.min(i + 1, items.length - 1));
          else if (e.key === 'ArrowUp') setIndex((i) => Math.max(i - 1, 0));
          else if (e.key === 'Enter') choose(index);
          else return;
          e.preventDefault();
        }}
        className="border-b border-line bg-transparent px-4 py-3 text-sm text-fg outline-none" />
      <div role="listbox" className="overflow-y-auto p-1">
        {items.length === 0 && <div className="px-3 py-4 text-center text-xs text-fg-dim">No matching notes.</div>}
        {items.map((n, i) => (
          <button key={n.id} type="button" role="option" aria-selected={i === index}
            onMouseEnter={() => setIndex(i)} onClick={() => choose(i)}
            className={`block w-full truncate rounded-md px-3 py-1.5 text-left text-sm ${i === index ? 'bg-white/10 text-fg' : 'text-fg-dim'}`}>
            {n.title || 'Untitled'}
          </button>
        ))}
      </div>
    </Overlay>
  );
}
