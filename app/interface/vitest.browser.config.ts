import { defineConfig } from "vitest/config";

// Browser tests: the built page in Debian's chromium, driven by playwright-core, talking to the
// real backend through tsn-bridge-stdio.
export default defineConfig({
  test: {
    include: ["browser/**/*.test.ts"],
    environment: "node",
    // Limits against a hang, never budgets: on a machine whose every core is busy with other
    // work a page can take many seconds to answer, and that is not a failure; a file's start
    // (the page built, a browser, a card image and the backend) has taken over four minutes
    // there. Timings are measured in bench/.
    testTimeout: 600_000,
    hookTimeout: 600_000,
    expect: { poll: { timeout: 60_000 } },
  },
});
