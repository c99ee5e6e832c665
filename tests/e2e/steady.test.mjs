// What the player may be pointing at stays where it is: the mod list's "All /
// Needs attention" when the TeamSpeak box comes with the server view's own
// checks, or after them (below the list), the checklist's head when "Opened
// in your browser" comes and goes beside "Start here", and the update
// strip's buttons when the community starts asking for the update or
// "Opened in your browser" comes beside Download.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { FakeCommunity, Launcher, waitFor } from './harness.mjs';
import { returningPlayer } from './steam.mjs';

let fake;
let app;

before(async () => {
  fake = await FakeCommunity.start();
  // A newer launcher is offered from the start; the radio relay can't ask,
  // so no banner stands at the window's foot; no checklist or session card
  // stands between the server's actions and its mod list at first.
  await fake.command('launcher-release 1.2.0');
  await fake.command('fail /radio 503');
  await fake.command('fail /me/getting-started 503');
  await fake.command('fail /sessions 503');
  app = await Launcher.start('steady', returningPlayer(fake.url));
  await app.resizeWindow(1180, 760);
});
after(async () => {
  await app?.stop();
  await fake?.stop();
});

// Where the engine placed each of `parts`, as [left, top, width, height], or
// null while there is none. A part is {css} for the first element the
// selector finds, or {css, caption} for the button captioned so inside it.
const boxes = (parts) =>
  app.run(
    `return arguments[0].map(({ css, caption }) => {
       const where = document.querySelector(css);
       const el = caption === undefined ? where : [...(where?.querySelectorAll('button') ?? [])].find((b) => b.textContent.trim() === caption);
       if (!el) return null;
       const r = el.getBoundingClientRect();
       return [r.left, r.top, r.width, r.height];
     });`,
    parts,
  );

test("the TeamSpeak box comes with the mod list, so All / Needs attention don't move", async () => {
  // From the moment the filter is drawn, where it is after every change of
  // the page and ten times a second.
  await app.run(`
    const w = (window.__filter = { first: null, moves: [], box: false });
    const check = () => {
      const f = document.querySelector('.server-page .filter');
      if (!f) return;
      const r = f.getBoundingClientRect();
      const at = [r.left, r.top];
      if (!w.first) { w.first = at; w.box = !!document.querySelector('.server-page .teamspeak'); return; }
      if (at[0] !== w.first[0] || at[1] !== w.first[1]) w.moves.push(at);
    };
    new MutationObserver(check).observe(document.getElementById('app'), { childList: true, subtree: true, characterData: true, attributes: true });
    setInterval(check, 100);
    return null;`);
  await app.signIn();
  await waitFor(
    () => app.run('return !!document.querySelector(".server-page .teamspeak") && window.__filter.first !== null'),
    'the TeamSpeak box and the filter',
    30000,
  );
  assert.ok(await app.run('const r = document.querySelector(".server-page .filter").getBoundingClientRect(); return r.bottom <= window.innerHeight'), 'the filter is in sight');
  await app.screenshot('steady-teamspeak-1180');
  // Whatever else the view's checks bring has come once the strip says what they found.
  await waitFor(async () => !(await app.textOf('.server-page .strip'))?.includes('Checking'), 'the mod check');
  const w = await app.run('return window.__filter');
  assert.deepEqual(w.moves, [], `All / Needs attention stayed at ${w.first}`);
  assert.equal(w.box, true, 'the TeamSpeak box was there when the filter was drawn');
});

test("a TeamSpeak box that comes after the view's wait stands below the mod list, so All / Needs attention don't move", async () => {
  await app.selectServer('Demo Training');
  await waitFor(
    async () => (await app.textOf('.server-page h1')) === 'Demo Training' && !(await app.textOf('.server-page .strip'))?.includes('Checking'),
    'the view of Demo Training',
    30000,
  );
  // The view's own check takes longer than the view waits for it; the
  // radio status, and with it the box, comes after the check.
  await fake.command('delay /mods/* 4000');
  // Every place a button of the filter had when first drawn, per element
  // (another server's view draws its own).
  await app.run(`
    const w = (window.__late = { first: new WeakMap(), moves: [] });
    const check = () => {
      for (const b of document.querySelectorAll('.server-page .filter button')) {
        const r = b.getBoundingClientRect();
        const was = w.first.get(b);
        if (!was) w.first.set(b, [r.left, r.top]);
        else if (was[0] !== r.left || was[1] !== r.top) w.moves.push(b.textContent + ': ' + was + ' -> ' + [r.left, r.top]);
      }
    };
    new MutationObserver(check).observe(document.getElementById('app'), { childList: true, subtree: true, characterData: true, attributes: true });
    setInterval(check, 100);
    return null;`);
  await app.selectServer('Demo Operations');
  await waitFor(
    async () =>
      (await app.textOf('.server-page h1')) === 'Demo Operations' &&
      !(await app.textOf('.server-page .strip'))?.includes('Checking') &&
      (await app.run('return !!document.querySelector(".server-page .teamspeak") && !!document.querySelector(".server-page .filter")')),
    'the check, the filter and the TeamSpeak box',
    30000,
  );
  await fake.command('clear');
  await app.screenshot('steady-teamspeak-late');
  const late = await app.run(`const list = document.querySelector('.server-page .card.list');
    return { moves: window.__late.moves, below: !!(list.compareDocumentPosition(document.querySelector('.server-page .teamspeak')) & Node.DOCUMENT_POSITION_FOLLOWING) };`);
  assert.deepEqual(late.moves, [], 'All / Needs attention stayed where they were drawn');
  assert.ok(late.below, 'the box came below the mod list');
});

test('"Opened in your browser" beside Start here moves nothing of the checklist', async () => {
  // The checklist comes with a later refresh (below the server view).
  await fake.command('clear');
  await fake.command('fail /radio 503');
  await app.resizeWindow(860, 560);
  await app.clickWhere('//aside//button[@aria-label="Refresh servers" and not(@disabled)]', 'Refresh');
  await waitFor(() => app.run('return !!document.querySelector(".getting-started")'), 'the checklist', 30000);
  await app.recordPageCommands({ answerNull: ['open_url'] });
  await app.run('document.querySelector(".getting-started").scrollIntoView({ block: "center" }); return null;');
  const parts = [
    { css: '.getting-started .head', caption: 'Start here' },
    { css: '.getting-started .head', caption: 'Hide' },
    { css: '.getting-started li' },
    { css: '.getting-started .foot' },
  ];
  const placed = await boxes(parts);
  assert.ok(placed.every(Boolean), `the checklist's parts: ${JSON.stringify(placed)}`);
  await app.clickButton('Start here', '//section[contains(@class, "getting-started")]');
  await waitFor(async () => (await app.textOf('.getting-started'))?.includes('Opened in your browser'), 'the note');
  assert.deepEqual(await boxes(parts), placed, 'nothing moved as the note came');
  await app.screenshot('steady-opened-860');
  await waitFor(async () => !(await app.textOf('.getting-started'))?.includes('Opened in your browser'), 'the note to go', 30000);
  assert.deepEqual(await boxes(parts), placed, 'nothing moved as the note went');
});

test("the update strip's buttons and Play stay where they are when the community starts asking", async () => {
  await app.run('document.querySelector(".content").parentElement.scrollTop = 0; return null;');
  const parts = [
    { css: '.column > .update', caption: 'Download' },
    { css: '.column > .update', caption: 'Later' },
    { css: '.server-page .actions', caption: 'Play' },
  ];
  const placed = await boxes(parts);
  assert.ok(placed.every(Boolean), `the strip's buttons and Play: ${JSON.stringify(placed)}`);
  assert.match(await app.textOf('.column > .update'), /^Update available:/);
  await app.screenshot('steady-update-860');

  await fake.command('update-request 2030-01-01T10:00:00Z 1.2.0');
  await app.clickWhere('//aside//button[@aria-label="Refresh servers" and not(@disabled)]', 'Refresh');
  await waitFor(async () => (await app.textOf('.column > .update'))?.startsWith('Please update:'), 'the request', 30000);
  assert.deepEqual(await boxes(parts), placed, 'nothing moved as the community asked');
  await app.screenshot('steady-update-asked-860');

  // Download says the browser has it, as Help does, and moves nothing.
  await app.recordPageCommands({ answerNull: ['open_url'] });
  await app.clickButton('Download', '//div[contains(@class, "update")]');
  await waitFor(async () => (await app.textOf('.column > .update'))?.includes('Opened in your browser'), 'the note');
  assert.deepEqual(await boxes(parts), placed, 'nothing moved as the note came');
  const note = await app.run(`const r = document.querySelector('.column > .update .opened').getBoundingClientRect();
    return r.left >= 0 && r.right <= innerWidth && r.top >= 0 && r.bottom <= innerHeight;`);
  assert.ok(note, 'the note is inside the window');
  await app.screenshot('steady-update-opened-860');
  await app.resizeWindow(1180, 760);
  await app.screenshot('steady-update-asked-1180');
});
