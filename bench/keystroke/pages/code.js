// The code editor component alone, with the theme, options and language workers the code editor
// gives it (web/src/apps/vorne/views/monacoConfig.ts), in a box of the size it has in the app
// (?w=&h=), showing the text the benchmark writes to /file.ts.
import * as monaco from 'monaco-editor';
import EditorWorker from 'monaco-editor/editor/editor.worker.js?worker';
import TsWorker from 'monaco-editor/language/typescript/ts.worker.js?worker';
import { configureMonaco, EDITOR_OPTIONS } from '../../../web/src/apps/vorne/views/monacoConfig.ts';

self.MonacoEnvironment = {
  getWorker: (_id, label) => (label === 'typescript' || label === 'javascript' ? new TsWorker() : new EditorWorker()),
};
configureMonaco(monaco);

const q = new URLSearchParams(location.search);
const root = document.getElementById('root');
Object.assign(root.style, { width: `${q.get('w')}px`, height: `${q.get('h')}px` });
const text = await (await fetch('/file.ts')).text();
monaco.editor.create(root, {
  ...EDITOR_OPTIONS,
  model: monaco.editor.createModel(text, 'typescript', monaco.Uri.file('/bench/file.ts')),
});
