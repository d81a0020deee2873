// Which UI run each chat's current agent turn carries. A UI action from an agent is accepted only
// while its run id is live, so a finished or superseded turn cannot drive the interface.
import { ulid } from './ulid';

const byChat = new Map<string, string>();
const live = new Set<string>();

export const uiRunRegistry = { byChat, live };

export function registerUiRun(chatId: string): () => void {
  endUiRun(chatId);
  const runId = ulid();
  byChat.set(chatId, runId);
  live.add(runId);
  return () => {
    live.delete(runId);
    if (byChat.get(chatId) === runId) byChat.delete(chatId);
  };
}

export function uiRunIdFor(chatId: string): string | null {
  return byChat.get(chatId) ?? null;
}

export function endUiRun(chatId: string): void {
  const runId = byChat.get(chatId);
  if (runId === undefined) return;
  live.delete(runId);
  byChat.delete(chatId);
}

export function isUiRunLive(runId: string): boolean {
  return live.has(runId);
}
