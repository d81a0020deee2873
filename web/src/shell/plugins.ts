// Built-in plug-ins and their enablement, as stored under "plugins.state".

export interface BuiltinPlugin {
  id: string;
  activate(): () => void;
}

const builtins = new Map<string, BuiltinPlugin>();
const active = new Map<string, () => void>();

export function registerBuiltin(p: BuiltinPlugin): void {
  builtins.set(p.id, p);
}

export function builtinIds(): string[] {
  return [...builtins.keys()];
}

/** The disabled built-ins of a stored value; anything malformed counts as nothing disabled. */
export function disabledFromState(value: unknown): string[] {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return [];
  const v = value as { version?: unknown; disabled?: unknown };
  if (v.version !== 1 || !Array.isArray(v.disabled)) return [];
  const ids = v.disabled.filter((d): d is string => typeof d === 'string' && builtins.has(d));
  return [...new Set(ids)].sort();
}

export function applyPluginsState(value: unknown): void {
  const disabled = new Set(disabledFromState(value));
  for (const [id, p] of builtins) {
    const on = active.get(id);
    if (disabled.has(id)) {
      if (on) {
        on();
        active.delete(id);
      }
    } else if (!on) {
      active.set(id, p.activate());
    }
  }
}

export function isPluginEnabled(id: string): boolean {
  return active.has(id);
}
