import { defineConfig } from 'vitest/config';
import { disableDefaultColors } from 'tinyrainbow';

// The test scripts read the summary line from a pipe; colour codes would split it.
if (!process.stdout.isTTY) disableDefaultColors();

export default defineConfig({
  test: {
    include: ['src/**/*.test.ts'],
    // A test waits for state, not for time; these only end one that hangs. A busy or two-core
    // machine can take several seconds for a test that takes milliseconds on an idle one.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
