import { describe, expect, it } from 'vitest';
import { claudeCause, splitFailure } from './errors';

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
});
