export const errorText = (e: unknown): string =>
  e instanceof Error ? e.message : typeof e === 'string' ? e : String(e);

// The words of every AI failure's cause: the same as the Providers page's, with where to fix it.
export const FIX_IN_PROVIDERS = 'Open Control Panel → Providers to set it up.';
export const CLAUDE_CLI_MISSING = 'Claude CLI not found. Install Claude Code, then connect your subscription.';
export const CLAUDE_LOGIN_REQUIRED =
  'Claude subscription login is required. Connect in Providers; API-key authentication will not be used for this subscription connector.';
export const NO_PROVIDER = `No AI provider is set up. ${FIX_IN_PROVIDERS}`;

/** What keeps Claude from answering, by its status (the `claude_status` answer); null when nothing does. */
export function claudeCause(status: { installed: boolean; loggedIn: boolean } | null | undefined): string | null {
  if (!status) return null;
  if (!status.installed) return `${CLAUDE_CLI_MISSING} ${FIX_IN_PROVIDERS}`;
  if (!status.loggedIn) return CLAUDE_LOGIN_REQUIRED;
  return null;
}

/** A failure's headline and, apart from it, the technical detail that follows "Details:". */
export function splitFailure(text: string): { headline: string; detail: string | null } {
  const at = text.indexOf('\nDetails: ');
  return at < 0 ? { headline: text, detail: null } : { headline: text.slice(0, at), detail: text.slice(at + 10) };
}
