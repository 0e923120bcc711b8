import { defineConfig } from "vitest/config";

// Browser tests: the production build served over HTTP and driven in Chromium.
// Files run one after another so only one browser is up at a time.
export default defineConfig({
  test: {
    include: ["tests/browser/**/*.test.ts"],
    environment: "node",
    globalSetup: ["tests/browser/global-setup.ts"],
    fileParallelism: false,
    testTimeout: 30_000,
    hookTimeout: 120_000,
  },
});
