import { defineConfig } from "vitest/config";

// Browser tests: the built page in Debian's chromium, driven by playwright-core, talking to the
// real backend through tsn-bridge-stdio.
export default defineConfig({
  test: {
    include: ["browser/**/*.test.ts"],
    environment: "node",
    testTimeout: 30_000,
    hookTimeout: 60_000,
    // Several browsers and the backend share the machine; a busy moment is not a failure.
    expect: { poll: { timeout: 5_000 } },
  },
});
