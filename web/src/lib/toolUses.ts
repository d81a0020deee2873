// Tracks the tool calls an agent announced until their results arrive, so that a busy hold on the
// editor plug-in is always released and board changes made by tools show up.

export const EDITOR_TOOLS = [
  'vorne_list_projects', 'vorne_switch_project', 'vorne_open_file', 'vorne_apply_edit',
  'vorne_write_file', 'vorne_read_file', 'vorne_search_files', 'vorne_run_in_davaduru',
];
export const BOARD_TOOLS = [
  'vorne_tavrin_create_task', 'vorne_tavrin_add_agent', 'vorne_tavrin_update_task',
  'vorne_tavrin_move_task', 'vorne_tavrin_decompose',
];
export const NOTE_TOOLS = ['vorne_create_note', 'vorne_create_project', 'vorne_update_note_body', 'vorne_delete_note'];
export const MOOD_BOARD_TOOLS = ['vorne_create_mood_board', 'vorne_add_to_mood_board'];
export const TAG_TOOLS = ['vorne_attach_tag'];

/** True when `name` is one of `list`, bare or behind an MCP server prefix ("server__name"). */
export function toolMatches(name: string, list: readonly string[]): boolean {
  return list.some((t) => name === t || name.endsWith(`__${t}`));
}

interface Tracked {
  toolName: string;
  chatId: string;
  release?: () => void;
}

export class ToolUseTracker {
  private uses = new Map<string, Tracked>();

  has(id: string): boolean {
    return this.uses.has(id);
  }

  get(id: string): Tracked | undefined {
    return this.uses.get(id);
  }

  track(id: string, toolName: string, chatId: string, release?: () => void): void {
    this.uses.set(id, { toolName, chatId, release });
  }

  finish(id: string): void {
    const t = this.uses.get(id);
    if (!t) return;
    this.uses.delete(id);
    t.release?.();
  }

  finishChat(chatId: string): void {
    for (const [id, t] of [...this.uses]) if (t.chatId === chatId) this.finish(id);
  }
}
