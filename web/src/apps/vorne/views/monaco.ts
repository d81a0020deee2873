// The code editor component, set up once per page: its workers come from this build (no network),
// the look and TypeScript options of monacoConfig.ts, and the language servers' features.
import * as monaco from 'monaco-editor';
import EditorWorker from 'monaco-editor/editor/editor.worker.js?worker';
import TsWorker from 'monaco-editor/language/typescript/ts.worker.js?worker';
import JsonWorker from 'monaco-editor/language/json/json.worker.js?worker';
import CssWorker from 'monaco-editor/language/css/css.worker.js?worker';
import HtmlWorker from 'monaco-editor/language/html/html.worker.js?worker';
import { StandaloneServices } from 'monaco-editor/editor/standalone/browser/standaloneServices.js';
import { IClipboardService } from 'monaco-editor/platform/clipboard/common/clipboardService.js';

import { registerLsp } from '../lsp';
import { registerLspFeatures } from '../lsp/features';
import { configureMonaco } from './monacoConfig';
import { registerConflicts } from './conflicts';

export { monaco };
export { EDITOR_OPTIONS } from './monacoConfig';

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
  configureMonaco(monaco);
  dropClipboardWriteAhead();
  // One hover and one completion list per place: the servers' providers fall back to the worker themselves.
  for (const d of [monaco.typescript.typescriptDefaults, monaco.typescript.javascriptDefaults]) {
    d.setModeConfiguration({ ...d.modeConfiguration, hovers: false, completionItems: false });
  }
  registerLsp(monaco);
  registerLspFeatures(monaco);
  registerConflicts(monaco);
  return monaco;
}

/**
 * In a WebKit view the library's clipboard service opens a clipboard write on every key and click
 * in the page, to be filled by a later copy command (Safari lets a page write the clipboard only
 * within a user's gesture). Each one is a round trip to the window's process, which the key waits
 * for while that process is busy. Copy and cut in the editor go through the page's own copy event,
 * and the service's own writes fall back to the text area's copy command, so it is not needed.
 */
function dropClipboardWriteAhead(): void {
  const service = StandaloneServices.get<{ dispose(): void; webKitPendingClipboardWritePromise?: unknown }>(IClipboardService);
  service.dispose();
  service.webKitPendingClipboardWritePromise = undefined;
}
