import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";

// Each window's page names every script its first screen runs as a module script of its own,
// so WebKit fetches them side by side as soon as it reads the page. A modulepreload link
// does not do that here: the window's cache model keeps no memory cache, so what a link
// fetched is dropped and the module loader fetches it again, one import after another.
function firstScreenScripts(): Plugin {
  return {
    name: "first-screen-scripts",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html) {
        return html.replace(
          /<link rel="modulepreload" crossorigin href="([^"]+)">/g,
          (_link, href: string) => `<script type="module" crossorigin src="${href}"></script>`,
        );
      },
    },
  };
}

export default defineConfig({
  plugins: [react(), firstScreenScripts()],
  base: "./",
  clearScreen: false,
  server: { port: 1422, strictPort: true, host: "127.0.0.1" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    sourcemap: false,
    // The shell's CSP allows no inline script; keep the module preload helper in a file.
    // A screen loaded later gets its style sheets from the helper but no script links,
    // for the same reason as above: the module loader fetches those anyway.
    modulePreload: {
      polyfill: false,
      resolveDependencies: (_file, deps, { hostType }) => (hostType === "html" ? deps : []),
    },
    rollupOptions: { input: { index: "index.html", canvas: "canvas.html" } },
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
