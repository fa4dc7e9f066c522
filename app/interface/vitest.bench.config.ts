import { defineConfig } from "vitest/config";

// The interface's benchmarks: the built page in Debian's chromium against a mock backend,
// printing their figures. Not tests: nothing here passes or fails on a time.
export default defineConfig({
  test: {
    include: ["bench/**/*.bench.ts"],
    environment: "node",
    testTimeout: 1_800_000,
    hookTimeout: 600_000,
  },
});
