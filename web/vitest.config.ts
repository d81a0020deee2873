import { defineConfig } from 'vitest/config';
import { disableDefaultColors } from 'tinyrainbow';

// The test scripts read the summary line from a pipe; colour codes would split it.
if (!process.stdout.isTTY) disableDefaultColors();

export default defineConfig({
  test: {
    include: ['src/**/*.test.ts'],
  },
});
