import { describe, expect, it } from 'vitest';
import { refusedByOuter } from '../../../lib/policyInheritance';
import { contentPolicy, guardPolicy } from './preview';

describe('preview policies', () => {
  it('the guard allows all the content frame may load, which keeps the guard policy too', () => {
    const hash = "'sha256-AAAA'";
    expect(refusedByOuter(guardPolicy(hash), contentPolicy(hash), ['frame-src', 'child-src'])).toEqual([]);
    expect(contentPolicy(hash)).toContain('img-src data: blob:');
    expect(guardPolicy(hash)).toContain('frame-src about:');
    expect(contentPolicy(hash)).toContain("frame-src 'none'");
  });
});
