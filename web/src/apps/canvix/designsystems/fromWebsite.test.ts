import { describe, expect, it } from 'vitest';
import { styleUsage } from './fromWebsite';

describe('style usage', () => {
  it('counts colours with short hex expanded and fonts without generic families', () => {
    const css = 'a{color:#FFF;background:#ffffff} b{color:#123456} h1{font-family:"Söhne", Inter, sans-serif} p{font-family: Inter !important; color:#123}';
    const u = styleUsage(css);
    expect(u.colors).toEqual(['#ffffff', '#123456', '#112233']);
    expect(u.fonts).toEqual(['Inter', 'Söhne']);
  });
});
