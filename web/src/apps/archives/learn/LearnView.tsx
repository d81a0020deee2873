// Learn inside Folderra: the topic rail, the constellation or the open lesson with its tutor, the
// trophy shelf, the celebration and the notepad.
import { useEffect, useRef, useState } from 'react';
import { confirmDialog } from '../../../shell/dialogs';
import { errorText } from '../../../shell/errors';
import { toast } from '../../../shell/toasts';
import { Constellation, FigureOutline } from './Constellation';
import { Lesson } from './Lesson';
import { Notepad } from './Notepad';
import {
  createTopic, deleteTopic, dismissCelebration, loadAllAchievements, loadTopics, openTopic, openTrophyShelf, useLearn, type Topic,
} from './store';
import { Tutor } from './Tutor';
import { FailureText } from '../../../shell/FailureText';

async function askDelete(t: Topic): Promise<void> {
  const ok = await confirmDialog({
    title: `Delete “${t.title}”?`,
    body: 'Its lessons, mastery history and trophies are removed for good.',
    confirmLabel: 'Delete',
    danger: true,
  });
  if (!ok) return;
  await deleteTopic(t.id).catch((e) => toast.error('Topic was not deleted', { body: errorText(e) }));
}

function Rail() {
  const topics = useLearn((s) => s.topics);
  const progress = useLearn((s) => s.progress);
  const openId = useLearn((s) => s.openTopicId);
  const generating = useLearn((s) => s.generatingGraph);
  const error = useLearn((s) => s.createError);
  const shelf = useLearn((s) => s.trophyShelfOpen);
  const [title, setTitle] = useState('');
  const list = Object.values(topics).sort((a, b) => b.updatedAt - a.updatedAt || b.createdAt - a.createdAt);
  return (
    <nav className="flex w-52 shrink-0 flex-col border-r border-line bg-panel/40 p-3" data-learn-rail>
      <input value={title} onChange={(e) => setTitle(e.target.value)} disabled={generating} placeholder="Learn something new…"
        onKeyDown={(e) => {
          if (e.key === 'Enter' && title.trim()) {
            // The topic stays in the field until its map is made, so a failure can be retried.
            const typed = title;
            void createTopic(typed).then(() => {
              if (!useLearn.getState().createError) setTitle((t) => (t === typed ? '' : t));
            });
          }
        }}
        className="min-w-0 rounded border border-line bg-black/30 px-2 py-1.5 text-[13px] outline-none focus:border-ok disabled:opacity-60" />
      {generating && <div className="mt-1 text-[11px] text-ok">Mapping the topic…</div>}
      {error && <div className="mt-1 text-[11px] text-danger" data-learn-error><FailureText text={error} /></div>}
      <div className="mt-3 min-h-0 flex-1 space-y-0.5 overflow-y-auto">
        {list.length === 0 && <div className="px-1 text-xs text-fg-dim">No topics yet</div>}
        {list.map((t) => {
          const p = progress[t.id];
          const done = p && p.total > 0 && p.mastered === p.total;
          return (
            <div key={t.id} className={`group flex items-center gap-2 rounded px-2 py-1 ${t.id === openId ? 'bg-white/10' : 'hover:bg-white/5'}`} data-learn-topic={t.title}>
              <button type="button" className="min-w-0 flex-1 truncate text-left text-xs text-fg" onClick={() => void openTopic(t.id)}>{t.title}</button>
              {done ? <FigureOutline figure={t.figure} size={16} /> : <span className="font-mono text-[10px] text-fg-dim">{p ? `${p.mastered}/${p.total}` : '0/0'}</span>}
              <button type="button" title="Delete topic" aria-label="Delete topic" onClick={() => void askDelete(t)}
                className="text-[11px] text-fg-dim opacity-0 hover:text-danger group-hover:opacity-100">✕</button>
            </div>
          );
        })}
      </div>
      {/* Room for the notepad's launcher. */}
      <div className="h-9 shrink-0" />
      <button type="button" onClick={() => openTrophyShelf(!shelf)} aria-pressed={shelf}
        className={`mt-2 rounded border px-2 py-1 text-xs ${shelf ? 'border-warn/60 text-warn' : 'border-line text-fg-dim hover:text-fg'}`}>
        ★ Trophies
      </button>
    </nav>
  );
}

function TrophyShelf() {
  const topics = useLearn((s) => s.topics);
  const progress = useLearn((s) => s.progress);
  const trophies = useLearn((s) => s.allAchievements);
  const list = Object.values(topics).sort((a, b) => b.updatedAt - a.updatedAt || b.createdAt - a.createdAt);
  return (
    <div className="h-full overflow-y-auto p-6" data-trophy-shelf>
      <h2 className="mb-4 text-lg font-semibold text-warn">★ Trophies</h2>
      {list.length === 0 ? (
        <div className="text-sm text-fg-dim">Nothing earned yet — master some concepts.</div>
      ) : (
        <div className="grid grid-cols-[repeat(auto-fill,minmax(220px,1fr))] gap-3">
          {list.map((t) => {
            const mine = trophies.filter((a) => a.topicId === t.id);
            const nodes = mine.filter((a) => a.kind === 'node').length;
            const won = mine.some((a) => a.kind === 'topic');
            const p = progress[t.id] ?? { total: 0, mastered: 0 };
            return (
              <div key={t.id} className="flex items-center gap-3 rounded-lg border border-line/70 bg-black/20 p-3" data-trophy={t.title}>
                <FigureOutline figure={t.figure} size={48} dim={!won} />
                <div className="min-w-0 text-xs text-fg-dim">
                  <span className="text-sm font-semibold text-fg">{t.title}</span> · {nodes} nodes · {p.mastered}/{p.total}
                </div>
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}

function Celebration() {
  const topic = useLearn((s) => (s.celebrateTopicId ? s.topics[s.celebrateTopicId] : null));
  if (!topic) return null;
  return (
    <div className="absolute inset-0 z-20 flex items-center justify-center bg-black/70" data-celebration>
      <div className="flex flex-col items-center gap-3 rounded-2xl border border-warn/50 bg-panel p-8 text-center shadow-2xl">
        <FigureOutline figure={topic.figure} size={120} />
        <div className="text-2xl font-bold tracking-[0.3em] text-warn">TOPIC MASTERED</div>
        <div className="text-sm text-fg">{topic.title}</div>
        <button type="button" onClick={dismissCelebration} className="mt-2 rounded border border-warn/60 px-4 py-1 text-sm text-warn">Dismiss</button>
      </div>
    </div>
  );
}

// Widths of the rail (w-52), the tutor beside a lesson (w-72) and the narrowest readable lesson.
const RAIL_W = 208;
const TUTOR_W = 288;
const LESSON_MIN_W = 420;

export default function LearnView() {
  const openTopicId = useLearn((s) => s.openTopicId);
  const openNodeId = useLearn((s) => s.openNodeId);
  const shelf = useLearn((s) => s.trophyShelfOpen);
  const root = useRef<HTMLDivElement>(null);
  const [bounds, setBounds] = useState({ w: 900, h: 600 });
  useEffect(() => {
    loadTopics().catch((e) => toast.error('Learn topics did not load', { body: errorText(e) }));
    loadAllAchievements().catch(() => {});
  }, []);
  useEffect(() => {
    const el = root.current;
    if (!el) return;
    const observer = new ResizeObserver(([entry]) => setBounds({ w: entry.contentRect.width, h: entry.contentRect.height }));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  let body;
  if (shelf) body = <TrophyShelf />;
  else if (openNodeId) {
    // Where the tutor beside the lesson would squeeze it, the tutor goes under it: the lesson keeps
    // the whole width and the rail stays where it is.
    const below = bounds.w < RAIL_W + TUTOR_W + LESSON_MIN_W;
    body = (
      <div className={`flex h-full min-h-0 ${below ? 'flex-col' : ''}`} data-lesson-layout={below ? 'below' : 'beside'}>
        <div className="min-h-0 min-w-0 flex-1"><Lesson /></div>
        <Tutor below={below} />
      </div>
    );
  } else if (openTopicId) body = <Constellation />;
  else {
    body = (
      <div className="flex h-full flex-col items-center justify-center gap-2 p-8 text-center" data-learn-empty>
        <div className="text-lg font-semibold text-fg">Name something you want to learn</div>
        <div className="max-w-md text-sm text-fg-dim">
          Type a topic on the left. Learn builds a constellation of its concepts, ordered by their prerequisites, and teaches
          each one with a short lesson and spaced recall questions.
        </div>
      </div>
    );
  }
  return (
    <div ref={root} className="relative flex h-full min-h-0" data-learn>
      <Rail />
      <div className="relative min-w-0 flex-1">{body}</div>
      {openTopicId && !shelf && <Notepad bounds={bounds} />}
      <Celebration />
    </div>
  );
}
