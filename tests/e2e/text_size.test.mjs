// The desktop's text at 150 % (GDK_DPI_SCALE, which zooms the page) on a
// screen too small to hold the page's smallest window at that size
// (1280 x 720): the launcher zooms the page back as far as it must, so the
// page keeps the 860 x 560 of its own pixels its layout is made for, its text
// still larger than at 1:1. In that smallest window the sign-in screen with
// the broken-settings notice and a refused sign-in's Details scrolls, its top
// in reach, and the setup's first step shows its fields.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { FakeCommunity, Launcher, waitFor } from './harness.mjs';

let fake;
let app;
before(async () => {
  fake = await FakeCommunity.start();
  app = await Launcher.start('text-size', {
    env: { GDK_DPI_SCALE: '1.5' },
    screen: '1280x720',
    prepare: (l) => writeFileSync(join(l.configDir, 'settings.json'), '{"base_url": '),
  });
});
after(async () => {
  await app?.stop();
  await fake?.stop();
});

// Where `css` (its first match) lies, and whether a press at its centre
// reaches it.
const place = (css) =>
  app.run(
    `const el = document.querySelector(arguments[0]);
     if (!el) return null;
     const r = el.getBoundingClientRect();
     const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
     return { top: r.top, bottom: r.bottom, inside: r.top >= -0.5 && r.bottom <= innerHeight + 0.5, reached: !!at && el.contains(at) };`,
    css,
  );

test('the first window and the smallest hold the page at its size, the text larger than 1:1', async () => {
  const opened = await app.windowRect();
  const first = await app.resizeWindowTo(opened.width, opened.height);
  assert.ok(first.window.width <= 1280 && first.window.height <= 720, `the first window fits the screen: ${JSON.stringify(first)}`);
  assert.ok(first.height >= 560 && first.width >= 860, `the page keeps its room in the first window: ${JSON.stringify(first)}`);
  const smallest = await app.resizeWindowTo(400, 300);
  assert.ok(smallest.width >= 860 && smallest.height >= 560, `the page keeps its room in the smallest window: ${JSON.stringify(smallest)}`);
  assert.ok(smallest.window.width <= 1280 && smallest.window.height <= 720, `the smallest window fits the screen: ${JSON.stringify(smallest)}`);
  assert.ok(smallest.zoom > 1.2, `the text stays larger than 1:1 (zoom ${smallest.zoom})`);
});

test("the sign-in screen with the settings' notice and a refused sign-in's Details scrolls, its top in reach", async () => {
  await app.waitForText('Choose your community');
  await app.type('#community-address', fake.url);
  await app.clickButton('Continue');
  await app.waitForText('Tavro Demo Community');
  await fake.command('fail /auth/token 400');
  await app.signIn();
  await waitFor(() => place('.welcome .error-box'), 'the refused sign-in');
  await app.clickButton('Details', '//div[contains(@class, "error-box")]');
  await waitFor(() => place('.welcome .error-box .cause'), "the refusal's Details");
  await app.screenshot('text-size-sign-in');
  const card = await place('.welcome .panel');
  assert.ok(card.top >= -0.5, `the card's top is in the window (${card.top})`);
  for (const css of ['.welcome .notice', '.welcome .error-box .cause', '.welcome .signin', '.welcome .foot button']) {
    await app.run('document.querySelector(arguments[0]).scrollIntoView({ block: "nearest" }); return null;', css);
    const p = await place(css);
    assert.ok(p.inside && p.reached, `${css} scrolls into the window and takes a press: ${JSON.stringify(p)}`);
  }
  await fake.command('clear');
});

test("the setup's first step shows its fields in the smallest window", async () => {
  await app.run('document.querySelector(".welcome .signin").scrollIntoView({ block: "nearest" }); return null;');
  await app.signIn();
  await app.waitForText('Step 1 of 7');
  await app.screenshot('text-size-setup');
  const body = await app.run(`const b = document.querySelector('.wizard .body').getBoundingClientRect(); return b.height;`);
  assert.ok(body >= 200, `the step's body keeps room for its fields (${body} px)`);
  const fields = await app.run(`return [...document.querySelectorAll('.wizard .body button, .wizard .body input')].slice(0, 3).map((el) => {
      const r = el.getBoundingClientRect();
      const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return { what: el.textContent.trim() || el.id, inside: r.top >= 0 && r.bottom <= innerHeight, reached: !!at && el.contains(at) };
    });`);
  assert.ok(fields.length > 0 && fields.every((f) => f.inside && f.reached), `the step's first fields are in sight: ${JSON.stringify(fields)}`);
});
