/// <reference types="vitest/config" />
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vite';

// The placeholder state shows the program's own version before the first snapshot arrives;
// the one place it is set is the CMake settings file, so read it from there.
function programVersion(): string {
  const settings = readFileSync(fileURLToPath(new URL('../cmake/Settings.cmake', import.meta.url)), 'utf8');
  const m = /set\(TOLVERA_VERSION "([^"]+)"/.exec(settings);
  if (!m) throw new Error('TOLVERA_VERSION not found in cmake/Settings.cmake');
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
