// The code editor component alone, with the options, theme and language workers the code editor
// gives it (web/src/apps/vorne/views/monaco.ts), in a box of the size it has in the app (?w=&h=),
// showing the text the benchmark writes to /file.ts.
import * as monaco from 'monaco-editor';
import EditorWorker from 'monaco-editor/editor/editor.worker.js?worker';
import TsWorker from 'monaco-editor/language/typescript/ts.worker.js?worker';

self.MonacoEnvironment = {
  getWorker: (_id, label) => (label === 'typescript' || label === 'javascript' ? new TsWorker() : new EditorWorker()),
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
for (const d of [ts.typescriptDefaults, ts.javascriptDefaults]) {
  d.setCompilerOptions({
    target: ts.ScriptTarget.ESNext, module: ts.ModuleKind.ESNext, moduleResolution: ts.ModuleResolutionKind.NodeJs,
    jsx: ts.JsxEmit.ReactJSX, allowJs: true, allowNonTsExtensions: true, esModuleInterop: true, isolatedModules: true, skipLibCheck: true,
  });
  d.setDiagnosticsOptions({ noSemanticValidation: true, noSyntaxValidation: false, noSuggestionDiagnostics: false });
  d.setEagerModelSync(true);
}

const q = new URLSearchParams(location.search);
const root = document.getElementById('root');
Object.assign(root.style, { width: `${q.get('w')}px`, height: `${q.get('h')}px` });
const text = await (await fetch('/file.ts')).text();
monaco.editor.create(root, {
  model: monaco.editor.createModel(text, 'typescript', monaco.Uri.file('/bench/file.ts')),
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
});
