import { defineConfig } from "vitest/config";

// The built files are embedded into the program and served from its own scheme, so the page
// refers to them by absolute paths and nothing is inlined (the policy allows no inline script).
export default defineConfig({
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
  test: {
    include: ["tests/**/*.test.ts"],
    environment: "node",
    // A limit against a hang, not a budget: the suite must pass beside other work.
    testTimeout: 120_000,
  },
});
