// One open concept's lesson: objective, chunks revealed one at a time with their diagrams, the
// worked example, key terms, resources and the graded recall questions.
import { useEffect, useState } from 'react';
import { invoke } from '../../../lib/transport';
import { errorText } from '../../../shell/errors';
import { Markdown } from '../../../shell/Markdown';
import { toast } from '../../../shell/toasts';
import { Diagram } from './Diagram';
import { lessonIsEmpty, type Lesson as LessonData, type Resource } from './model';
import { closeNode, findLinks, generateLesson, submitAnswer, useLearn, type AnswerResult, type LearnNode } from './store';
import { FailureText } from '../../../shell/FailureText';

const section = 'mt-6 text-xs font-semibold uppercase tracking-widest text-fg-dim';
const btn = 'rounded border px-2.5 py-1 text-xs disabled:cursor-not-allowed disabled:opacity-40';

// Only web addresses open, and only through the platform's opener.
function openAddress(url: string): void {
  if (!/^https?:\/\//i.test(url)) return;
  invoke('plugin:opener|open_url', { url }).catch((e) => toast.error("Couldn't open the browser", { body: errorText(e) }));
}

function ResourceLink({ r }: { r: Resource }) {
  const url = r.url && /^https?:\/\//i.test(r.url) ? r.url : `https://duckduckgo.com/?q=${encodeURIComponent(r.search_query || r.title)}`;
  return (
    <li className="flex items-baseline gap-2 text-xs">
      <span className="rounded bg-white/5 px-1.5 font-mono text-[10px] uppercase text-fg-dim">{r.type}</span>
      <button type="button" onClick={() => openAddress(url)} title={url} className="text-left text-accent underline decoration-accent/30 hover:decoration-accent">
        {r.title || r.search_query}
      </button>
    </li>
  );
}

function Recall({ node, q, n }: { node: LearnNode; q: LessonData['recall_check'][number]; n: number }) {
  const [answer, setAnswer] = useState('');
  const [shown, setShown] = useState(false);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<(AnswerResult & { answer: string }) | null>(null);
  const [error, setError] = useState<string | null>(null);
  const submit = async () => {
    setBusy(true);
    setError(null);
    try {
      setResult({ ...(await submitAnswer(node.id, q.prompt, q.expected, q.concept, answer)), answer });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const delta = result ? Math.round((result.after - result.before) * 100) : 0;
  return (
    <div className="mt-3 rounded-lg border border-line/70 bg-black/20 p-3" data-recall={n}>
      <div className="text-sm text-fg"><span className="mr-2 font-mono text-ok">Q{n}</span>{q.prompt}</div>
      {result ? (
        <div className="mt-2 text-xs" data-recall-result>
          <div className={result.grade.correct ? 'text-ok' : result.grade.partial ? 'text-warn' : 'text-danger'}>
            {result.grade.correct ? 'Correct!' : result.grade.partial ? 'Partially correct' : 'Needs review'}
            <span className="ml-2 text-fg-dim">{delta >= 0 ? '+' : ''}{delta}% mastery</span>
          </div>
          {result.grade.missed_concepts.length > 0 && <div className="mt-1 text-fg-dim">Missed: {result.grade.missed_concepts.join(', ')}</div>}
          <div className="mt-1 text-fg-dim">Your answer: {result.answer}</div>
          <button type="button" className={`${btn} mt-2 border-line text-fg-dim`} onClick={() => { setResult(null); setAnswer(''); }}>Try again</button>
        </div>
      ) : (
        <>
          <textarea value={answer} onChange={(e) => setAnswer(e.target.value)} rows={2} placeholder="Write your answer…"
            className="mt-2 w-full resize-none rounded border border-line bg-black/30 px-2 py-1 text-sm outline-none focus:border-ok" />
          <div className="mt-1 flex gap-2">
            <button type="button" className={`${btn} border-line text-fg-dim`} onClick={() => setShown(!shown)}>{shown ? 'Hide answer' : 'Reveal answer'}</button>
            <button type="button" disabled={busy || !answer.trim()} className={`${btn} border-ok/50 bg-ok/10 text-ok`} onClick={() => void submit()}>
              {busy ? 'Grading…' : 'Submit'}
            </button>
          </div>
          {shown && <div className="mt-2 text-xs text-fg-dim">Expected: <span className="text-fg/90">{q.expected}</span></div>}
          {error && <div className="mt-2 text-xs text-danger" data-recall-error><FailureText text={error} /></div>}
        </>
      )}
    </div>
  );
}

function LessonBody({ node, lesson }: { node: LearnNode; lesson: LessonData }) {
  const [revealed, setRevealed] = useState(1);
  const [why, setWhy] = useState<Set<number>>(new Set());
  const finding = useLearn((s) => s.findingLinksFor === node.id);
  useEffect(() => setRevealed(1), [node.id]);
  const chunks = lesson.concept_chunks;
  const shown = Math.min(revealed, chunks.length);
  const loose = lesson.visuals.filter((v) => v.chunk < 0 || v.chunk >= chunks.length);
  return (
    <>
      {lesson.objective && (
        <div className="rounded-lg border border-ok/30 bg-ok/5 p-3">
          <div className="text-[10px] font-semibold uppercase tracking-widest text-ok">By the end you'll be able to</div>
          <div className="mt-1 text-sm text-fg">{lesson.objective}</div>
        </div>
      )}
      {chunks.length > 0 && (
        <div className="mt-4 flex gap-1" data-chunk-progress>
          {chunks.map((_, i) => <div key={i} className={`h-1 flex-1 rounded ${i < shown ? 'bg-ok' : 'bg-white/10'}`} />)}
        </div>
      )}
      {chunks.slice(0, shown).map((c, i) => (
        <section key={i} className="mt-4" data-chunk={i}>
          <div className="mb-1 inline-block rounded bg-ok/10 px-2 py-0.5 text-[10px] font-semibold uppercase tracking-wider text-ok">{c.tag}</div>
          <div className="text-sm leading-relaxed text-fg/90"><Markdown source={c.body} /></div>
          {lesson.visuals.filter((v) => v.chunk === i).map((v, j) => <Diagram key={j} v={v} />)}
        </section>
      ))}
      {shown < chunks.length && (
        <button type="button" className={`${btn} mt-4 border-ok/50 bg-ok/10 text-ok`} onClick={() => setRevealed(shown + 1)}>Continue</button>
      )}
      {shown >= chunks.length && (
        <>
          {loose.length > 0 && (
            <>
              <div className={section}>Visualize It</div>
              {loose.map((v, j) => <Diagram key={j} v={v} />)}
            </>
          )}
          {lesson.worked_example && (
            <>
              <div className={section}>Worked Example</div>
              <div className="mt-2 rounded-lg border border-line/70 p-3">
                <div className="mb-2 text-sm font-semibold text-fg">{lesson.worked_example.title}</div>
                <ol className="space-y-2">
                  {lesson.worked_example.steps.map((s, i) => (
                    <li key={i} className="text-sm text-fg/90">
                      <span className="mr-2 font-mono text-ok">{i + 1}.</span>{s.text}
                      {s.why && (
                        <button type="button" className="ml-2 text-[11px] text-accent" onClick={() => setWhy((w) => { const n = new Set(w); if (n.has(i)) n.delete(i); else n.add(i); return n; })}>
                          Why?
                        </button>
                      )}
                      {why.has(i) && <div className="ml-6 mt-1 text-xs text-fg-dim">{s.why}</div>}
                    </li>
                  ))}
                </ol>
              </div>
            </>
          )}
          {lesson.key_terms.length > 0 && (
            <>
              <div className={section}>Key Terms</div>
              <div className="mt-2 flex flex-wrap gap-1">
                {lesson.key_terms.map((k) => <span key={k} className="rounded-full border border-line px-2 py-0.5 text-xs text-fg/90">{k}</span>)}
              </div>
            </>
          )}
          <div className={section}>Resources</div>
          <ul className="mt-2 space-y-1">{lesson.suggested_resources.map((r, i) => <ResourceLink key={i} r={r} />)}</ul>
          <button type="button" disabled={finding} className={`${btn} mt-2 border-line text-fg-dim`} onClick={() => void findLinks(node.id)}>
            {finding ? 'Finding links…' : 'Find real links'}
          </button>
          {lesson.recall_check.length > 0 && (
            <>
              <div className={section}>Recall Check</div>
              {lesson.recall_check.map((q, i) => <Recall key={`${node.id}-${i}`} node={node} q={q} n={i + 1} />)}
            </>
          )}
        </>
      )}
    </>
  );
}

export function Lesson() {
  const node = useLearn((s) => (s.openNodeId ? s.nodes[s.openNodeId] : null));
  const topic = useLearn((s) => (s.openTopicId ? s.topics[s.openTopicId] : null));
  const generating = useLearn((s) => s.generatingLesson);
  const error = useLearn((s) => (s.openNodeId ? s.lessonError[s.openNodeId] : undefined));
  if (!node || !topic) return null;
  const lesson = node.lesson;
  const pct = Math.round(node.p * 100);
  return (
    <div className="h-full overflow-y-auto px-5 py-4" data-lesson={node.title}>
      <div className="flex items-center gap-2 text-xs text-fg-dim">
        <button type="button" className={`${btn} border-line`} onClick={closeNode}>Back</button>
        <span>{topic.title}</span>
        <span>›</span>
        <span className="text-fg">{node.title}</span>
      </div>
      <h2 className="mt-3 text-lg font-semibold text-fg">{node.title}</h2>
      <div className="mt-1 flex items-center gap-2 text-xs text-fg-dim" data-mastery={pct}>
        <span>Mastery</span>
        <div className="h-1.5 w-32 overflow-hidden rounded bg-white/10"><div className="h-full bg-warn" style={{ width: `${pct}%` }} /></div>
        {pct}%
      </div>
      <div className="mt-4">
        {generating && !lesson ? (
          <div className="space-y-3" data-lesson-skeleton>
            {[80, 95, 60, 90].map((w, i) => <div key={i} className="h-4 animate-pulse rounded bg-white/10" style={{ width: `${w}%` }} />)}
          </div>
        ) : lessonIsEmpty(lesson) ? (
          error ? (
            <div className="text-sm">
              <div className="text-danger">Lesson generation failed.</div>
              <div className="mt-1 text-xs text-fg-dim"><FailureText text={error} /></div>
              <button type="button" className={`${btn} mt-2 border-line text-fg`} onClick={() => void generateLesson(node.id)}>Retry</button>
            </div>
          ) : (
            <div className="text-sm text-fg-dim">
              No lesson content yet.
              <button type="button" disabled={generating} className={`${btn} ml-2 border-line text-fg`} onClick={() => void generateLesson(node.id)}>Generate lesson</button>
            </div>
          )
        ) : (
          <LessonBody node={node} lesson={lesson!} />
        )}
      </div>
    </div>
  );
}
