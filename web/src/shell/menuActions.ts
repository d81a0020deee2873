// Menu entries that act inside an app without being commands (Canvix's "New Page", Folderra's
// view switch, ...). The app registers what it can do while its window is alive; an entry whose
// action nobody registered shows disabled.
export interface MenuAction {
  run(): void;
  enabled?: () => boolean;
  checked?: () => boolean;
}

const actions = new Map<string, MenuAction>();

export const menuActions = {
  register(id: string, action: MenuAction): () => void {
    actions.set(id, action);
    return () => {
      if (actions.get(id) === action) actions.delete(id);
    };
  },
  get: (id: string) => actions.get(id),
};
