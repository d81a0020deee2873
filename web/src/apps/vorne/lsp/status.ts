// What the status bar shows of the language features: the editor's markers with their error and
// warning counts, the kinds of the running language servers, and those of the project that did not
// start, did not answer or stopped, each with its reason.
import { create } from 'zustand';

export interface Marker {
  path: string;
  severity: number;
  message: string;
  startLineNumber: number;
  startColumn: number;
  source?: string;
  code?: string;
}

export const useMarkers = create<{ markers: Marker[]; errorCount: number; warningCount: number; set(m: Marker[]): void }>((set) => ({
  markers: [],
  errorCount: 0,
  warningCount: 0,
  set: (markers) =>
    set({
      markers,
      errorCount: markers.filter((m) => m.severity === 8).length,
      warningCount: markers.filter((m) => m.severity === 4).length,
    }),
}));

export const useLspStatus = create<{ servers: string[]; failures: string[] }>(() => ({ servers: [], failures: [] }));
