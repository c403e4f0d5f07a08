import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";

// The main window's screen is a chunk of its own (the canvas window never runs it); the
// page asks for it while the entry is still being parsed, not after.
function preloadMainWindow(): Plugin {
  return {
    name: "preload-main-window",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const chunks = Object.values(ctx.bundle ?? {}).filter((c) => c.type === "chunk");
        const main = chunks.find((c) => c.type === "chunk" && c.name === "mainWindow");
        if (!main || main.type !== "chunk") return [];
        const files = [
          main.fileName,
          ...main.imports.filter((f) => !chunks.some((c) => c.type === "chunk" && c.isEntry && c.fileName === f)),
        ];
        return files.map((f) => ({
          tag: "link",
          attrs: { rel: "modulepreload", crossorigin: true, href: `./${f}` },
          injectTo: "head" as const,
        }));
      },
    },
  };
}

export default defineConfig({
  plugins: [react(), preloadMainWindow()],
  base: "./",
  clearScreen: false,
  server: { port: 1422, strictPort: true, host: "127.0.0.1" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    sourcemap: false,
    // The shell's CSP allows no inline script; keep the module preload helper in a file.
    modulePreload: { polyfill: false },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "tests/*.test.ts", "tests/*.test.tsx"],
    setupFiles: ["tests/setup/offline.ts", "tests/setup/waits.ts"],
    // A limit that only catches a test that never ends. The tests wait for what they wait
    // for; a fixed 5 s cap failed journeys that need 0.5 s of CPU once a loaded machine gave
    // them a tenth of a core.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
