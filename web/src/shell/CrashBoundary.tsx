// Catches a rendering error of its children and shows it in their place with a way to try again.
import { Component, type ReactNode } from 'react';
import { retryFailedChunks } from '../lib/chunks';

export const DEFAULT_LABEL = 'Vorne Davaduru';

interface Props {
  label?: string;
  compact?: boolean;
  children: ReactNode;
}

export class CrashBoundary extends Component<Props, { error: unknown }> {
  state = { error: null as unknown };

  static getDerivedStateFromError(error: unknown) {
    return { error: error ?? new Error('unknown error') };
  }

  componentDidCatch(error: unknown) {
    if (this.props.label) console.error(`[vorne] crash in ${this.props.label}`, error);
    else console.error('[vorne] crash', error);
  }

  render() {
    const { error } = this.state;
    if (error === null) return this.props.children;
    const label = this.props.label ?? DEFAULT_LABEL;
    const detail =
      error instanceof Error ? error.stack || error.message : typeof error === 'string' ? error : String(error);
    const pad = this.props.compact ? 'p-4 gap-2' : 'p-10 gap-4 h-full';
    return (
      <div role="alert" className={`flex flex-col overflow-auto text-fg ${pad}`}>
        <h2 className="text-base font-semibold text-danger">{label} hit an error.</h2>
        <pre className="max-h-80 overflow-auto whitespace-pre-wrap rounded bg-black/40 p-3 font-mono text-xs text-fg-dim">
          {detail}
        </pre>
        <button
          type="button"
          className="self-start rounded border border-line px-3 py-1 text-sm hover:bg-white/10"
          onClick={() => {
            retryFailedChunks();
            this.setState({ error: null });
          }}
        >
          {`Reload ${label}`}
        </button>
      </div>
    );
  }
}
