// The editor features served by the language servers: hover, references, completion, signature
// help, rename across files, code actions and Organize Imports. Each answers nothing on failure.
import { toast, useToasts } from '../../../shell/toasts';
import { baseName } from '../model/descriptors';
import { isUnder, relativeTo } from '../model/paths';
import { useEditorNavStore, useProjectStore, useWorkspace } from '../stores';
import type { monaco } from '../views/monaco';
import { fromLspRange, toLspPosition, uriToPath, type LspRange } from './convert';
import { editorNamespace, lspRequest, projectLoadState } from './index';
import { applyWorkspaceEdit, applyWorkspaceEditFiles, type WorkspaceEdit } from './workspaceEdit';

const LANGUAGES = ['typescript', 'javascript', 'python', 'rust'];
const KINDS = [
  'Text', 'Method', 'Function', 'Constructor', 'Field', 'Variable', 'Class', 'Interface', 'Module', 'Property', 'Unit', 'Value',
  'Enum', 'Keyword', 'Snippet', 'Color', 'File', 'Reference', 'Folder', 'EnumMember', 'Constant', 'Struct', 'Event', 'Operator',
  'TypeParameter',
] as const;

type Markup = string | { value?: string; language?: string };
export function hoverText(c: Markup | Markup[] | undefined): string {
  if (Array.isArray(c)) return c.map(hoverText).join('\n\n');
  if (typeof c === 'string') return c;
  if (c && typeof c.value === 'string') return c.language ? `\`\`\`${c.language}\n${c.value}\n\`\`\`` : c.value;
  return '';
}

const docText = (d: unknown): string | undefined =>
  typeof d === 'string' ? d : d && typeof (d as { value?: unknown }).value === 'string' ? (d as { value: string }).value : undefined;

/** How long a rename waits for its server to finish loading the project before it says so. */
export const RENAME_LOAD_WAIT_MS = 20_000;
const dismissToast = (id: string) => useToasts.getState().dismiss(id);

export const renamedTitle = (n: number) => `Renamed across ${n} file${n === 1 ? '' : 's'}`;

/** The files a rename changed on disk without an editor open on them, named so the user knows. */
export function renamedBody(notOpen: readonly string[], root = useProjectStore.getState().active?.root_path ?? ''): { body?: string } {
  if (!notOpen.length) return {};
  const SHOWN = 8;
  const names = notOpen.slice(0, SHOWN).map((p) => (root ? relativeTo(root, p) : baseName(p)));
  const more = notOpen.length > SHOWN ? `, and ${notOpen.length - SHOWN} more` : '';
  return { body: `Saved without being open: ${names.join(', ')}${more}` };
}

const pos = (p: monaco.Position) => ({ position: toLspPosition(p.lineNumber, p.column) });

interface CodeAction {
  title?: string;
  kind?: string;
  isPreferred?: boolean;
  edit?: WorkspaceEdit;
  command?: { command?: string; arguments?: unknown[] } | string;
  arguments?: unknown[];
}

async function runCodeAction(m: typeof monaco, path: string, action: CodeAction): Promise<void> {
  if (action.edit) await applyWorkspaceEdit(m, action.edit);
  const cmd = (typeof action.command === 'object' && action.command ? action.command : action) as { command?: unknown; arguments?: unknown[] };
  if (cmd && typeof cmd.command === 'string') {
    await lspRequest(path, 'workspace/executeCommand', { command: cmd.command, arguments: cmd.arguments ?? [] });
  }
}

interface QuickInfo {
  displayParts?: { text: string }[];
  documentation?: { text: string }[];
  textSpan: { start: number; length: number };
}

// The language worker's own hover is switched off (it showed every hover twice beside the
// server's); without a server's answer its quick info is asked here instead.
async function builtinHover(m: typeof monaco, lang: string, model: monaco.editor.ITextModel, p: monaco.Position): Promise<monaco.languages.Hover | null> {
  try {
    const get = lang === 'typescript' ? m.typescript.getTypeScriptWorker : m.typescript.getJavaScriptWorker;
    const worker = await (await get())(model.uri);
    if (model.isDisposed()) return null;
    const info = (await worker.getQuickInfoAtPosition(model.uri.toString(), model.getOffsetAt(p))) as QuickInfo | undefined;
    if (!info || model.isDisposed()) return null;
    const signature = (info.displayParts ?? []).map((d) => d.text).join('');
    const doc = (info.documentation ?? []).map((d) => d.text).join('');
    const start = model.getPositionAt(info.textSpan.start);
    const end = model.getPositionAt(info.textSpan.start + info.textSpan.length);
    return {
      contents: [{ value: `\`\`\`typescript\n${signature}\n\`\`\`` }, ...(doc ? [{ value: doc }] : [])],
      range: new m.Range(start.lineNumber, start.column, end.lineNumber, end.column),
    };
  } catch {
    return null;
  }
}

// The worker's kinds (ts.ScriptElementKind) as the editor's; the rest show as plain text.
const BUILTIN_KINDS = new Map<string, (typeof KINDS)[number]>(Object.entries({
  keyword: 'Keyword', 'primitive type': 'Keyword', var: 'Variable', let: 'Variable', const: 'Constant', 'local var': 'Variable',
  parameter: 'Variable', function: 'Function', 'local function': 'Function', method: 'Method', constructor: 'Constructor',
  property: 'Property', getter: 'Property', setter: 'Property', class: 'Class', 'local class': 'Class', interface: 'Interface',
  type: 'Class', enum: 'Enum', 'enum member': 'EnumMember', module: 'Module', 'external module name': 'Module',
  alias: 'Variable', 'type parameter': 'TypeParameter', string: 'Text',
} as const));

interface BuiltinEntry {
  name: string;
  kind: string;
  sortText: string;
  kindModifiers?: string;
  replacementSpan?: { start: number; length: number };
}

const builtinWorker = async (m: typeof monaco, lang: string, model: monaco.editor.ITextModel) =>
  (await (lang === 'typescript' ? m.typescript.getTypeScriptWorker : m.typescript.getJavaScriptWorker)())(model.uri);

/** Marks a suggestion of the built-in worker, whose details are asked when it is selected. */
interface BuiltinSuggestion extends monaco.languages.CompletionItem {
  builtin?: { lang: string; uri: monaco.Uri; offset: number };
}

// The language worker's own completion is switched off (with a server running, `origin.` listed
// every member twice); without a server's answer its entries are asked here instead.
async function builtinCompletion(m: typeof monaco, lang: string, model: monaco.editor.ITextModel, p: monaco.Position): Promise<BuiltinSuggestion[]> {
  try {
    const offset = model.getOffsetAt(p);
    const worker = await builtinWorker(m, lang, model);
    if (model.isDisposed()) return [];
    const info = (await worker.getCompletionsAtPosition(model.uri.toString(), offset)) as { entries?: BuiltinEntry[] } | undefined;
    if (!info?.entries || model.isDisposed()) return [];
    const word = model.getWordUntilPosition(p);
    const wordRange = new m.Range(p.lineNumber, word.startColumn, p.lineNumber, word.endColumn);
    return info.entries.map((e) => {
      let range = wordRange;
      if (e.replacementSpan) {
        const a = model.getPositionAt(e.replacementSpan.start);
        const b = model.getPositionAt(e.replacementSpan.start + e.replacementSpan.length);
        range = new m.Range(a.lineNumber, a.column, b.lineNumber, b.column);
      }
      return {
        label: e.name,
        insertText: e.name,
        sortText: e.sortText,
        range,
        kind: m.languages.CompletionItemKind[BUILTIN_KINDS.get(e.kind) ?? 'Text'],
        tags: e.kindModifiers?.includes('deprecated') ? [m.languages.CompletionItemTag.Deprecated] : [],
        builtin: { lang, uri: model.uri, offset },
      };
    });
  } catch {
    return [];
  }
}

async function resolveBuiltin(m: typeof monaco, item: BuiltinSuggestion): Promise<monaco.languages.CompletionItem> {
  const b = item.builtin;
  const model = b ? m.editor.getModel(b.uri) : null;
  if (!b || !model || model.isDisposed()) return item;
  try {
    const worker = await builtinWorker(m, b.lang, model);
    const d = (await worker.getCompletionEntryDetails(b.uri.toString(), b.offset, String(item.label))) as QuickInfo | undefined;
    if (!d) return item;
    const doc = (d.documentation ?? []).map((x) => x.text).join('');
    return { ...item, detail: (d.displayParts ?? []).map((x) => x.text).join(''), documentation: doc || undefined };
  } catch {
    return item;
  }
}

let registered = false;

export function registerLspFeatures(m: typeof monaco): void {
  if (registered) return;
  registered = true;
  const pathOf = (model: monaco.editor.ITextModel) => model.uri.path;
  const range = (r: LspRange) => {
    const x = fromLspRange(r);
    return new m.Range(x.startLineNumber, x.startColumn, x.endLineNumber, x.endColumn);
  };

  m.editor.registerCommand('lsp.runCodeAction', (_accessor, path: string, action: CodeAction) => void runCodeAction(m, path, action));

  // A location in another file of the project opens as a tab.
  m.editor.registerEditorOpener({
    openCodeEditor(_source, resource, selectionOrPosition) {
      const root = useProjectStore.getState().active?.root_path;
      if (resource.scheme !== 'file' || !root || !isUnder(resource.path, root)) return false;
      const at = selectionOrPosition && 'startLineNumber' in selectionOrPosition
        ? { line: selectionOrPosition.startLineNumber, column: selectionOrPosition.startColumn }
        : selectionOrPosition ? { line: selectionOrPosition.lineNumber, column: selectionOrPosition.column } : { line: 1, column: 1 };
      useWorkspace.getState().openTab({ kind: 'file', path: resource.path }, { preferRole: 'editor' });
      useEditorNavStore.getState().reveal(resource.path, at.line, at.column);
      return true;
    },
  });

  // The built-in TypeScript providers are registered when the first such model appears; ours go
  // after them so that the editor asks the server first (a rename then reaches every file).
  const builtinReady = async (lang: string) => {
    const get = lang === 'typescript' ? m.typescript.getTypeScriptWorker : m.typescript.getJavaScriptWorker;
    for (let i = 0; i < 200; i++) {
      try {
        await get();
        return;
      } catch {
        await new Promise((r) => setTimeout(r, 50));
      }
    }
  };
  for (const lang of LANGUAGES) {
    if (lang === 'typescript' || lang === 'javascript') {
      m.languages.onLanguage(lang, () => void builtinReady(lang).then(() => setTimeout(() => registerFor(lang), 0)));
    } else registerFor(lang);
  }

  function registerFor(lang: string) {
    m.languages.registerHoverProvider(lang, {
      async provideHover(model, p) {
        const r = await lspRequest<{ contents?: Markup | Markup[]; range?: LspRange }>(pathOf(model), 'textDocument/hover', pos(p));
        const text = hoverText(r?.contents);
        if (text) return { contents: [{ value: text }], range: r?.range ? range(r.range) : undefined };
        return lang === 'typescript' || lang === 'javascript' ? builtinHover(m, lang, model, p) : null;
      },
    });
    m.languages.registerReferenceProvider(lang, {
      async provideReferences(model, p, ctx) {
        const r = await lspRequest<{ uri: string; range: LspRange }[]>(pathOf(model), 'textDocument/references', {
          ...pos(p),
          context: { includeDeclaration: ctx.includeDeclaration },
        });
        return (r ?? []).map((l) => ({ uri: m.Uri.file(uriToPath(l.uri)), range: range(l.range) }));
      },
    });
    m.languages.registerCompletionItemProvider(lang, {
      triggerCharacters: ['.', '"', "'", '/', '@', '<', ':', ' '],
      async provideCompletionItems(model, p) {
        // Read before the wait: the model may be gone when the answer comes.
        const word = model.getWordUntilPosition(p);
        const r = await lspRequest<unknown>(pathOf(model), 'textDocument/completion', pos(p));
        if (model.isDisposed()) return { suggestions: [] };
        // One source per list: the server where it answers, else the built-in worker.
        if (r == null) {
          const builtin = lang === 'typescript' || lang === 'javascript';
          return { suggestions: builtin ? await builtinCompletion(m, lang, model, p) : [] };
        }
        const items = (Array.isArray(r) ? r : ((r as { items?: unknown[] } | null)?.items ?? [])) as Record<string, any>[];
        const wordRange = new m.Range(p.lineNumber, word.startColumn, p.lineNumber, p.column);
        return {
          suggestions: items.slice(0, 300).map((it) => ({
            label: String(it.label),
            kind: m.languages.CompletionItemKind[KINDS[(it.kind ?? 1) - 1] ?? 'Text'],
            insertText: String(it.textEdit?.newText ?? it.insertText ?? it.label),
            insertTextRules: it.insertTextFormat === 2 ? m.languages.CompletionItemInsertTextRule.InsertAsSnippet : undefined,
            range: it.textEdit?.range ? range(it.textEdit.range) : wordRange,
            detail: it.detail,
            documentation: docText(it.documentation),
            sortText: it.sortText,
            filterText: it.filterText,
            additionalTextEdits: Array.isArray(it.additionalTextEdits)
              ? it.additionalTextEdits.map((e: { range: LspRange; newText: string }) => ({ range: range(e.range), text: e.newText }))
              : undefined,
          })),
        };
      },
      resolveCompletionItem: (item) => resolveBuiltin(m, item),
    });
    m.languages.registerSignatureHelpProvider(lang, {
      signatureHelpTriggerCharacters: ['(', ','],
      async provideSignatureHelp(model, p) {
        const r = await lspRequest<Record<string, any>>(pathOf(model), 'textDocument/signatureHelp', pos(p));
        if (!r?.signatures?.length) return null;
        return {
          value: {
            signatures: r.signatures.map((s: Record<string, any>) => ({
              label: String(s.label),
              documentation: docText(s.documentation),
              parameters: (s.parameters ?? []).map((x: Record<string, any>) => ({ label: x.label, documentation: docText(x.documentation) })),
            })),
            activeSignature: r.activeSignature ?? 0,
            activeParameter: r.activeParameter ?? 0,
          },
          dispose() {},
        };
      },
    });
    m.languages.registerRenameProvider(lang, {
      async provideRenameEdits(model, p, newName) {
        const path = pathOf(model);
        // A server still loading its project would rename only in the files it has read so far.
        let waiting: string | null = null;
        const hint = setTimeout(() => {
          waiting = toast.info('Waiting for the language server to load the project…', { dedupeKey: 'rename-wait' });
        }, 600);
        const state = await projectLoadState(path, RENAME_LOAD_WAIT_MS).finally(() => {
          clearTimeout(hint);
          if (waiting) dismissToast(waiting);
        });
        if (state === 'loading') {
          const text = 'The language server is still loading the project: nothing was renamed. Try again in a moment.';
          toast.warning('Rename not done yet', { body: text, dedupeKey: 'rename-loading' });
          return { edits: [], rejectReason: text };
        }
        const edit = await lspRequest<WorkspaceEdit>(path, 'textDocument/rename', { ...pos(p), newName });
        // Without a server's answer the built-in worker renames within the file.
        if (!edit) return null;
        const { changed, notOpen } = await applyWorkspaceEditFiles(m, edit);
        if (changed.length > 0) toast.success(renamedTitle(changed.length), renamedBody(notOpen));
        return { edits: [] };
      },
    });
    m.languages.registerCodeActionProvider(lang, {
      async provideCodeActions(model, r, ctx) {
        const diagnostics = ctx.markers.map((mk) => ({
          range: { start: toLspPosition(mk.startLineNumber, mk.startColumn), end: toLspPosition(mk.endLineNumber, mk.endColumn) },
          message: mk.message,
          severity: mk.severity === 8 ? 1 : mk.severity === 4 ? 2 : 3,
          ...(mk.source ? { source: mk.source } : {}),
          ...(typeof mk.code === 'string' ? { code: mk.code } : {}),
        }));
        const answer = await lspRequest<CodeAction[]>(pathOf(model), 'textDocument/codeAction', {
          range: { start: toLspPosition(r.startLineNumber, r.startColumn), end: toLspPosition(r.endLineNumber, r.endColumn) },
          context: { diagnostics },
        });
        return {
          actions: (answer ?? []).map((a) => ({
            title: String(a.title ?? ''),
            kind: a.kind ?? 'quickfix',
            isPreferred: a.isPreferred,
            command: { id: 'lsp.runCodeAction', title: String(a.title ?? ''), arguments: [pathOf(model), a] },
          })),
          dispose() {},
        };
      },
    });
  }
}

export async function lspOrganizeImports(path: string): Promise<void> {
  const m = editorNamespace();
  if (!m) return;
  const answer = await lspRequest<CodeAction[]>(path, 'textDocument/codeAction', {
    range: { start: { line: 0, character: 0 }, end: { line: 0, character: 0 } },
    context: { diagnostics: [], only: ['source.organizeImports'] },
  });
  const action = (answer ?? []).find((a) => a.kind === 'source.organizeImports');
  if (action) await runCodeAction(m, path, action);
}
