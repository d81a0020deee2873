// The code editor component, set up once per page: its workers come from this build (no network),
// the "vorne-neon" theme, and the language worker's options for TypeScript and JavaScript.
import * as monaco from 'monaco-editor';
import EditorWorker from 'monaco-editor/editor/editor.worker.js?worker';
import TsWorker from 'monaco-editor/language/typescript/ts.worker.js?worker';
import JsonWorker from 'monaco-editor/language/json/json.worker.js?worker';
import CssWorker from 'monaco-editor/language/css/css.worker.js?worker';
import HtmlWorker from 'monaco-editor/language/html/html.worker.js?worker';

import { registerLsp } from '../lsp';
import { registerLspFeatures } from '../lsp/features';

export { monaco };

let ready = false;

export function setupMonaco(): typeof monaco {
  if (ready) return monaco;
  ready = true;
  (self as unknown as { MonacoEnvironment: monaco.Environment }).MonacoEnvironment = {
    getWorker(_id: string, label: string) {
      if (label === 'typescript' || label === 'javascript') return new TsWorker();
      if (label === 'json') return new JsonWorker();
      if (label === 'css' || label === 'scss' || label === 'less') return new CssWorker();
      if (label === 'html' || label === 'handlebars' || label === 'razor') return new HtmlWorker();
      return new EditorWorker();
    },
  };
  monaco.editor.defineTheme('vorne-neon', {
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
  });
  const ts = monaco.typescript;
  const options: monaco.typescript.CompilerOptions = {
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
  registerLsp(monaco);
  registerLspFeatures(monaco);
  return monaco;
}

export const EDITOR_OPTIONS: monaco.editor.IStandaloneEditorConstructionOptions = {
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
