import { defineConfig } from "vite";

// The build output is embedded into the Launcher executable as-is, so it must be
// a fixed small set of files: index.html, one script, one style sheet, the logo.
export default defineConfig({
  base: "/",
  build: {
    outDir: "dist",
    sourcemap: false,
    target: "es2020",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: {
      output: { inlineDynamicImports: true },
    },
  },
});
