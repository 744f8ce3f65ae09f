import { defineConfig } from 'vitest/config';

declare const process: { env: Record<string, string | undefined> };

// The box serves dist/ as plain static files; keep the output flat and small.
export default defineConfig({
  base: './',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2020',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: true,
  },
  server: {
    // `npm run dev` against a running box or the stub server: OSTREL_API=http://127.0.0.1:8080
    proxy: { '/api': process.env.OSTREL_API ?? 'http://127.0.0.1:8080' },
  },
  test: {
    include: ['tests/**/*.test.ts'],
    environment: 'node',
  },
});
