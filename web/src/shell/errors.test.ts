import { describe, expect, it } from 'vitest';
import { asClaudeStatus, claudeCause, claudeFailure, readableFailure, splitFailure } from './errors';

describe('failure wording', () => {
  it.each([
    [null, null],
    [{ installed: false, loggedIn: false }, 'Claude CLI not found. Install Claude Code, then connect your subscription. Open Control Panel → Providers to set it up.'],
    [{ installed: true, loggedIn: false }, 'Claude subscription login is required. Connect in Providers; API-key authentication will not be used for this subscription connector.'],
    [{ installed: true, loggedIn: true }, null],
  ])('the cause for status %j', (status, text) => expect(claudeCause(status)).toBe(text));

  it.each([
    ['The answer from Claude could not be read.\nDetails: [json.exception.parse_error.101] x\ny', 'The answer from Claude could not be read.', '[json.exception.parse_error.101] x\ny'],
    ['Claude answered with an error: overloaded', 'Claude answered with an error: overloaded', null],
    ['two\nlines', 'two\nlines', null],
  ])('%j reads as a headline and its detail', (text, headline, detail) => expect(splitFailure(text)).toEqual({ headline, detail }));

  // The native commands' own texts stay whole under the sentence the interface leads with.
  it.each([
    ['claude returned error: overloaded', 'Claude answered with an error: overloaded'],
    ['claude returned error: unknown', 'Claude answered with an error and gave no reason.'],
    ['claude returned error: ', 'Claude answered with an error and gave no reason.'],
    ['bad claude envelope: [json.exception.parse_error.101] x', 'The answer from Claude could not be read.'],
    ['no .result in claude envelope', 'The answer from Claude could not be read.'],
    ['spawn claude: No such file or directory', 'Claude could not be started: No such file or directory. Is the Claude CLI installed? Open Control Panel → Providers to set it up.'],
    ['spawn codex: Permission denied', 'Codex could not be started: Permission denied.'],
    ['failed to spawn `gemini` — is the CLI installed and on PATH? (No such file or directory)',
      'Gemini could not be started: No such file or directory. Is the Gemini CLI installed? Open Control Panel → Providers to set it up.'],
  ])('%j leads with %j', (text, headline) => expect(splitFailure(readableFailure(text))).toEqual({ headline, detail: text }));

  it.each(['claude exited exit status: 1: boom', 'The answer from Claude could not be read.\nDetails: x', 'claude returned error'])(
    '%j stays as it is', (text) => expect(readableFailure(text)).toBe(text),
  );

  // What the tool printed (or the system said) when it failed, against what the probe found:
  // every surface that ran Claude itself leads with the cause the chats name.
  const MISSING = 'Claude CLI not found. Install Claude Code, then connect your subscription. Open Control Panel → Providers to set it up.';
  const LOGIN = 'Claude subscription login is required. Connect in Providers; API-key authentication will not be used for this subscription connector.';
  it.each([
    ['spawn: No such file or directory', { installed: false, loggedIn: false }, `${MISSING}\nDetails: spawn: No such file or directory`],
    [MISSING, { installed: false, loggedIn: false }, MISSING],
    ['Invalid API key · Please run /login', { installed: true, loggedIn: false }, `${LOGIN}\nDetails: Invalid API key · Please run /login`],
    ['', { installed: true, loggedIn: false }, LOGIN],
    ['The answer from Claude could not be read.\nDetails: bad json', { installed: true, loggedIn: false }, `${LOGIN}\nDetails: The answer from Claude could not be read.\nbad json`],
    ['claude returned no output', { installed: true, loggedIn: true }, 'claude returned no output'],
    ['spawn claude: No such file or directory', { installed: false, loggedIn: false },
      `${MISSING}\nDetails: Claude could not be started: No such file or directory. Is the Claude CLI installed? Open Control Panel → Providers to set it up.\nspawn claude: No such file or directory`],
    ['claude returned error: quota', { installed: true, loggedIn: true }, 'Claude answered with an error: quota\nDetails: claude returned error: quota'],
    ['claude returned no output', null, 'claude returned no output'],
    ['claude returned no output', { installed: 'yes' }, 'claude returned no output'],
  ])('%j with status %j reads %j', async (message, status, text) => {
    expect(await claudeFailure(message, async () => asClaudeStatus(status))).toBe(text);
  });

  it('keeps the message when the probe itself fails', async () => {
    expect(await claudeFailure('boom', () => Promise.reject(new Error('probe down')))).toBe('boom');
    expect(await claudeFailure('boom', () => { throw new Error('no command'); })).toBe('boom');
  });
});
