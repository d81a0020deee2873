// Folderra's start view: the greeting, today's journal, recent threads, today's captures, a note
// from a year ago and the week's summary.
import { useEffect, useState } from 'react';
import { listAllChats, onChatsChanged, type ChatRow } from '../../../lib/db/chats';
import { loadKey, saveKey } from '../../../lib/state/values';
import { freshWeekRead, weekReadKey, type WeekRead } from '../../../lib/state/folderra';
import { analyzeWithSelection, resumeChat } from '../../../shell/connectorRouter';
import { errorText } from '../../../shell/errors';
import { useModelPrefs } from '../../../shell/providers';
import { toast } from '../../../shell/toasts';
import { AssetThumb } from '../MediaView';
import { plural, useAssets } from '../media';
import { useNotes } from '../notes';
import { createAndOpen, openNoteInView } from '../plugin';
import { useArchivesView } from '../view';
import { startOfDay } from './flows';
import { EMPTY_SUMMARY, greeting, NOTHING_RECENT, onThisDay, threadAge, weekPrompt } from './week';
import { FailureText } from '../../../shell/FailureText';

const QUOTE = '“The best tools have a moment where they stop being a project and start being a place.”';

function Card({ title, extra, children, data }: { title: string; extra?: React.ReactNode; children: React.ReactNode; data: string }) {
  return (
    <section className="rounded-xl border border-line/70 bg-black/25 p-3" {...{ [`data-today-${data}`]: '' }}>
      <header className="mb-2 flex items-center gap-2">
        <h3 className="flex-1 font-mono text-[10px] uppercase tracking-wider text-ok">{title}</h3>
        {extra}
      </header>
      {children}
    </section>
  );
}

const hm = (t: number) => new Date(t).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', hour12: false });

export function TodayView() {
  const notes = useNotes((s) => s.notes);
  const assets = useAssets((s) => s.assets);
  const [chats, setChats] = useState<ChatRow[] | null>(null);
  const now = new Date();
  const midnight = startOfDay(now);
  // The threads are read again whenever one is written while Today is shown; the latest read wins.
  useEffect(() => {
    let live = true;
    let seq = 0;
    const load = () => {
      const mine = ++seq;
      listAllChats(12).then(
        (r) => live && mine === seq && setChats(r),
        (e) => {
          console.error('[vorne] recent threads failed', errorText(e));
          if (live && mine === seq) setChats((c) => c ?? []);
        },
      );
    };
    load();
    const off = onChatsChanged(load);
    return () => {
      live = false;
      off();
    };
  }, []);
  const all = Object.values(notes);
  const journal = all.filter((n) => n.kind === 'journal' && n.updatedAt >= midnight).sort((a, b) => b.updatedAt - a.updatedAt).slice(0, 3);
  const captured = Object.values(assets).filter((a) => a.createdAt >= midnight).sort((a, b) => b.createdAt - a.createdAt);
  const lastYear = onThisDay(all, now);
  const dateLine = now.toLocaleDateString(undefined, { weekday: 'short', month: 'short', day: 'numeric', year: 'numeric' }).replace(/, /g, ' · ');
  const threads = (chats ?? []).slice(0, 4);
  return (
    <div className="h-full overflow-y-auto p-5" data-today>
      <div className="mb-4">
        <h2 className="text-2xl font-semibold text-fg" data-greeting>{greeting(now.getHours())}</h2>
        <div className="font-mono text-xs text-fg-dim">{dateLine}</div>
        <p className="mt-2 text-xs italic text-fg-dim">{QUOTE}</p>
      </div>
      <div className="grid grid-cols-[repeat(auto-fill,minmax(300px,1fr))] gap-3">
        <Card title="Today's journal" data="journal">
          {journal.length === 0 ? (
            <button type="button" className="text-xs text-fg-dim hover:text-ok" onClick={() => void createAndOpen('journal')}>
              Nothing yet today — start a new entry?
            </button>
          ) : (
            journal.map((n) => (
              <button key={n.id} type="button" onClick={() => openNoteInView(n.id, 'journal')} className="block w-full rounded px-1 py-1 text-left hover:bg-white/5">
                <div className="font-mono text-[10px] text-fg-dim">{hm(n.updatedAt)} · entry</div>
                <div className="text-sm text-fg">{n.title || 'Untitled'}</div>
                <div className="line-clamp-2 text-xs text-fg-dim">{n.plaintext.slice(0, 180) || '(empty)'}</div>
              </button>
            ))
          )}
        </Card>
        <Card title="Recent threads" data="threads"
          extra={<button type="button" className="text-[10px] text-fg-dim hover:text-ok" onClick={() => useArchivesView.setState({ view: 'chats' })}>View all</button>}>
          {chats && threads.length === 0 ? (
            <div className="text-xs text-fg-dim">No conversations yet. Send your selected AI a message in the rail.</div>
          ) : (
            threads.map((c) => (
              <button key={c.id} type="button" className="flex w-full items-center gap-2 rounded px-1 py-1 text-left text-xs hover:bg-white/5"
                onClick={() => void resumeChat(c).catch((e) => toast.error('Conversation could not be resumed', { body: errorText(e) }))}>
                <span className="flex-1 truncate text-fg">{c.title || 'Untitled thread'}</span>
                <span className="font-mono text-[10px] text-ok/80">#{c.project_id ? 'vorne' : 'archive'}</span>
                <span className="font-mono text-[10px] text-fg-dim">{threadAge(c.updated_at)}</span>
              </button>
            ))
          )}
        </Card>
        <Card title="Captured today" data="captured">
          {captured.length === 0 ? (
            <button type="button" className="text-xs text-fg-dim hover:text-ok" onClick={() => useArchivesView.setState({ view: 'media' })}>
              Nothing captured yet — drag a file anywhere in this window.
            </button>
          ) : (
            <div className="flex gap-2">
              {captured.slice(0, 4).map((a) => (
                <button key={a.id} type="button" title={a.title} className="h-16 w-16 overflow-hidden rounded border border-line/60"
                  onClick={() => useArchivesView.setState({ previewingAssetId: a.id })}>
                  <AssetThumb asset={a} className="h-full w-full" />
                </button>
              ))}
            </div>
          )}
          <div className="mt-2 font-mono text-[10px] text-fg-dim">{plural(captured.length, 'asset')} · drag-drop to capture · auto-tags wire up next</div>
        </Card>
        {lastYear && (
          <Card title="On this day, last year" data="last-year">
            <button type="button" className="block w-full text-left text-xs text-fg-dim hover:text-fg" onClick={() => openNoteInView(lastYear.id, lastYear.kind)}>
              {lastYear.plaintext.length > 240 ? `${lastYear.plaintext.slice(0, 240)}…` : lastYear.plaintext}
            </button>
            <div className="mt-1 font-mono text-[10px] text-fg-dim">{new Date(lastYear.createdAt).toLocaleDateString()}</div>
          </Card>
        )}
        <WeekCard chats={chats} />
      </div>
      <footer className="mt-4 flex gap-4 font-mono text-[10px] text-fg-dim" data-today-footer>
        <span>Notes {all.filter((n) => n.kind === 'note').length}</span>
        <span>Threads {chats ? chats.length : '…'}</span>
        <span>Media 0</span>
        <span>Streak —</span>
      </footer>
    </div>
  );
}

function WeekCard({ chats }: { chats: ChatRow[] | null }) {
  const notes = useNotes((s) => s.notes);
  const [read, setRead] = useState<WeekRead | null>(null);
  const [ready, setReady] = useState(false);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    loadKey(weekReadKey)
      .then((v) => live && setRead(freshWeekRead(v, Date.now())))
      .catch(() => {})
      .finally(() => live && setReady(true));
    return () => {
      live = false;
    };
  }, []);
  const recentNotes = Object.values(notes).filter((n) => n.kind === 'note').sort((a, b) => b.updatedAt - a.updatedAt).slice(0, 4);
  const recentThreads = (chats ?? []).slice(0, 4);
  const nothing = recentNotes.length === 0 && recentThreads.length === 0;
  const generate = async () => {
    if (nothing) {
      setError(NOTHING_RECENT);
      return;
    }
    setWorking(true);
    setError(null);
    try {
      const reply = (await analyzeWithSelection(weekPrompt(recentNotes, recentThreads), useModelPrefs.getState().modelFor('archives'))).trim();
      if (!reply) throw new Error(EMPTY_SUMMARY);
      const next = { generatedAt: Date.now(), text: reply };
      setRead(next);
      try {
        await saveKey(weekReadKey, next);
      } catch (e) {
        setError(`Summary generated, but saving failed: ${errorText(e)}`);
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      setWorking(false);
    }
  };
  return (
    <Card title="Your week, summarized" data="week"
      extra={
        <button type="button" disabled={!ready || working} onClick={() => void generate()} data-week-generate
          className="rounded border border-ok/50 px-2 py-0.5 text-[10px] text-ok hover:bg-ok/10 disabled:opacity-50">
          {working ? 'Working…' : read ? 'Regenerate' : 'Generate'}
        </button>
      }>
      <div className="text-xs leading-relaxed" data-week-body>
        {working && !read ? (
          <span className="text-fg-dim">Reading the week…</span>
        ) : read ? (
          <>
            <p className="text-fg">{read.text}</p>
            <div className="mt-1 font-mono text-[10px] text-fg-dim">
              generated {new Date(read.generatedAt).toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' })}
            </div>
            {error && <div className="mt-1 text-danger" data-week-error>last attempt failed: <FailureText text={error} /></div>}
          </>
        ) : error ? (
          <div className="text-danger" data-week-error><FailureText text={error} /></div>
        ) : nothing ? (
          <span className="text-fg-dim">Once you've written a few notes and had a couple of conversations, I'll surface the threads worth pulling on.</span>
        ) : (
          <span className="text-fg-dim">Generate a summary with your selected Archives AI.</span>
        )}
      </div>
    </Card>
  );
}
