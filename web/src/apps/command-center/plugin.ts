// The Command Center as a plug-in: while it is enabled the pi runs' events and exits reach the
// store, and it stays on while a run or a mission is under way.
import { internalEvents } from '../../lib/internalEvents';
import type { PluginContext } from '../../lib/plugins';
import { readRunEvent, readRunExit } from './missions';
import { applyRunEvent, commandCenterRefusal, finishRun, load } from './store';

export const PLUGIN_ID = '@vorne/command-center';

export function onRunEvent(payload: unknown): void {
  const e = readRunEvent(payload);
  if (e) applyRunEvent(e.runId, e.event);
}

export function onRunExit(payload: unknown): Promise<void> | void {
  const e = readRunExit(payload);
  if (e) return finishRun(e.runId, e.error, e.code);
}

export function activateCommandCenter({ pluginId, subscriptions }: PluginContext): void {
  subscriptions.add(internalEvents.register(pluginId, 'command-center.event.stream', 'cc:event', onRunEvent));
  subscriptions.add(internalEvents.register(pluginId, 'command-center.event.exit', 'cc:exit', onRunExit));
}

export { commandCenterRefusal, load as loadCommandCenter };
