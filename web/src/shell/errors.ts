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

/**
 * A failure with its cause put first: when the cause names something else than the message
 * already says, the message becomes the detail under it.
 */
export function withCause(message: string, cause: string | null): string {
  if (!cause || message.startsWith(cause)) return message;
  const { headline, detail } = splitFailure(message);
  const rest = detail === null ? headline : `${headline}\n${detail}`;
  return rest.trim() ? `${cause}\nDetails: ${rest}` : cause;
}

type ClaudeStatus = { installed: boolean; loggedIn: boolean };

/** The `claude_status` answer, or null when it is not one. */
export function asClaudeStatus(v: unknown): ClaudeStatus | null {
  if (typeof v !== 'object' || v === null) return null;
  const { installed, loggedIn } = v as Record<string, unknown>;
  return typeof installed === 'boolean' && typeof loggedIn === 'boolean' ? { installed, loggedIn } : null;
}

/**
 * A failed request to Claude in the words every AI surface uses: a missing CLI or login (as the
 * status probe finds it) leads, whatever the tool itself printed; otherwise the message as it is.
 */
export async function claudeFailure(message: string, status: () => Promise<ClaudeStatus | null | undefined>): Promise<string> {
  let cause: string | null = null;
  try {
    cause = claudeCause(await status());
  } catch {
    // Without an answer from the probe the message is all there is.
  }
  return withCause(message, cause);
}
