// What the code editor offers other apps for opening a generated project: the project itself, a
// fresh layout, a file tab, a terminal tab that runs a command, and the web preview. The editor's
// plug-in provides it while enabled; apps reach the editor only through here.
export interface CloneWorkspace {
  openProject(path: string): Promise<void>;
  resetLayout(): void;
  openFile(path: string, label: string): void;
  openTerminal(id: string, command: string, label: string): void;
  showWebPreview(url: string): void;
  reloadPreview(): void;
}

let provided: CloneWorkspace | null = null;

export function provideCloneWorkspace(ops: CloneWorkspace): () => void {
  provided = ops;
  return () => {
    if (provided === ops) provided = null;
  };
}

export const cloneWorkspace = (): CloneWorkspace | null => provided;
