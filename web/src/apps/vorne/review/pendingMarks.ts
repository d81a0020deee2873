// Marks of a pending agent edit in the text editor: the agent's new lines as whole green lines
// (with a mark on the overview ruler), a pure deletion as a gutter mark where it was.
import { hunksOf, usePendingEdits } from './pending';
import type { monaco } from '../views/monaco';

export const PENDING_RULER = 'rgba(57, 255, 136, 0.55)';

export function attachPendingMarks(m: typeof monaco, editor: monaco.editor.IStandaloneCodeEditor, path: string): () => void {
  const deco = editor.createDecorationsCollection();
  const draw = () => {
    const e = usePendingEdits.getState().edits[path];
    if (!e || e.isNew) return deco.clear();
    const marks: monaco.editor.IModelDeltaDecoration[] = [];
    for (const h of hunksOf(e)) {
      if (h.newLines.length) {
        marks.push({
          range: new m.Range(h.newStart + 1, 1, h.newStart + h.newLines.length, 1),
          options: {
            isWholeLine: true,
            className: 'vorne-pending-line',
            overviewRuler: { color: PENDING_RULER, position: m.editor.OverviewRulerLane.Full },
          },
        });
      } else {
        const at = Math.max(1, h.newStart);
        marks.push({ range: new m.Range(at, 1, at, 1), options: { isWholeLine: true, linesDecorationsClassName: 'vorne-pending-deleted' } });
      }
    }
    deco.set(marks);
  };
  draw();
  const off = usePendingEdits.subscribe((s, prev) => s.edits[path] !== prev.edits[path] && draw());
  return () => {
    off();
    deco.clear();
  };
}
