// A failure as a user reads it: its sentence, with any technical detail folded away beneath.
import { splitFailure } from './errors';

export function FailureText({ text }: { text: string }) {
  const { headline, detail } = splitFailure(text);
  return (
    <>
      <span className="whitespace-pre-wrap" data-failure-headline>{headline}</span>
      {detail !== null && (
        <details className="mt-1 opacity-80" data-failure-detail>
          <summary className="cursor-pointer select-none">Details</summary>
          <div className="whitespace-pre-wrap break-words font-mono text-[10px]">{detail}</div>
        </details>
      )}
    </>
  );
}
