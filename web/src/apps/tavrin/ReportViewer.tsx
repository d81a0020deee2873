// A completed agent's report, rendered from its output; the renderer escapes everything first.
import { useTavrinBoard } from './board';
import { agentName, renderReport } from './model';
import { Modal } from './parts';
import { useTavrinView } from './view';
import { LongText } from '../../shell/longText/LongText';

const PROSE = [
  '[&_h1]:mb-2 [&_h1]:mt-4 [&_h1]:text-xl [&_h1]:font-bold [&_h2]:mb-2 [&_h2]:mt-4 [&_h2]:text-lg [&_h2]:font-semibold',
  '[&_h3]:mb-1 [&_h3]:mt-3 [&_h3]:font-semibold [&_p]:my-2 [&_ul]:my-2 [&_ul]:list-disc [&_ul]:pl-5',
  '[&_blockquote]:my-2 [&_blockquote]:border-l-2 [&_blockquote]:border-violet-400/60 [&_blockquote]:pl-3 [&_blockquote]:text-fg-dim',
  '[&_pre]:my-2 [&_pre]:overflow-auto [&_pre]:rounded-md [&_pre]:bg-black/60 [&_pre]:p-3 [&_pre]:text-xs',
  '[&_code]:font-mono [&_code]:text-cyan-200 [&_strong]:text-fg',
].join(' ');

// Drawn a piece at a time, so a report of any length opens at once.
const reportPiece = (text: string) => <div dangerouslySetInnerHTML={{ __html: renderReport(text) }} />;

export function ReportViewer() {
  const id = useTavrinView((s) => s.report);
  const close = useTavrinView((s) => s.closeReport);
  const agent = useTavrinBoard((s) => (id ? s.agents[id] : undefined));
  const task = useTavrinBoard((s) => (agent ? s.tasks[agent.taskId] : undefined));
  if (!id || !agent) return null;
  const output = agent.output.trim();
  return (
    <Modal label="Report" onClose={close} data="data-report-viewer">
      <div className="flex items-center gap-3 border-b border-line px-5 py-3">
        <div className="min-w-0 flex-1">
          <div className="truncate text-base font-semibold text-fg">{task?.title || 'Report'}</div>
          <div className="font-mono text-[11px] text-fg-dim">{agentName(agent)} · report</div>
        </div>
        <button type="button" onClick={close}
          className="rounded-md border border-line px-3 py-1 text-xs font-semibold text-fg-dim hover:text-fg">Close</button>
      </div>
      <div className="min-h-0 flex-1 overflow-auto px-5 py-3 text-sm leading-relaxed text-fg/90">
        {output ? (
          <LongText data-report-body className={PROSE} text={output} piece={reportPiece} remember={`report:${id}`} />
        ) : (
          <p className="text-fg-dim">This agent filed no output.</p>
        )}
      </div>
    </Modal>
  );
}
