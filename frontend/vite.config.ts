/// <reference types="vitest/config" />
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vite';

// The placeholder state shows the program's own version before the first snapshot arrives;
// the one place it is set is the project's line in the top CMakeLists.txt, so read it from there.
function programVersion(): string {
  const top = readFileSync(fileURLToPath(new URL('../CMakeLists.txt', import.meta.url)), 'utf8');
  const m = /^project\(TolveraReforgedCompanion VERSION ([0-9]+\.[0-9]+\.[0-9]+) /m.exec(top);
  if (!m) throw new Error('the project version was not found in CMakeLists.txt');
  return m[1];
}

// The page is served from files built into the program; a crossorigin attribute would make
// the web view fetch its own files in CORS mode for nothing.
function noCrossorigin(): Plugin {
  return {
    name: 'no-crossorigin',
    transformIndexHtml: (html) => html.replace(/ crossorigin(="[^"]*")?/g, ''),
  };
}

export default defineConfig({
  base: './',
  define: { __PROGRAM_VERSION__: JSON.stringify(programVersion()) },
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  plugins: [noCrossorigin()],
  build: {
    target: 'es2020',
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    assetsInlineLimit: 0,
  },
  test: {
    projects: [
      {
        extends: true,
        test: { name: 'unit', environment: 'happy-dom', include: ['test/unit/**/*.test.{ts,tsx}'] },
      },
      {
        extends: true,
        test: {
          name: 'browser',
          environment: 'node',
          include: ['test/browser/**/*.test.ts'],
          testTimeout: 60_000,
          hookTimeout: 60_000,
        },
      },
    ],
  },
});
