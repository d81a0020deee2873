// Workspace edits of the language servers (rename, code actions, applyEdit): applied to the open
// model or the file on disk and saved, but only for files under the active project.
import { nativeCommands } from '../../../lib/commands.generated';
import { errorText } from '../../../shell/errors';
import { toast } from '../../../shell/toasts';
import { baseName } from '../model/descriptors';
import { isUnder } from '../model/paths';
import { saveFile, useBuffers, useFsVersion, useProjectStore } from '../stores';
import { useGitStatus } from '../git/status';
import { uriToPath, type LspRange } from './convert';
import type { monaco } from '../views/monaco';

export interface TextEdit {
  range: LspRange;
  newText: string;
}

export interface WorkspaceEdit {
  changes?: Record<string, TextEdit[]>;
  documentChanges?: { textDocument?: { uri?: string }; edits?: TextEdit[] }[];
}

/** Applies edits given in 0-based lines and characters; later edits first so offsets stay valid. */
export function applyEditsToText(text: string, edits: readonly TextEdit[]): string {
  const starts: number[] = [0];
  for (const line of text.split('\n')) starts.push(starts[starts.length - 1] + line.length + 1);
  const offset = (p: { line: number; character: number }) =>
    Math.min(text.length, (starts[Math.min(p.line, starts.length - 1)] ?? text.length) + p.character);
  const spans = edits
    .map((e) => ({ start: offset(e.range.start), end: offset(e.range.end), text: e.newText }))
    .sort((a, b) => b.start - a.start);
  let out = text;
  for (const s of spans) out = out.slice(0, s.start) + s.text + out.slice(s.end);
  return out;
}

export function editsByPath(edit: WorkspaceEdit | null | undefined): Map<string, TextEdit[]> {
  const byPath = new Map<string, TextEdit[]>();
  const add = (uri: string, edits: TextEdit[]) => {
    const p = uriToPath(uri);
    byPath.set(p, [...(byPath.get(p) ?? []), ...edits]);
  };
  for (const [uri, edits] of Object.entries(edit?.changes ?? {})) if (Array.isArray(edits)) add(uri, edits);
  for (const dc of edit?.documentChanges ?? []) {
    if (typeof dc?.textDocument?.uri === 'string' && Array.isArray(dc.edits)) add(dc.textDocument.uri, dc.edits);
  }
  return byPath;
}

/** The number of files changed and saved. */
export async function applyWorkspaceEdit(m: typeof monaco, edit: WorkspaceEdit | null | undefined): Promise<number> {
  return (await applyWorkspaceEditFiles(m, edit)).changed.length;
}

/** The files changed and saved, and among them those that no editor had open (written on disk). */
export async function applyWorkspaceEditFiles(
  m: typeof monaco,
  edit: WorkspaceEdit | null | undefined,
): Promise<{ changed: string[]; notOpen: string[] }> {
  const changed: string[] = [];
  const notOpen: string[] = [];
  const byPath = editsByPath(edit);
  if (byPath.size === 0) return { changed, notOpen };
  const root = useProjectStore.getState().active?.root_path ?? null;
  for (const [path, edits] of byPath) {
    if (!edits.length) continue;
    try {
      // A server may name any file; only the project's own are touched.
      if (!root || !isUnder(path, root)) throw new Error('the file lies outside the open project');
      const model = m.editor.getModel(m.Uri.file(path));
      if (model) {
        model.pushEditOperations(
          [],
          edits.map((e) => ({
            range: new m.Range(e.range.start.line + 1, e.range.start.character + 1, e.range.end.line + 1, e.range.end.character + 1),
            text: e.newText,
          })),
          () => null,
        );
        useBuffers.getState().update(path, model.getValue());
        if (await saveFile(path)) changed.push(path);
      } else {
        const before = useBuffers.getState().buffers[path];
        const text = applyEditsToText(await nativeCommands.readFile(path), edits);
        await nativeCommands.saveFileAtomic(path, text);
        // An editor that replaced the buffer meanwhile keeps its text.
        if (useBuffers.getState().buffers[path] === before && before) useBuffers.getState().markLoaded(path, text);
        changed.push(path);
        notOpen.push(path);
      }
    } catch (e) {
      toast.error(`Edit failed for ${baseName(path)}`, { body: errorText(e) });
    }
  }
  if (changed.length > 0) {
    useFsVersion.getState().bump();
    useGitStatus.getState().refresh();
  }
  return { changed, notOpen };
}
