// Every partner turn runs under the thread's one chat id. A connector reports the end of a reply
// first and the exit of its run a moment later; a follow-up turn started in between (the page
// repair) would take that late exit as its own and end with an empty reply. Follow-ups therefore
// wait for the previous run's exit, or a short grace for connectors that report none. The app
// holds the chat's run until the run's send command returns, which is after its exit event: a
// follow-up sent before that return is refused, so it waits for the return as well.
import { listen } from '../../../lib/transport';

const EXIT_GRACE_MS = 2000;
const running = new Set<string>();
const waiters = new Map<string, (() => void)[]>();
const returns = new Map<string, Promise<void>>();

function release(chatId: string): void {
  const list = waiters.get(chatId) ?? [];
  waiters.delete(chatId);
  // After every other listener of this exit has seen it.
  if (list.length) setTimeout(() => list.forEach((w) => w()), 0);
}

/** Called as a run starts on `chatId`. */
export function runStarted(chatId: string): void {
  running.add(chatId);
}

/** Called with the send command of the run on `chatId`; settles either way. */
export function runSent(chatId: string, sent: Promise<unknown>): void {
  const returned = sent.then(
    () => undefined,
    () => undefined,
  );
  returns.set(chatId, returned);
  void returned.then(() => {
    if (returns.get(chatId) === returned) returns.delete(chatId);
  });
}

/** Called with every exit the connectors report. */
export function noteRunExit(payload: unknown): void {
  const chatId = (payload as { chatId?: unknown } | null)?.chatId;
  if (typeof chatId !== 'string' || !running.delete(chatId)) return;
  release(chatId);
}

/** Resolves once the last run on `chatId` has exited (at once when it has) and its send command has returned. */
export function afterRunExit(chatId: string, graceMs = EXIT_GRACE_MS): Promise<void> {
  const returned = returns.get(chatId);
  const exited = new Promise<void>((resolve) => {
    if (!running.has(chatId)) return void setTimeout(resolve, 0);
    let done = false;
    const end = () => {
      if (done) return;
      done = true;
      running.delete(chatId);
      resolve();
    };
    waiters.set(chatId, [...(waiters.get(chatId) ?? []), end]);
    setTimeout(end, graceMs);
  });
  return returned ? Promise.all([exited, returned]).then(() => undefined) : exited;
}

let wired = false;
export function wireRunExits(): void {
  if (wired) return;
  wired = true;
  listen('claude:exit', noteRunExit).catch((e) => {
    wired = false;
    console.error('[vorne] design partner: run exits not followed', e);
  });
}
