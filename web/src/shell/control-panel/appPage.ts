// Small rules of the app assistant pages.
import type { AssistantConfig, ToolGrant } from '../../lib/state/assistants';
import { toggleGrant } from '../forge/forge';

/** Ticking or unticking a tool; any tick turns the restriction on. */
export function toggleTool(cfg: AssistantConfig, g: ToolGrant): Pick<AssistantConfig, 'tools' | 'toolsCustomized'> {
  return { toolsCustomized: true, tools: toggleGrant(cfg.tools ?? [], g) };
}

/** The chips text saved as its trimmed, non-blank lines. */
export const chipLines = (text: string) => text.split('\n').map((l) => l.trim()).filter(Boolean);

/** A blank text clears the override, so the shipped value shows again. */
export const overrideOf = (text: string): string | undefined => (text.trim() ? text : undefined);
