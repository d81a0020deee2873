// The page's address for a stored file (assets, wallpapers, characters): the window's asset
// scheme, or the test host's "/asset/" route when the page runs in a plain browser. Both check
// the path against the same asset scope, so a path outside it never loads.
import { transportKind } from './transport';

export function assetUrl(path: string): string {
  const encoded = encodeURIComponent(path);
  return transportKind() === 'http' ? `/asset/${encoded}` : `asset://localhost/${encoded}`;
}
