// A file of the user's data folder as the page loads it: the window's asset scheme, or the test
// host's /asset/ route when the page runs in a browser. The shell checks the path's scope.
import { transportKind } from '../../lib/transport';

export const assetUrl = (path: string) =>
  transportKind() === 'native' ? `asset://localhost/${encodeURIComponent(path)}` : `/asset/${encodeURIComponent(path)}`;
