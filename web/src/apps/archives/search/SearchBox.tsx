// Folderra's sidebar search: the hybrid search 140 ms after the last keystroke, its hits listed
// below the field with their matches highlighted.
import { useEffect, useRef, useState } from 'react';
import { getChatById } from '../../../lib/db/chats';
import type { SearchHit } from '../../../lib/db/notes';
import { resumeChat } from '../../../shell/connectorRouter';
import { errorText } from '../../../shell/errors';
import { toast } from '../../../shell/toasts';
import { useWindows } from '../../../shell/windows';
import { useAssets } from '../media';
import { openNoteInView } from '../plugin';
import { useArchivesView } from '../view';
import { hybridSearch } from './indexer';

export const SEARCH_DELAY_MS = 140;
export const SIDEBAR_LIMIT = 24;

const escapeHtml = (s: string) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

/** The snippet as HTML: escaped first, then the match markers become highlights. */
export const snippetHtml = (snippet: string) => escapeHtml(snippet).replace(/〔/g, '<mark>').replace(/〕/g, '</mark>');

const NOTE_ICONS: Record<string, string> = { journal: '◷', project: '◈', note: '▤' };
const ASSET_ICONS: Record<string, string> = { image: '▧', video: '▶', audio: '♪', doc: '▥', other: '◇' };

function iconOf(hit: SearchHit): string {
  if (hit.entityType === 'chat') return '◌';
  if (hit.entityType === 'asset') return ASSET_ICONS[useAssets.getState().assets[hit.entityId]?.kind ?? 'other'] ?? '◇';
  return NOTE_ICONS[hit.noteKind ?? 'note'] ?? NOTE_ICONS.note;
}

const labelOf = (hit: SearchHit) => (hit.entityType === 'chat' ? 'chat' : hit.entityType === 'asset' ? 'asset' : hit.noteKind || 'note');

export async function openHit(hit: SearchHit): Promise<void> {
  if (hit.entityType === 'asset') {
    useWindows.getState().openApp('archives');
    useArchivesView.setState({ view: 'media', previewingAssetId: hit.entityId });
  } else if (hit.entityType === 'chat') {
    try {
      const chat = await getChatById(hit.entityId);
      if (!chat) throw new Error('This conversation no longer exists.');
      await resumeChat(chat);
    } catch (e) {
      toast.error('Conversation could not be resumed', { body: errorText(e) });
    }
  } else {
    const kind = hit.noteKind === 'journal' || hit.noteKind === 'project' ? hit.noteKind : 'note';
    openNoteInView(hit.entityId, kind);
  }
}

export function SearchBox() {
  const query = useArchivesView((s) => s.searchQuery);
  const [hits, setHits] = useState<SearchHit[] | null>(null);
  const seq = useRef(0);
  useEffect(() => {
    const mine = ++seq.current;
    if (!query.trim()) {
      setHits(null);
      return;
    }
    setHits((h) => h ?? null);
    const timer = setTimeout(() => {
      hybridSearch(query, SIDEBAR_LIMIT).then(
        (r) => mine === seq.current && setHits(r),
        () => mine === seq.current && setHits([]),
      );
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [query]);
  const setQuery = (q: string) => useArchivesView.setState({ searchQuery: q });
  const active = query.trim().length > 0;
  return (
    <div className="relative px-1 pb-1 pt-1" data-archive-search>
      <div className="flex items-center gap-1 rounded-md border border-line/70 bg-black/30 px-2">
        <span aria-hidden className="text-fg-dim">⌕</span>
        <input value={query} onChange={(e) => setQuery(e.target.value)} placeholder="Search archives…" aria-label="Search archives…"
          onKeyDown={(e) => {
            if (e.key === 'Escape') {
              e.preventDefault();
              e.stopPropagation();
              setQuery('');
            }
          }}
          className="min-w-0 flex-1 bg-transparent py-1 text-xs text-fg outline-none placeholder:text-fg-dim" />
        {query && (
          <button type="button" title="Clear" aria-label="Clear" onClick={() => setQuery('')} className="text-xs text-fg-dim hover:text-fg">×</button>
        )}
      </div>
      {active && (
        <div className="mt-1 max-h-[60vh] overflow-y-auto rounded-md border border-line/70 bg-panel/95 p-1 shadow-xl" role="listbox" data-search-results>
          {hits === null ? (
            <div className="px-2 py-2 text-xs text-fg-dim">searching…</div>
          ) : hits.length === 0 ? (
            <div className="px-2 py-2 text-xs text-fg-dim">no matches</div>
          ) : (
            hits.map((h) => (
              <button key={`${h.entityType}:${h.entityId}`} type="button" role="option" aria-selected={false}
                data-hit={`${h.entityType}:${h.entityId}`}
                onClick={() => {
                  setQuery('');
                  void openHit(h);
                }}
                className="flex w-full items-start gap-2 rounded px-2 py-1.5 text-left hover:bg-white/10">
                <span aria-hidden className="pt-0.5 text-xs text-ok">{iconOf(h)}</span>
                <span className="min-w-0 flex-1">
                  <span className="block truncate text-xs text-fg">{h.title}</span>
                  {h.snippet && (
                    <span className="line-clamp-2 block text-[11px] text-fg-dim [&_mark]:rounded-sm [&_mark]:bg-ok/30 [&_mark]:text-fg"
                      dangerouslySetInnerHTML={{ __html: snippetHtml(h.snippet) }} />
                  )}
                </span>
                <span className="shrink-0 font-mono text-[9px] uppercase text-fg-dim">{labelOf(h)}</span>
              </button>
            ))
          )}
        </div>
      )}
    </div>
  );
}
