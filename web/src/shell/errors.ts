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

const PROGRAM_NAMES: Record<string, string> = { claude: 'Claude', codex: 'Codex', gemini: 'Gemini' };

/**
 * A native command's failure text as a user reads it: a sentence built from it first, the
 * command's own text under "Details:". Texts without a sentence of their own stay as they are.
 */
export function readableFailure(text: string): string {
  if (text.includes('\nDetails: ')) return text;
  const withDetail = (sentence: string) => `${sentence}\nDetails: ${text}`;
  const answered = /^claude returned error: ([\s\S]*)$/.exec(text);
  if (answered) {
    const reason = answered[1].trim();
    return withDetail(reason && reason !== 'unknown' ? `Claude answered with an error: ${reason}` : 'Claude answered with an error and gave no reason.');
  }
  if (text.startsWith('bad claude envelope: ') || text === 'no .result in claude envelope') {
    return withDetail('The answer from Claude could not be read.');
  }
  const spawn = /^spawn (\w+): ([\s\S]*)$/.exec(text) ?? /^failed to spawn `([\w-]+)`[^(]*\(([\s\S]*)\)$/.exec(text);
  if (spawn) {
    const name = PROGRAM_NAMES[spawn[1]] ?? spawn[1];
    const reason = spawn[2].trim().replace(/\.$/, '');
    // "No such file" is a missing tool, or else a missing working folder: the sentence asks.
    const hint = /no such file or directory/i.test(reason) ? ` Is the ${name} CLI installed? ${FIX_IN_PROVIDERS}` : '';
    return withDetail(`${name} could not be started: ${reason}.${hint}`);
  }
  return text;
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
  return withCause(readableFailure(message), cause);
}
