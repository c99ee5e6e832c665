// At the smallest window (860 x 560), with everything else the main screen
// can show at once (the radio transcripts question open, with its More; the
// getting-started checklist; a session card; an update offer), whatever a
// press of Sync mods or Play answers is inside the window and takes a press
// at its centre: the missing-mods prompt with both its buttons, the notice
// that Arma 3 is starting (also after a join from the website), a launch
// error, and the status line with Re-check; the same on a server whose name is
// 60 characters long. A launch error leads with a plain sentence and shows no
// path, a mod whose file list the community answered with an error says so in
// a plain sentence, and Pause, Cancel and Sync mods stay put while a download
// or a start runs. What comes later (a session card, the radio question, an
// update offer, the offline notice) moves none of it.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { FakeCommunity, Launcher, demoCopy, waitFor } from './harness.mjs';
import { returningPlayer } from './steam.mjs';

// Sixty characters each.
const longName = 'Tavro Demo Community Operations Server Altis Tuesday Evening';
const longBattlEye = 'Tavro Demo Community Training Server Stratis BattlEye Nights';
assert.equal(longName.length, 60);
assert.equal(longBattlEye.length, 60);

let demo;
let fake;
let app;

before(async () => {
  // The demo community with two servers of long names: one whose mods are
  // not installed yet, one that uses BattlEye (which the player's Arma 3 lacks).
  demo = demoCopy('answers', (data) => {
    const [operations, training] = data.servers;
    // A mod of six large files, which a sync fetches on several streams.
    const terrain = data.mods.find((m) => m.id === 9104);
    terrain.generated = [1, 2, 3, 4, 5, 6].map((i) => ({ path: `addons/terrain_${i}.pbo`, size: 20 << 20 }));
    data.servers.push(
      { ...operations, id: 3, name: longName, hostname: 'Tavro Demo | Long', port: 2502, mods: [9101, 9104], teamspeak: null },
      { ...training, id: 4, name: longBattlEye, hostname: 'Tavro Demo | Long BattlEye', port: 2602, mods: [9101] },
    );
  });

  fake = await FakeCommunity.start(['--demo', demo]);
  // An update the community asks for, drawn with the screen above the content.
  await fake.command('launcher-release 1.2.0');
  await fake.command('update-request 2030-01-01T10:00:00Z 1.2.0');
  app = await Launcher.start('answers', returningPlayer(fake.url));
  await app.resizeWindow(860, 560);
});
after(async () => {
  await app?.stop();
  await fake?.stop();
  if (demo) rmSync(demo, { recursive: true, force: true });
});

// Where `css` stands and whether it is inside the window, with each of its
// buttons named in `buttons`: inside the window, and what a press at its
// centre would reach. Null when nothing matches.
const sight = (css, buttons = []) =>
  app.run(
    `const el = document.querySelector(arguments[0]);
     if (!el) return null;
     const inside = (r) => r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
     const reached = (target) => {
       const r = target.getBoundingClientRect();
       const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
       return !!at && (at === target || target.contains(at));
     };
     const label = (b) => b.textContent.replace(/\\s+/g, ' ').trim() || b.getAttribute('aria-label');
     const r = el.getBoundingClientRect();
     const named = Object.fromEntries(arguments[1].map((name) => {
       const b = [...el.querySelectorAll('button')].find((b) => label(b) === name);
       if (!b) return [name, null];
       const c = b.getBoundingClientRect();
       return [name, { inside: inside(c), reached: reached(b), x: c.left + c.width / 2, y: c.top + c.height / 2 }];
     }));
     return { top: r.top, bottom: r.bottom, window: innerHeight, inside: inside(r), reached: reached(el),
              text: el.textContent.replace(/\\s+/g, ' ').trim(), buttons: named };`,
    css,
    buttons,
  );

// `css` with its buttons is in sight and takes a press at every centre.
async function assertInSight(css, buttons, what) {
  const seen = await waitFor(() => sight(css, buttons), what, 30000);
  assert.ok(seen.inside, `${what} is inside the window (${seen.top}-${seen.bottom} of ${seen.window})`);
  assert.ok(seen.reached, `${what} is reached at its centre`);
  for (const name of buttons) {
    const b = seen.buttons[name];
    assert.ok(b, `${what} has "${name}"`);
    assert.ok(b.inside && b.reached, `"${name}" of ${what} is in sight and takes a press at its centre: ${JSON.stringify(b)}`);
  }
  return seen;
}

// The hero's status line with its Re-check, in sight; Re-check pressed at
// its centre checks the mods again.
async function recheckInSight(what) {
  const strip = await assertInSight('.server-page .strip', ['Re-check'], `the status line ${what}`);
  const before = (await app.pageCommands('server_status')).length;
  await app.clickAt(strip.buttons['Re-check'].x, strip.buttons['Re-check'].y);
  await waitFor(async () => (await app.pageCommands('server_status')).length > before, `Re-check ${what} to check again`);
  await waitFor(async () => !(await app.textOf('.server-page .strip'))?.startsWith('Checking'), 'the check to end', 30000);
  return strip;
}

// Notes, from now on, every place Sync mods, Play, Pause and Cancel are drawn in.
const watchPlaces = () =>
  app.run(`
    const w = (window.__places = { seen: {} });
    const label = (b) => b.textContent.replace(/\\s+/g, ' ').trim();
    const note = () => {
      for (const b of document.querySelectorAll('.server-page .actions > .split > button, .server-page .strip button')) {
        const name = label(b);
        if (!['Sync mods', 'Play', 'Pause', 'Resume', 'Cancel'].includes(name)) continue;
        const r = b.getBoundingClientRect();
        const at = [r.left, r.top, r.width, r.height].map((v) => v.toFixed(2)).join(",");
        const key = name === 'Resume' ? 'Pause' : name;
        (w.seen[key] ??= new Set()).add(at);
      }
    };
    new MutationObserver(note).observe(document.getElementById('app'), { childList: true, subtree: true, characterData: true, attributes: true });
    note();
    return null;`);
const places = () => app.run('return Object.fromEntries(Object.entries(window.__places.seen).map(([k, v]) => [k, [...v]]))');

const hasPath = (text) => /\/(home|tmp)\/|\.exe\b/.test(text);

async function selectAndSettle(name) {
  await app.selectServer(name);
  await waitFor(
    async () => (await app.textOf('.server-page h1')) === name && !(await app.textOf('.server-page .strip'))?.startsWith('Checking'),
    `the view of ${name}`,
    30000,
  );
}

test('with everything shown at once, what Sync mods and Play answer is in sight and takes a press', async () => {
  await app.signIn();
  await app.waitForText('Demo Operations');
  // Drawn with the column: the update offer above it, the question at its
  // foot, the checklist and today's session in the server view.
  await waitFor(
    () =>
      app.run(`return !!document.querySelector('.column > .update') && !!document.querySelector('.radio-notice .card')
        && !!document.querySelector('.getting-started') && !!document.querySelector('.card.session')`),
    'the update offer, the question, the checklist and the session card',
    30000,
  );
  await app.recordPageCommands({ answerNull: ['open_url'] });
  await watchPlaces();
  await app.clickButton('More', '//div[contains(@class, "radio-notice")]');
  await app.screenshot('answers-everything');

  // Play before the mods are there: the prompt, with both its buttons.
  await recheckInSight('with the question open');
  await app.clickButton('More', '//div[contains(@class, "radio-notice")]');
  await app.clickButton('Play');
  const prompt = await assertInSight('[role="dialog"]', ['Cancel', 'Play anyway'], 'the missing-mods prompt');
  assert.match(prompt.text, /^These mods aren't installed, so Arma may not be able to join: /);
  await app.screenshot('answers-prompt');
  await app.clickAt(prompt.buttons.Cancel.x, prompt.buttons.Cancel.y);
  await waitFor(async () => (await sight('[role="dialog"]')) === null, 'the prompt to go');

  // Sync mods: the status line says what was done, with Re-check.
  await app.clickButton('Sync mods');
  await waitFor(async () => (await app.textOf('.server-page .strip'))?.startsWith('Ready to play'), 'the sync', 60000);
  await recheckInSight('after a sync');

  // Play: the game is starting, in sight.
  await app.clickButton('More', '//div[contains(@class, "radio-notice")]');
  await app.clickButton('Play');
  const starting = await assertInSight('.launched', ['Details', 'Dismiss'], 'the starting notice');
  assert.match(starting.text, /^Arma 3 is starting and will join Demo Operations\./);
  await app.screenshot('answers-starting');

  // The same after a join from the website.
  await app.clickAt(starting.buttons.Dismiss.x, starting.buttons.Dismiss.y);
  await waitFor(async () => (await sight('.launched')) === null, 'the notice dismissed');
  assert.equal(await app.secondLaunch(['tavro://join?server=1']), 0);
  await assertInSight('.launched', ['Details', 'Dismiss'], 'the starting notice after a join link');

  // A server that uses BattlEye, which this Arma 3 lacks: a plain sentence,
  // the launcher's words and the path behind Details.
  await selectAndSettle('Demo Training');
  await app.clickButton('Play');
  const error = await assertInSight('.server-page > .error-box', ['Details'], 'the launch error');
  assert.equal(
    error.text,
    "Arma 3 couldn't start because its BattlEye launcher is missing. Verify Arma 3's files in Steam, then try again. Details",
  );
  await app.screenshot('answers-launch-error');
  await app.clickAt(error.buttons.Details.x, error.buttons.Details.y);
  const cause = await waitFor(() => app.textOf('.server-page > .error-box .cause'), 'the launcher’s words');
  assert.match(cause, /^this server uses BattlEye, but \/.*\/arma3battleye\.exe is missing; verify Arma 3's files in Steam$/);
  await recheckInSight('beside the launch error');

  // Play and Sync mods never moved, nor did Pause and Cancel while the sync ran.
  for (const [name, at] of Object.entries(await places())) {
    if (name === 'Sync mods' || name === 'Play') assert.equal(at.length, 1, `${name} stayed put: ${at}`);
  }
});

test('on a server whose name is 60 characters long, every answer is in sight too', async () => {
  await watchPlaces();
  await selectAndSettle(longName);
  const name = await sight('.server-page h1');
  assert.ok(name.inside, 'the name is in sight');
  assert.equal(await app.run('return document.querySelector(".server-page h1").title'), longName, 'its whole self as tooltip');
  await recheckInSight('with a long name');

  await app.clickButton('Play');
  await assertInSight('[role="dialog"]', ['Cancel', 'Play anyway'], 'the prompt with a long name');
  await app.clickButton('Cancel', '//div[@role="dialog"]');

  // A slow download on several streams: Pause and Cancel stay where they are
  // as its figures grow and its files change; Cancel ends it, and the next
  // sync, at full speed, finishes it.
  await fake.command('stall /mods/9104/files/* 20971520 1000000');
  await app.clickButton('Sync mods');
  const figures = () => app.textOf('.server-page .strip .summary');
  const several = await waitFor(async () => / streams$/.test((await figures()) ?? '') && (await figures()), 'several streams', 60000);
  await waitFor(async () => (await figures()) !== several, 'the figures to change again', 30000);
  const cancel = await assertInSight('.server-page .strip', ['Pause', 'Cancel'], 'the download');
  await app.screenshot('answers-download');
  await app.clickAt(cancel.buttons.Cancel.x, cancel.buttons.Cancel.y);
  await waitFor(async () => (await app.textOf('.server-page .strip'))?.includes('sync cancelled'), 'the sync cancelled', 30000);
  await fake.command('clear');
  await app.clickButton('Sync mods');
  await waitFor(async () => (await app.textOf('.server-page .strip'))?.startsWith('Ready to play'), 'the sync', 90000);
  await recheckInSight('after a sync, with a long name');

  await app.clickButton('Play');
  const starting = await assertInSight('.launched', ['Details', 'Dismiss'], 'the starting notice with a long name');
  assert.ok(starting.text.startsWith(`Arma 3 is starting and will join ${longName}.`), starting.text);
  await app.screenshot('answers-long-name');

  await selectAndSettle(longBattlEye);
  await app.clickButton('Play');
  const error = await assertInSight('.server-page > .error-box', ['Details'], 'the launch error with a long name');
  assert.ok(!hasPath(error.text), `no path in sight: ${error.text}`);
  await recheckInSight('beside the launch error, with a long name');

  // From one server's view to the other's, and while the download and the
  // starts ran, each button was drawn in one place only.
  const seen = await places();
  assert.ok(seen.Pause, 'the download was seen');
  for (const [button, at] of Object.entries(seen)) assert.equal(at.length, 1, `${button} stayed put: ${at}`);
});

test("a launch error after a join link shows no path; a mod whose file list got an error answer says so plainly", async () => {
  await app.selectServer('Demo Operations');
  assert.equal(await app.secondLaunch(['tavro://join?server=2']), 0);
  const error = await waitFor(
    async () => {
      const seen = await sight('.server-page > .error-box', ['Details']);
      return seen && (await app.textOf('.server-page h1')) === 'Demo Training' && seen;
    },
    'the launch error after the join',
    60000,
  );
  assert.ok(error.inside && error.buttons.Details.reached, 'in sight');
  assert.ok(!hasPath(error.text) && error.text.startsWith("Arma 3 couldn't start because its BattlEye launcher is missing."), error.text);

  // A 500 on the mods' file lists: one plain sentence per row, the service's
  // body behind Details.
  // Every file list is asked for when all files are verified.
  await selectAndSettle(longName);
  await fake.command('fail /mods/* 500');
  await app.click('.server-page button[aria-label="More ways to sync"]');
  await app.click('.server-page .menu button[role="menuitem"]');
  await waitFor(async () => (await app.textOf('.server-page .strip'))?.startsWith('Sync finished with errors'), 'the sync to fail', 60000);
  const rows = await app.run(
    `return [...document.querySelectorAll('.item:not(.dlc)')].map((r) => {
       const note = r.querySelector('.note.danger');
       return note ? note.textContent.replace(/\\s+/g, ' ').trim() : null;
     })`,
  );
  await app.screenshot('answers-file-list-500');
  assert.ok(rows.some((r) => r !== null), `failed rows: ${rows}`);
  for (const row of rows.filter((r) => r !== null)) {
    assert.match(row, /^Couldn't (load this mod's file list|check this mod): the community's server answered with an error\./);
    assert.ok(!/HTTP|scripted failure/.test(row), `none of the launcher's words: ${row}`);
  }
  await fake.command('clear');
});

test('what comes later moves none of the answers', async () => {
  await app.selectServer('Demo Operations');
  await waitFor(async () => (await app.textOf('.server-page h1')) === 'Demo Operations', 'the view');
  // The offer dismissed, the question answered later: signed in again with
  // the relay's first pass and the first list of sessions failing.
  await app.clickWhere('//div[contains(@class, "update")]//button[normalize-space()="Later"]', 'Later');
  await fake.command('fail /radio 503');
  await fake.command('fail /sessions 503');
  await app.signOutAndIn();
  await waitFor(async () => (await app.textOf('.server-page .strip'))?.startsWith('Ready to play'), 'the view', 30000);
  assert.equal(await app.textOf('.card.session'), null, 'no session card yet');

  await app.clickButton('Play');
  await waitFor(() => sight('.launched'), 'the starting notice', 30000);
  const watched = ['.launched', '.server-page .strip', '.server-page .actions'];
  const where = () =>
    app.run(
      `return arguments[0].map((css) => { const r = document.querySelector(css).getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })`,
      watched,
    );
  const placed = await where();
  const unmoved = async (what) => {
    assert.deepEqual(await where(), placed, `nothing moved as ${what} came`);
    await assertInSight('.launched', ['Details', 'Dismiss'], `the starting notice as ${what} came`);
    await assertInSight('.server-page .strip', ['Re-check'], `the status line as ${what} came`);
  };

  // A session card, with a later refresh.
  await fake.command('clear');
  await fake.command('fail /radio 503');
  await app.clickWhere('//aside//button[@aria-label="Refresh servers" and not(@disabled)]', 'Refresh');
  await waitFor(() => app.textOf('.card.session'), 'the session card', 30000);
  await unmoved('a session card');

  // The radio question, with the relay's next pass.
  await fake.command('clear');
  await waitFor(async () => (await app.textOf('aside'))?.includes('Radio transcripts'), 'the radio question', 40000);
  await unmoved('the radio question');

  // An update the community asks for anew.
  await fake.command('update-request 2030-01-02T10:00:00Z 1.2.0');
  await app.clickWhere('//aside//button[@aria-label="Refresh servers" and not(@disabled)]', 'Refresh');
  await waitFor(async () => (await app.textOf('aside'))?.includes('Please update:'), 'the update offer', 30000);
  await unmoved('an update offer');

  // The community stops answering.
  await fake.stop();
  await app.refreshUntilOffline();
  await unmoved('the offline notice');
  await app.screenshot('answers-late');
});
