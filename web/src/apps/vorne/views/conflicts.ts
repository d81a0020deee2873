// The blocks a merge left in a file: each offers to take its current side, its incoming side or
// both, above its first marker, and no checker's error is drawn inside one (their code is two
// versions side by side, not code to check).
import { changedSpan, conflictBlocks, resolveConflict, type ConflictSide } from '../model/git';
import type { monaco } from './monaco';

const TAKE = 'vorne.conflict.take';
const CHOICES: [ConflictSide, string][] = [
  ['current', 'Accept current'],
  ['incoming', 'Accept incoming'],
  ['both', 'Accept both'],
];

/** Replaces the block that starts on a line with the side chosen, as one undoable edit. */
export function takeConflictSide(m: typeof monaco, model: monaco.editor.ITextModel, start: number, side: ConflictSide): boolean {
  const block = conflictBlocks(model.getValue()).find((b) => b.start === start);
  if (!block) return false;
  const before = model.getValue();
  const span = changedSpan(before, resolveConflict(before, block, side));
  const range = m.Range.fromPositions(model.getPositionAt(span.from), model.getPositionAt(span.to));
  model.pushStackElement();
  model.pushEditOperations([], [{ range, text: span.text }], () => null);
  model.pushStackElement();
  return true;
}

export function registerConflicts(m: typeof monaco): void {
  m.editor.registerCommand(TAKE, (_accessor, uri: string, start: number, side: ConflictSide) => {
    const model = m.editor.getModel(m.Uri.parse(uri));
    if (model) takeConflictSide(m, model, start, side);
  });
  m.languages.registerCodeLensProvider('*', {
    provideCodeLenses(model) {
      const lenses =
        model.uri.scheme !== 'file'
          ? []
          : conflictBlocks(model.getValue()).flatMap((b) =>
              CHOICES.map(([side, title]) => ({
                range: new m.Range(b.start, 1, b.start, 1),
                command: { id: TAKE, title, arguments: [model.uri.toString(), b.start, side] },
              })),
            );
      return { lenses, dispose() {} };
    },
  });
  // Whoever set them (the language worker, a language server), errors inside a block are dropped.
  // Markers set while their change is being told would not be told in turn: the editor drops
  // events fired during its delivery, so the new set goes after it.
  const dropInBlocks = (uris: readonly monaco.Uri[]) => {
    for (const uri of uris) {
      const model = m.editor.getModel(uri);
      if (!model || model.uri.scheme !== 'file') continue;
      const markers = m.editor.getModelMarkers({ resource: uri });
      if (markers.length === 0) continue;
      const blocks = conflictBlocks(model.getValue());
      if (blocks.length === 0) continue;
      const inBlock = (mk: monaco.editor.IMarker) => blocks.some((b) => mk.startLineNumber >= b.start && mk.startLineNumber <= b.end);
      const owners = new Set(markers.filter(inBlock).map((mk) => mk.owner));
      for (const owner of owners) {
        m.editor.setModelMarkers(model, owner, markers.filter((mk) => mk.owner === owner && !inBlock(mk)));
      }
    }
  };
  m.editor.onDidChangeMarkers((uris) => queueMicrotask(() => dropInBlocks(uris)));
}
