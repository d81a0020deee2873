import { beforeEach, describe, expect, it } from 'vitest';
import { toast, useToasts } from './toasts';

beforeEach(() => useToasts.setState({ visible: [], queued: [], history: [] }));

describe('toasts', () => {
  it('the same message again replaces the shown one with a count; others still stack', () => {
    const first = toast.error('Canvas export failed', { body: 'Layer “logo”: too big' });
    toast.error('Canvas export failed', { body: 'Layer “logo”: too big' });
    toast.error('Canvas export failed', { body: 'Layer “logo”: too big' });
    toast.error('Canvas export failed', { body: 'Another reason' });
    toast.warning('Canvas export failed', { body: 'Another reason' });
    toast.error('Canvas export failed', { body: 'Another reason', action: { label: 'Retry', run: () => {} } });
    const shown = useToasts.getState().visible;
    expect(shown.map((t) => [t.kind, t.body, t.count])).toEqual([
      ['error', 'Layer “logo”: too big', 3],
      ['error', 'Another reason', undefined],
      ['warning', 'Another reason', undefined],
      ['error', 'Another reason', undefined],
    ]);
    expect(shown[0].id).toBe(first);
    expect(useToasts.getState().history).toHaveLength(6);
  });
});
