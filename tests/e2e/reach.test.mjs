// At the smallest window (860 x 560), Sync mods and Play are in sight and
// take a press from the first frame they are drawn in, whatever else the
// main screen shows (the radio transcripts question, the getting-started
// checklist, a session card), and what comes after the main screen is drawn
// moves nothing the player can reach: a press at their centre reaches them
// while a session card, the radio transcripts question, an update offer, a
// join notice and the TeamSpeak box come late. The banner's choice takes no
// click in its first second. A slow list of today's sessions says it is
// loading, and the server list's entries stay put when the offline notice
// comes.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { FakeCommunity, Launcher, waitFor } from './harness.mjs';
import { returningPlayer } from './steam.mjs';

let fake;
let app;
let token;

before(async () => {
  fake = await FakeCommunity.start();
  // A player whose setup is done: Sync mods and Play can be pressed.
  app = await Launcher.start('reach', returningPlayer(fake.url));
  await app.resizeWindow(860, 560);
});
after(async () => {
  await app?.stop();
  await fake?.stop();
});

// Watches every change of the page, and looks again ten times a second (a
// change of layout alone changes no element): from the moment Sync mods and
// Play are drawn, the points at their centres must be inside the window and
// theirs. A press there is noted and goes no further (nothing is synced or
// started).
const watch = () =>
  app.run(`
    const label = (b) => b.textContent.replace(/\\s+/g, ' ').trim();
    const own = (name) => [...document.querySelectorAll('.server-page .actions button')].find((b) => label(b) === name);
    const named = (el) => {
      const b = el?.closest('button');
      return b ? label(b) : el ? el.tagName.toLowerCase() + '.' + el.className : 'nothing';
    };
    if (window.__reach) window.__reach.on = false;
    const w = (window.__reach = { centres: null, misses: [], checks: 0, presses: [], on: true });
    w.check = () => {
      if (!w.on) return;
      if (!w.centres) {
        if (!own('Sync mods') || !own('Play')) return;
        w.centres = {};
        for (const name of ['Sync mods', 'Play']) {
          const r = own(name).getBoundingClientRect();
          w.centres[name] = { x: r.left + r.width / 2, y: r.top + r.height / 2 };
        }
      }
      w.checks++;
      // A join notice may go again at once (it ends with a join that can't go on).
      if (/from the website/.test(document.querySelector('aside')?.textContent ?? '')) w.joinNoticeSeen = true;
      for (const [name, c] of Object.entries(w.centres)) {
        const inside = c.x >= 0 && c.y >= 0 && c.x < window.innerWidth && c.y < window.innerHeight;
        const el = inside ? document.elementFromPoint(c.x, c.y) : null;
        if (!el?.closest('button') || el.closest('button') !== own(name)) {
          w.misses.push({ name, hit: named(el), page: document.getElementById('app').textContent.replace(/\\s+/g, ' ').slice(0, 300) });
        }
      }
    };
    new MutationObserver(() => w.check()).observe(document.getElementById('app'), {
      childList: true, subtree: true, characterData: true, attributes: true,
    });
    setInterval(() => w.check(), 100);
    window.addEventListener('click', (e) => {
      w.presses.push(named(e.target));
      if (e.target.closest?.('.server-page .actions')) { e.stopPropagation(); e.preventDefault(); }
    }, true);
    w.check();
    return null;`);

const centresOnceDrawn = () =>
  waitFor(() => app.run('return window.__reach.centres'), 'Sync mods and Play to be drawn', 30000);

const watched = () => app.run('const w = window.__reach; return { misses: w.misses, checks: w.checks, presses: w.presses };');

// Presses at the centres of Sync mods and Play; each must reach its button.
async function pressBoth(centres, when) {
  const before = (await watched()).presses.length;
  await app.clickAt(centres['Sync mods'].x, centres['Sync mods'].y);
  await app.clickAt(centres.Play.x, centres.Play.y);
  const { presses } = await watched();
  assert.deepEqual(presses.slice(before), ['Sync mods', 'Play'], `presses ${when}`);
}

const asideText = () => app.textOf('aside');
const sessionCardBelowView = () =>
  app.run(`
    const card = [...document.querySelectorAll('.content .card.session')][0];
    const view = document.querySelector('.server-page');
    return card && view ? !!(view.compareDocumentPosition(card) & Node.DOCUMENT_POSITION_FOLLOWING) : null;`);

test("from the first frame after a sign-in, Sync mods and Play are in sight with the radio question and the cards", async () => {
  // Every state of the page from the sign-in on: whether the server view and
  // the banner (at the window's foot, or as the line in the server list) show.
  await app.run(`
    const seen = (window.__first = []);
    new MutationObserver(() => {
      const state = [
        document.querySelector('.server-page') ? 'view' : '',
        document.querySelector('.radio-notice .card') ? 'banner' : '',
        /Radio transcripts/.test(document.querySelector('aside')?.textContent ?? '') ? 'line' : '',
      ].filter(Boolean).join('+');
      if (seen.at(-1) !== state) seen.push(state);
    }).observe(document.getElementById('app'), { childList: true, subtree: true });
    return null;`);
  await watch();
  await app.signIn();
  const centres = await centresOnceDrawn();
  const drawnAt = Date.now();
  // Drawn with the question open; the checklist and today's session come
  // with the server view's checks, below its actions.
  assert.ok(await app.run('return /Keep it on/.test(document.querySelector(".radio-notice .card")?.textContent)'), 'the question is open');
  await waitFor(
    () => app.run('return !!document.querySelector(".getting-started") && !!document.querySelector(".card.session")'),
    'the checklist and the session card',
    30000,
  );
  const states = await app.run('return window.__first');
  assert.ok(!states.some((st) => st.includes('line')), `never as the late line: ${states}`);
  assert.ok(!states.includes('view'), `the view never without the banner: ${states}`);
  await app.screenshot('reach-first-frame');
  await pressBoth(centres, 'in the first frame');

  // For 20 s from then: what the player does beside them (the banner's
  // "More"), and what comes late (an update offer the community asks for, a
  // join link that fails, the view's own checks), while Sync mods and Play are
  // pressed again and again.
  await app.clickButton('More', '//div[contains(@class, "radio-notice")]');
  await pressBoth(centres, 'with the whole question open');
  await fake.command('launcher-release 1.2.0');
  await fake.command('update-request 2030-01-01T10:00:00Z 1.2.0');
  await app.clickWhere('//aside//button[@aria-label="Refresh servers" and not(@disabled)]', 'Refresh');
  await waitFor(async () => (await asideText())?.includes('Please update:'), 'the update offer', 30000);
  await pressBoth(centres, 'as the update offer came');
  assert.equal(await app.secondLaunch(['tavro://join?server=1&community=other.example.org']), 0);
  await waitFor(async () => (await asideText())?.includes("Couldn't follow the website's join link"), 'the join error', 30000);
  await pressBoth(centres, 'as the join error came');
  await app.screenshot('reach-first-frame-late');
  while (Date.now() - drawnAt < 20000) {
    await pressBoth(centres, `${Math.round((Date.now() - drawnAt) / 1000)} s after they were drawn`);
    await sleep(500); // only paces the presses; the page checks on its own
  }
  const { misses, checks } = await watched();
  assert.ok(checks > 100, `checked all along (${checks} times)`);
  assert.deepEqual(misses, [], 'Sync mods and Play stayed in sight and under their centres');
  assert.deepEqual(await fake.requests('/radio/consent'), [], 'no press answered the radio question');

  // Out of the way of the next tests: the offer and the error dismissed, then
  // signed in again, with the relay's first pass and the first list of
  // sessions failing.
  await app.clickWhere('//aside//div[contains(@class, "update")][.//strong[normalize-space()="Please update:"]]//button[normalize-space()="Later"]', 'Later');
  await app.clickWhere('//aside//div[contains(@class, "update")][.//span[contains(@class, "join-error")]]//button[@aria-label="Dismiss"]', 'Dismiss');
  await fake.command('fail /radio 503');
  await fake.command('fail /sessions 503');
  await app.signOutAndIn();
  await app.waitForText('Demo Operations');
  await watch();
});

test('late arrivals move nothing the player can reach', async () => {
  const centres = await centresOnceDrawn();
  await app.screenshot('reach-drawn');

  // A session card with a later refresh (the player presses Refresh).
  await fake.command('clear');
  await fake.command('fail /radio 503');
  await app.clickWhere('//aside//button[@aria-label="Refresh servers" and not(@disabled)]', 'Refresh');
  await waitFor(async () => (await sessionCardBelowView()) !== null, 'the session card', 30000);
  await pressBoth(centres, 'as the session card came');
  assert.equal(await sessionCardBelowView(), true, 'the card comes below the server view');

  // The radio transcripts banner with the relay's next pass (15 s on).
  await fake.command('clear');
  await waitFor(async () => (await app.text()).includes('Radio transcripts'), 'the radio transcripts notice', 40000);
  await pressBoth(centres, 'as the radio transcripts line came');
  assert.match(await asideText(), /Radio transcripts: send your own radio calls to the community's server\? Choose/);
  assert.equal(await app.textOf('.radio-notice'), null, 'no banner over the screen');
  await app.screenshot('reach-radio-line');

  // An update the community asks for, with a later refresh.
  await fake.command('update-request 2030-01-02T10:00:00Z 1.2.0');
  await app.clickWhere('//aside//button[@aria-label="Refresh servers" and not(@disabled)]', 'Refresh');
  await waitFor(async () => (await asideText())?.includes('Please update:'), 'the update offer', 30000);
  await pressBoth(centres, 'as the update offer came');

  // A join link from the website for the server in view: it syncs the mods
  // itself, so Sync mods and Play take no press meanwhile (the watch still
  // finds them where they were).
  assert.equal(await app.secondLaunch(['tavro://join?server=1']), 0);
  await waitFor(() => app.run('return window.__reach.joinNoticeSeen === true'), 'the join notice', 30000);
  await app.screenshot('reach-late-notices');

  const { misses, checks } = await watched();
  assert.ok(checks > 5, `the page changed and was checked (${checks} times)`);
  assert.deepEqual(misses, [], 'Sync mods and Play stayed under their centres');
  assert.deepEqual(await fake.requests('/radio/consent'), [], 'no press answered the radio question');
  assert.ok(await app.textOf('.server-page .teamspeak'), 'the TeamSpeak box came too');
});

test("the banner's choice takes no click in its first second", async () => {
  await app.run('window.__reach.on = false; return null;');
  await fake.command('fail /radio/consent 503');
  // Notes when the choice appears, on the page's own clock.
  const noteAppearance = () =>
    app.run(`
      window.__choice = null;
      const seen = () => [...document.querySelectorAll('.radio-notice button')].some((b) => b.textContent.trim() === 'Keep it on');
      const note = () => { if (window.__choice === null && seen()) window.__choice = performance.now(); };
      new MutationObserver(note).observe(document.body, { childList: true, subtree: true });
      note();
      return null;`);
  let checked = false;
  for (let attempt = 0; attempt < 5 && !checked; attempt++) {
    await noteAppearance();
    const line = await app.run(
      'return [...document.querySelectorAll("aside button")].some((b) => b.textContent.trim() === "Choose")',
    );
    if (line) await app.clickButton('Choose', '//aside');
    else {
      // Drawn anew with the tab: the choice appears again.
      await app.clickButton('Settings', '//header');
      await app.clickButton('Servers', '//header');
    }
    await waitFor(() => app.run('return window.__choice !== null'), 'the choice');
    const sent = (await fake.requests('/radio/consent')).length;
    await app.click('.radio-notice button.primary');
    const since = await app.run('return performance.now() - window.__choice');
    // A machine too busy to press within the second proves nothing: again.
    if (since >= 1000) continue;
    checked = true;
    assert.equal((await fake.requests('/radio/consent')).length, sent, 'the press in the first second did nothing');
  }
  assert.ok(checked, 'a press came within the first second');
  assert.ok((await app.text()).includes('Keep it on'), 'the banner still asks');
  await app.screenshot('reach-radio-banner');

  await fake.command('clear');
  await app.clickButton('Turn it off', '//div[contains(@class, "radio-notice")]');
  await waitFor(async () => !(await app.text()).includes('Keep it on'), 'the banner to go');
  assert.deepEqual((await fake.requests('/radio/consent')).at(-1).body, '{"enabled":false}');
});

test('a slow list of sessions says at once that it is loading, then draws the view and the card below it', async () => {
  await fake.command('delay /sessions 8000');
  await app.click('.account-btn');
  await app.clickButton('Sign out');
  await app.waitForText('Sign in to the demo');
  // Every state of the page's right column from the sign-in on: it is never
  // blank, it says it is loading until the view is drawn.
  await app.run(`
    const c = (window.__column = { states: [] });
    const note = () => {
      const content = document.querySelector('.content');
      if (!content) return;
      const state = document.querySelector('.server-page') ? 'view'
        : content.querySelector('.loading-line') ? content.querySelector('.loading-line').textContent.trim() : 'blank';
      if (c.states.at(-1) !== state) c.states.push(state);
    };
    new MutationObserver(note).observe(document.getElementById('app'), { childList: true, subtree: true });
    return null;`);
  await app.signIn();
  await waitFor(() => app.run('return window.__column.states.includes("view")'), 'the server view', 30000);
  assert.deepEqual(await app.run('return window.__column.states'), ['Loading…', 'view']);
  assert.equal(await sessionCardBelowView(), null, 'drawn before the sessions came');
  await watch();
  const centres = await centresOnceDrawn();
  await waitFor(async () => (await sessionCardBelowView()) !== null, 'the session card', 30000);
  await pressBoth(centres, 'as the session card came');
  assert.equal(await sessionCardBelowView(), true);
  assert.deepEqual((await watched()).misses, []);
  await fake.command('clear');
});

test("the server list's entries stay put when the offline notice comes; Retry and Details have one size", async () => {
  const entries = () =>
    app.run(`return [...document.querySelectorAll('aside button.server')].map((b) => {
      const r = b.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })`);
  const placed = await entries();
  assert.ok(placed.length > 0);
  token = (await fake.requests('/servers')).at(-1).authorization.replace(/^Bearer /, '');
  await fake.stop();
  await app.refreshUntilOffline();
  assert.deepEqual(await entries(), placed, 'the entries did not move');
  const sizes = await app.run(`
    const buttons = [...document.querySelectorAll('aside .offline button')];
    const of = (name) => buttons.find((b) => b.textContent.trim() === name);
    return [of('Retry'), of('Details')].map((b) => getComputedStyle(b).fontSize);`);
  assert.equal(sizes[0], sizes[1], `Retry and Details: ${sizes}`);
  await app.screenshot('reach-offline');

  fake = await FakeCommunity.start(['--port', new URL(fake.url).port, '--token', token]);
  // The page's own refresh may take the notice away first, and Retry is off
  // while a refresh runs: Retry is pressed whenever it is there to press,
  // until the notice has gone.
  await waitFor(async () => {
    if ((await app.textOf('aside .offline')) === null) return true;
    await app.run(`
      const retry = [...document.querySelectorAll('aside .offline button')].find((b) => b.textContent.trim() === 'Retry');
      if (retry && !retry.disabled) retry.click();
      return null;`);
    return false;
  }, 'the notice to go', 30000);
  assert.deepEqual(await entries(), placed);
});
