// The "AI" button of the commit box: the working diff, cut to 24,000 characters, becomes one text
// analysis under the editor's model choice.
import { editorBusy } from '../../../lib/busy';
import { nativeCommands } from '../../../lib/commands.generated';
import { analyzeText } from '../../../shell/connectorRouter';
import { errorText } from '../../../shell/errors';
import { toast } from '../../../shell/toasts';
import { GIT_BUSY } from '../git/actions';
import { useProjectStore } from '../stores';

export const COMMIT_PROMPT =
  'Write a conventional-commit message for this diff. First line: type(scope): summary under 65 chars. If the change warrants it, add a short body (2-4 bullet lines) after a blank line. Output ONLY the commit message.';
export const DIFF_CHARS = 24_000;

export const commitPrompt = (diff: string) => `${COMMIT_PROMPT}\n\n${diff.slice(0, DIFF_CHARS)}`;

/** The message the model wrote, or null (a failure has been shown). */
export async function generateCommitMessage(analyze: (prompt: string) => Promise<string> = (p) => analyzeText(p, 'vorne')): Promise<string | null> {
  const root = useProjectStore.getState().active?.root_path;
  if (!root) return null;
  try {
    const answer = await editorBusy.run('git-message', GIT_BUSY['git-message'], async () =>
      analyze(commitPrompt(await nativeCommands.gitWorkingDiff(root))),
    );
    return answer.trim() || null;
  } catch (e) {
    toast.error("Couldn't generate a message", { body: errorText(e) });
    return null;
  }
}
