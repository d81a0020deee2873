// How the code editor looks and reads TypeScript: its "vorne-neon" theme, the language worker's
// options and the editor's own. Only types come from the editor package, so that a page may take
// these without the rest of the code editor.
import type * as Monaco from 'monaco-editor';

export const VORNE_NEON: Monaco.editor.IStandaloneThemeData = {
  base: 'vs-dark',
  inherit: true,
  rules: [
    { token: 'comment', foreground: '5c6f6a', fontStyle: 'italic' },
    { token: 'keyword', foreground: '22d3ee' },
    { token: 'string', foreground: '4ade80' },
    { token: 'number', foreground: 'facc15' },
    { token: 'type', foreground: 'a78bfa' },
  ],
  colors: {
    'editor.background': '#03060a',
    'editor.foreground': '#d7e3df',
    'editor.lineHighlightBackground': '#0a1116',
    'editorLineNumber.foreground': '#3b4d4a',
    'editorLineNumber.activeForeground': '#22d3ee',
    'editor.selectionBackground': '#22d3ee33',
    'editorCursor.foreground': '#22d3ee',
    'editorIndentGuide.background1': '#1f2e30',
  },
};

/** Defines the theme and sets the TypeScript and JavaScript worker's options. */
export function configureMonaco(monaco: typeof Monaco): void {
  monaco.editor.defineTheme('vorne-neon', VORNE_NEON);
  const ts = monaco.typescript;
  const options: Monaco.typescript.CompilerOptions = {
    target: ts.ScriptTarget.ESNext,
    module: ts.ModuleKind.ESNext,
    moduleResolution: ts.ModuleResolutionKind.NodeJs,
    jsx: ts.JsxEmit.ReactJSX,
    allowJs: true,
    allowNonTsExtensions: true,
    esModuleInterop: true,
    isolatedModules: true,
    skipLibCheck: true,
  };
  for (const d of [ts.typescriptDefaults, ts.javascriptDefaults]) {
    d.setCompilerOptions(options);
    d.setDiagnosticsOptions({ noSemanticValidation: true, noSyntaxValidation: false, noSuggestionDiagnostics: false });
    d.setEagerModelSync(true);
  }
}

export const EDITOR_OPTIONS: Monaco.editor.IStandaloneEditorConstructionOptions = {
  theme: 'vorne-neon',
  automaticLayout: true,
  minimap: { enabled: false },
  fontSize: 12.5,
  lineHeight: 12.5 * 1.65,
  fontFamily: '"JetBrains Mono", "DejaVu Sans Mono", ui-monospace, "Cascadia Code", Menlo, monospace',
  fontLigatures: true,
  tabSize: 2,
  detectIndentation: true,
  scrollBeyondLastLine: false,
  renderWhitespace: 'selection',
  wordWrap: 'off',
  bracketPairColorization: { enabled: true },
  guides: { bracketPairs: true, indentation: true },
  stickyScroll: { enabled: true },
  folding: true,
  linkedEditing: true,
  occurrencesHighlight: 'singleFile',
  suggest: { selectionMode: 'always' },
  parameterHints: { enabled: true },
  inlineSuggest: { enabled: true },
  mouseWheelZoom: true,
};
