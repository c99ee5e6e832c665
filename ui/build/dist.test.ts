import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { build } from 'vite';
import { distProblems, readDist, type DistContents } from './check-dist.ts';

const uiDir = dirname(dirname(fileURLToPath(import.meta.url)));

describe('the page build', () => {
  let outDir = '';
  let dist: DistContents;

  beforeAll(async () => {
    outDir = mkdtempSync(join(tmpdir(), 'tavro-ui-dist-'));
    await build({ root: uiDir, logLevel: 'silent', build: { outDir, emptyOutDir: true } });
    dist = readDist(outDir);
  }, 60_000);

  afterAll(() => {
    if (outDir) rmSync(outDir, { recursive: true, force: true });
  });

  it('writes exactly the embedded file set', () => {
    expect(distProblems(dist)).toEqual([]);
  });

  it('writes the document the launcher serves', () => {
    const js = dist.files.find((f) => f.endsWith('.js'));
    const css = dist.files.find((f) => f.endsWith('.css'));
    const compact = dist.indexHtml.replace(/>\s+</g, '><').trim();
    expect(compact).toBe(
      '<!doctype html><html lang="en"><head><meta charset="utf-8" />' +
        '<meta name="viewport" content="width=device-width, initial-scale=1" />' +
        '<title>Tavro Launcher</title>' +
        `<script type="module" crossorigin src="/${js}"></script>` +
        `<link rel="stylesheet" crossorigin href="/${css}">` +
        '</head><body><div id="app"></div></body></html>',
    );
  });

  it('keeps the script free of code the content policy would block', () => {
    const script = readFileSync(join(outDir, dist.files.find((f) => f.endsWith('.js'))!), 'utf8');
    expect(script).not.toMatch(/\beval\(|new Function\(/);
  });

  it('names the same font files the style sheet uses for every face', () => {
    const faces = [...dist.css.matchAll(/@font-face\{([^}]*)\}/g)].map(([, body]) => body);
    expect(faces.map((f) => /font-weight:([^;]+)/.exec(f)?.[1])).toEqual(['100 1000', '100 1000', '500', '600', '700']);
    expect(faces[0]).toMatch(/dm-sans-latin-ext-wght-normal-[\w-]{8}\.woff2\)\s*format\("woff2-variations"\)/);
    expect(faces[1]).toMatch(/dm-sans-latin-wght-normal-[\w-]{8}\.woff2\)\s*format\("woff2-variations"\)/);
    for (const [i, weight] of ['500', '600', '700'].entries()) {
      expect(faces[i + 2]).toMatch(
        new RegExp(`rajdhani-latin-${weight}-normal-[\\w-]{8}\\.woff2\\)\\s*format\\("woff2"\\),\\s*url\\(/assets/rajdhani-latin-${weight}-normal-[\\w-]{8}\\.woff\\)`),
      );
      expect(faces[i + 2]).not.toContain('unicode-range');
    }
  });
});

describe('distProblems', () => {
  const good: DistContents = {
    files: [
      'index.html',
      'logo.svg',
      'assets/index-AAAAAAAA.js',
      'assets/index-BBBBBBBB.css',
      'assets/dm-sans-latin-wght-normal-CCCCCCCC.woff2',
      'assets/dm-sans-latin-ext-wght-normal-DDDDDDDD.woff2',
      'assets/rajdhani-latin-500-normal-EEEEEEEE.woff2',
      'assets/rajdhani-latin-500-normal-FFFFFFFF.woff',
      'assets/rajdhani-latin-600-normal-GGGGGGGG.woff2',
      'assets/rajdhani-latin-600-normal-HHHHHHHH.woff',
      'assets/rajdhani-latin-700-normal-IIIIIIII.woff2',
      'assets/rajdhani-latin-700-normal-JJJJJJJJ.woff',
    ],
    indexHtml:
      '<head><script type="module" crossorigin src="/assets/index-AAAAAAAA.js"></script>' +
      '<link rel="stylesheet" crossorigin href="/assets/index-BBBBBBBB.css"></head>',
    css: '@font-face{src:url(/assets/rajdhani-latin-500-normal-EEEEEEEE.woff2)format("woff2")}',
  };

  it('accepts the expected output', () => {
    expect(distProblems(good)).toEqual([]);
  });

  it.each<[string, Partial<DistContents>, string]>([
    ['a split-off chunk', { files: [...good.files, 'assets/chunk-KKKKKKKK.js'] }, 'unexpected file assets/chunk-KKKKKKKK.js'],
    [
      'a missing font',
      { files: good.files.filter((f) => !f.includes('700-normal-JJ')) },
      'expected one file like /^assets\\/rajdhani-latin-700-normal-[A-Za-z0-9_-]{8}\\.woff$/, found 0',
    ],
    ['an inline script', { indexHtml: good.indexHtml + '<script>boot()</script>' }, 'the document has an inline script'],
    ['inline style', { indexHtml: good.indexHtml + '<style>body{}</style>' }, 'the document has inline style'],
    [
      'a script the output lacks',
      { indexHtml: good.indexHtml.replace('index-AAAAAAAA.js', 'index-ZZZZZZZZ.js') },
      "the document's script /assets/index-ZZZZZZZZ.js is not in the output",
    ],
    [
      'a font reference the output lacks',
      { css: 'src:url(/assets/rajdhani-latin-ext-500-normal-XXXXXXXX.woff2)' },
      'the style sheet refers to /assets/rajdhani-latin-ext-500-normal-XXXXXXXX.woff2, which is not in the output',
    ],
  ])('reports %s', (_, change, problem) => {
    expect(distProblems({ ...good, ...change })).toContain(problem);
  });
});
