import { defineConfig } from "vitest/config";

// Browser tests: the built page in Debian's chromium, driven by playwright-core, talking to the
// real backend through tsn-bridge-stdio.
export default defineConfig({
  test: {
    include: ["browser/**/*.test.ts"],
    environment: "node",
    // Limits against a hang, never budgets: on a machine whose every core is busy with other
    // work a page can take many seconds to answer, and that is not a failure. Timings are
    // measured in bench/.
    testTimeout: 240_000,
    hookTimeout: 240_000,
    expect: { poll: { timeout: 60_000 } },
  },
});
