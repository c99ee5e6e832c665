import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { svelteTesting } from '@testing-library/svelte/vite';
import { checkDist } from './build/check-dist.ts';

// The launcher embeds ui/dist file by file and hashes the one script for its
// content policy, so the output is one document, one script, one style sheet,
// the logo and the eight font files, nothing inline and nothing split off.
export default defineConfig({
  base: '/',
  plugins: [svelte(), svelteTesting(), checkDist()],
  server: { host: '127.0.0.1', port: 5174, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    sourcemap: false,
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash:8].js',
        chunkFileNames: 'assets/[name]-[hash:8].js',
        assetFileNames: 'assets/[name]-[hash:8][extname]',
        codeSplitting: false,
      },
    },
  },
  test: {
    // The suite runs beside the C++ tests; a loaded machine must not turn a
    // slow test into a failed one.
    testTimeout: 30000,
    environment: 'node',
    include: ['src/**/*.test.ts', 'build/**/*.test.ts'],
  },
});
