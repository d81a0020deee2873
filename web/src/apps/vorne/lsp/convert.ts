// Conversions between the editor's 1-based positions, paths and markers and the servers' terms.

export const SERVER_KINDS = {
  typescript: { program: 'typescript-language-server', args: ['--stdio'] },
  pyright: { program: 'pyright-langserver', args: ['--stdio'] },
  rust: { program: 'rust-analyzer', args: [] as string[] },
} as const;
export type ServerKind = keyof typeof SERVER_KINDS;

const LANGUAGE_BY_EXT: Record<string, string> = {
  ts: 'typescript', tsx: 'typescriptreact', js: 'javascript', mjs: 'javascript', cjs: 'javascript',
  jsx: 'javascriptreact', py: 'python', rs: 'rust',
};

export function lspLanguageOf(path: string): string | null {
  const name = path.split('/').pop() ?? '';
  const dot = name.lastIndexOf('.');
  return dot > 0 ? LANGUAGE_BY_EXT[name.slice(dot + 1).toLowerCase()] ?? null : null;
}

export function kindOf(languageId: string | null): ServerKind | null {
  if (!languageId) return null;
  if (['typescript', 'typescriptreact', 'javascript', 'javascriptreact'].includes(languageId)) return 'typescript';
  if (languageId === 'python') return 'pyright';
  if (languageId === 'rust') return 'rust';
  return null;
}

export const serverIdOf = (kind: ServerKind, root: string) => `${kind}@@${root}`;

export const toLspPosition = (line: number, column: number) => ({ line: line - 1, character: column - 1 });

export interface LspRange {
  start: { line: number; character: number };
  end: { line: number; character: number };
}
export const fromLspRange = (r: LspRange) => ({
  startLineNumber: r.start.line + 1,
  startColumn: r.start.character + 1,
  endLineNumber: r.end.line + 1,
  endColumn: r.end.character + 1,
});

export const pathToUri = (path: string) => `file://${path.split('/').map(encodeURIComponent).join('/')}`;
export function uriToPath(uri: string): string {
  const rest = uri.startsWith('file://') ? uri.slice(7) : uri;
  try {
    return decodeURIComponent(rest);
  } catch {
    return rest;
  }
}

const SEVERITY: Record<number, number> = { 1: 8, 2: 4, 3: 2, 4: 1 };
export const toMarkerSeverity = (s: unknown): number => SEVERITY[s as number] ?? 8;

export interface LspDiagnostic {
  range: LspRange;
  message: string;
  severity?: number;
  source?: string;
  code?: string | number;
}

export function diagnosticToMarker(d: LspDiagnostic) {
  return {
    ...fromLspRange(d.range),
    message: d.message,
    severity: toMarkerSeverity(d.severity),
    ...(d.source ? { source: d.source } : {}),
    ...(d.code !== undefined && d.code !== null ? { code: String(d.code) } : {}),
  };
}
