// Guards the build output the launcher embeds: exactly the twelve expected
// files, a document without inline code, and references that all resolve.
// A different file set would leave the launcher serving a page that can't load.

import { readdirSync, readFileSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import type { Plugin } from 'vite';

const hash = '[A-Za-z0-9_-]{8}';

export const expectedFiles: readonly RegExp[] = [
  /^index\.html$/,
  /^logo\.svg$/,
  new RegExp(`^assets/index-${hash}\\.js$`),
  new RegExp(`^assets/index-${hash}\\.css$`),
  new RegExp(`^assets/dm-sans-latin-wght-normal-${hash}\\.woff2$`),
  new RegExp(`^assets/dm-sans-latin-ext-wght-normal-${hash}\\.woff2$`),
  ...['500', '600', '700'].flatMap((weight) =>
    ['woff2', 'woff'].map((ext) => new RegExp(`^assets/rajdhani-latin-${weight}-normal-${hash}\\.${ext}$`)),
  ),
];

export interface DistContents {
  files: string[]; // paths relative to the output folder, "/"-separated
  indexHtml: string;
  css: string;
}

export function distProblems({ files, indexHtml, css }: DistContents): string[] {
  const problems: string[] = [];
  for (const pattern of expectedFiles) {
    const matches = files.filter((f) => pattern.test(f));
    if (matches.length !== 1) problems.push(`expected one file like ${pattern}, found ${matches.length}`);
  }
  for (const file of files) {
    if (!expectedFiles.some((p) => p.test(file))) problems.push(`unexpected file ${file}`);
  }

  const present = new Set(files.map((f) => `/${f}`));
  const scripts = [...indexHtml.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
  if (scripts.length !== 1) problems.push(`the document has ${scripts.length} scripts, expected one`);
  for (const [, attrs, body] of scripts) {
    if (body.trim() !== '') problems.push('the document has an inline script');
    const src = /\bsrc="([^"]+)"/.exec(attrs)?.[1];
    if (!src || !present.has(src)) problems.push(`the document's script ${src ?? '(none)'} is not in the output`);
  }
  if (/<style\b|\sstyle="/.test(indexHtml)) problems.push('the document has inline style');
  const sheets = [...indexHtml.matchAll(/<link\b[^>]*rel="stylesheet"[^>]*>/g)];
  if (sheets.length !== 1) problems.push(`the document links ${sheets.length} style sheets, expected one`);
  for (const [tag] of sheets) {
    const href = /\bhref="([^"]+)"/.exec(tag)?.[1];
    if (!href || !present.has(href)) problems.push(`the document's style sheet ${href ?? '(none)'} is not in the output`);
  }
  for (const [, ref] of css.matchAll(/url\(\s*['"]?([^'")]+)['"]?\s*\)/g)) {
    if (!present.has(ref)) problems.push(`the style sheet refers to ${ref}, which is not in the output`);
  }
  return problems;
}

function listFiles(dir: string, root = dir): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    return entry.isDirectory() ? listFiles(path, root) : [relative(root, path).split('\\').join('/')];
  });
}

export function readDist(outDir: string): DistContents {
  const files = listFiles(outDir);
  const cssFile = files.find((f) => f.endsWith('.css'));
  return {
    files,
    indexHtml: readFileSync(join(outDir, 'index.html'), 'utf8'),
    css: cssFile ? readFileSync(join(outDir, cssFile), 'utf8') : '',
  };
}

export function checkDist(): Plugin {
  let outDir = '';
  return {
    name: 'tavro-check-dist',
    apply: 'build',
    configResolved(config) {
      outDir = resolve(config.root, config.build.outDir);
    },
    writeBundle() {
      const problems = distProblems(readDist(outDir));
      if (problems.length) throw new Error(`the page's build output is wrong:\n  ${problems.join('\n  ')}`);
    },
  };
}
