// The few parts of the code editor library's own modules that this app reaches past its API.
declare module 'monaco-editor/editor/standalone/browser/standaloneServices.js' {
  export const StandaloneServices: { get<T>(id: unknown): T };
}
declare module 'monaco-editor/platform/clipboard/common/clipboardService.js' {
  export const IClipboardService: unknown;
}
