// The rules of the Providers page: presets, the loopback rule, the add form's checks in order,
// and which credential a removal may delete.
import type { Provider } from '../../lib/db/controlPanel';

export interface Preset {
  label: string;
  kind: string;
  baseUrl: string;
  models: string[];
}

export const PRESETS: Preset[] = [
  {
    label: 'OpenAI', kind: 'openai', baseUrl: '',
    models: [
      'gpt-5.6-sol', 'gpt-5.6-terra', 'gpt-5.6-luna', 'gpt-5.6', 'gpt-5.5', 'gpt-5.4', 'gpt-5.4-mini', 'gpt-5.4-nano', 'gpt-5.3-codex',
      'gpt-5.2', 'gpt-5.1', 'gpt-5', 'gpt-5-mini', 'gpt-5-nano', 'gpt-4.1', 'gpt-4.1-mini', 'gpt-4o', 'gpt-4o-mini',
    ],
  },
  { label: 'NVIDIA', kind: 'openai_compat', baseUrl: 'https://integrate.api.nvidia.com/v1', models: ['nvidia/nvidia-nemotron-3-ultra-550b-a55b'] },
  { label: 'NousResearch', kind: 'nous_oauth', baseUrl: 'https://inference-api.nousresearch.com/v1', models: ['nvidia/nemotron-3-ultra-550b-a55b'] },
  { label: 'Groq', kind: 'openai_compat', baseUrl: 'https://api.groq.com/openai/v1', models: ['llama-3.3-70b-versatile'] },
  { label: 'Together', kind: 'openai_compat', baseUrl: 'https://api.together.xyz/v1', models: ['meta-llama/Llama-3.3-70B-Instruct-Turbo'] },
  { label: 'OpenRouter', kind: 'openai_compat', baseUrl: 'https://openrouter.ai/api/v1', models: ['anthropic/claude-sonnet-4'] },
  { label: 'Ollama (local)', kind: 'openai_compat', baseUrl: 'http://127.0.0.1:11434/v1', models: ['llama3.2'] },
];

export const FORM_KINDS = ['openai', 'google', 'openai_compat', 'custom'];
export const PORTAL_KIND_LABEL = 'Nous Portal (OAuth · subscription)';

/** http or https, no user name or password, host localhost, 127.0.0.1 or [::1]. */
export function isLoopbackUrl(url: string): boolean {
  let u: URL;
  try {
    u = new URL(url.trim());
  } catch {
    return false;
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') return false;
  if (u.username || u.password) return false;
  return ['localhost', '127.0.0.1', '[::1]'].includes(u.hostname);
}

/** A provider that needs no key: an OpenAI-compatible or custom server on this machine. */
export const isLocal = (kind: string, baseUrl: string) => (kind === 'openai_compat' || kind === 'custom') && isLoopbackUrl(baseUrl);

export const needsBaseUrl = (kind: string) => ['openai_compat', 'custom', 'google', 'nous_oauth'].includes(kind);

/** Distinct model ids of a comma-separated list. */
export const splitModels = (text: string) => [...new Set(text.split(',').map((m) => m.trim()).filter(Boolean))];

export interface AddForm {
  name: string;
  kind: string;
  baseUrl: string;
  models: string;
  key: string;
}

const EXAMPLES: Record<string, string> = {
  openai_compat: 'https://api.example.com/v1',
  custom: 'https://api.example.com/v1',
  google: 'https://generativelanguage.googleapis.com',
  nous_oauth: 'https://inference-api.nousresearch.com/v1',
};

/** The first failing check of the add form, or null. */
export function addFormProblem(f: AddForm, portalKeyRef: string | null): string | null {
  if (!f.name.trim()) return 'Name is required.';
  if (needsBaseUrl(f.kind) && !f.baseUrl.trim()) return `Base URL is required for this provider kind (e.g. ${EXAMPLES[f.kind]})`;
  if (splitModels(f.models).length === 0) return 'Add at least one model id.';
  if (f.kind === 'nous_oauth') return portalKeyRef ? null : 'Connect with Nous Portal first.';
  if (!f.key.trim() && !isLocal(f.kind, f.baseUrl)) return 'API key is required for this provider.';
  return null;
}

/** The provider a valid form saves: enabled, not built-in, trimmed, models labelled by their ids. */
export function providerOfForm(f: AddForm, id: string, keyRef: string): Provider {
  return {
    id, name: f.name.trim(), kind: f.kind, baseUrl: f.baseUrl.trim(), keyRef, enabled: true, builtin: false,
    models: splitModels(f.models).map((m) => ({ id: m, label: m })),
  };
}

/** Whether removing `gone` leaves its credential in use by another provider. */
export const keyStillUsed = (providers: Provider[], gone: Provider) =>
  gone.keyRef.trim() !== '' && providers.some((p) => p.id !== gone.id && p.keyRef === gone.keyRef);

export type Widget = 'subscription' | 'cursor' | 'portal' | 'key' | null;

export function widgetOf(p: Provider): Widget {
  if (p.kind === 'anthropic' || p.kind === 'codex_cli' || p.kind === 'gemini_cli') return 'subscription';
  if (p.kind === 'cursor_sdk') return 'cursor';
  if (p.kind === 'nous_oauth') return 'portal';
  return p.builtin ? null : 'key';
}

export const engineOf = (kind: string) => (kind === 'anthropic' ? 'claude' : kind);
export const accountLabel = (engine: string) => (engine === 'claude' ? 'Claude' : engine === 'codex_cli' ? 'ChatGPT' : 'Google');
