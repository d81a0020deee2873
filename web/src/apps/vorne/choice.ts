// Questions with more than two answers (Save / Don't Save / Cancel, Overwrite / Reload / Cancel),
// asked in the editor window one at a time. Without the window on screen the answer is "cancel",
// so nothing is written or thrown away unasked.
import { create } from 'zustand';

export interface Choice<T extends string> {
  value: T;
  label: string;
  primary?: boolean;
  danger?: boolean;
}

export interface ChoiceRequest<T extends string = string> {
  title: string;
  body: string;
  choices: Choice<T>[];
}

interface Pending extends ChoiceRequest {
  answer(value: string | null): void;
}

export const useChoices = create<{ hosts: number; queue: Pending[] }>(() => ({ hosts: 0, queue: [] }));

/** The chosen value, or null when the question was cancelled (Escape, Cancel, no window). */
export function askChoice<T extends string>(req: ChoiceRequest<T>): Promise<T | null> {
  if (useChoices.getState().hosts === 0) return Promise.resolve(null);
  return new Promise((resolve) => {
    const pending: Pending = {
      ...req,
      answer: (value) => {
        useChoices.setState({ queue: useChoices.getState().queue.filter((p) => p !== pending) });
        resolve(value as T | null);
      },
    };
    useChoices.setState({ queue: [...useChoices.getState().queue, pending] });
  });
}
