// The "Ask your Archive" overlay: a question, the answer with clickable citations, and its sources.
import { useEffect, useRef, useState } from 'react';
import { Overlay } from '../../../shell/Overlay';
import { openNoteInView } from '../plugin';
import type { NoteKind } from '../notes';
import { splitCitations, useAskArchive, type AskSource } from './ask';
import { FailureText } from '../../../shell/FailureText';
import { LongText } from '../../../shell/longText/LongText';

const KIND_ICON: Record<string, string> = { note: '▤', journal: '◷', project: '◈' };

const openSource = (s: AskSource) => {
  useAskArchive.getState().close();
  const kind: NoteKind = s.kind === 'journal' || s.kind === 'project' ? s.kind : 'note';
  openNoteInView(s.id, kind);
};

export function AskArchiveHost() {
  const open = useAskArchive((s) => s.open);
  if (!open) return null;
  return <AskPanel />;
}

function AskPanel() {
  const { loading, result, error, ask, close } = useAskArchive();
  const [text, setText] = useState('');
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  const byN = new Map(result?.sources.map((s) => [s.n, s]) ?? []);
  return (
    <Overlay label="Ask your Archive" onClose={close} data="data-ask-archive">
      <input ref={input} value={text} onChange={(e) => setText(e.target.value)}
        placeholder="Ask your archive… e.g. what did I decide about the trip?" aria-label="Ask your archive"
        onKeyDown={(e) => {
          if (e.key !== 'Enter') return;
          e.preventDefault();
          void ask(text);
        }}
        className="border-b border-line bg-transparent px-4 py-3 text-sm text-fg outline-none" />
      <div className="overflow-y-auto px-4 py-3 text-sm">
        {loading && <div className="text-fg-dim" data-ask-loading>Reading your notes…</div>}
        {error && <div className="text-danger" data-ask-error><FailureText text={error} /></div>}
        {!loading && !error && !result && <div className="text-fg-dim">Answers come only from your notes, with citations you can click.</div>}
        {result && (
          <>
            <LongText kind="plain" as="div" data-ask-answer className="whitespace-pre-wrap leading-relaxed" text={result.answer}
              piece={(text) => splitCitations(text, result.sources.length).map((p, i) =>
                typeof p === 'string' ? (
                  <span key={i}>{p}</span>
                ) : (
                  <button key={i} type="button" data-citation={p.n} title={byN.get(p.n)?.title}
                    onClick={() => {
                      const s = byN.get(p.n);
                      if (s) openSource(s);
                    }}
                    className="mx-0.5 rounded bg-ok/20 px-1 font-mono text-[11px] text-ok hover:bg-ok/35">{p.n}</button>
                ),
              )} />
            {result.sources.length > 0 && (
              <div className="mt-3 border-t border-line/60 pt-2">
                <div className="pb-1 font-mono text-[10px] uppercase tracking-wider text-fg-dim">Sources</div>
                {result.sources.map((s) => (
                  <button key={s.n} type="button" data-source={s.n} onClick={() => openSource(s)}
                    className="flex w-full items-center gap-2 rounded px-2 py-1 text-left text-xs text-fg-dim hover:bg-white/10 hover:text-fg">
                    <span className="font-mono text-ok">{s.n}</span>
                    <span aria-hidden>{KIND_ICON[s.kind] ?? KIND_ICON.note}</span>
                    <span className="truncate">{s.title}</span>
                  </button>
                ))}
              </div>
            )}
          </>
        )}
      </div>
    </Overlay>
  );
}
