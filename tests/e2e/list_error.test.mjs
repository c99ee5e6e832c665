// The community's server answers the server list with an error at sign-in,
// in the smallest window (860 x 560): the list leads with a plain sentence and
// Retry, the launcher's text behind Details and in the log, and the column
// beside it says why there is nothing to pick. Then the Settings tab at that
// size: each section opens at its top, and the Community section fits.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { FakeCommunity, Launcher, waitFor } from './harness.mjs';

let fake;
let app;

before(async () => {
  fake = await FakeCommunity.start();
  await fake.command('fail /servers 503');
  app = await Launcher.start('list-error', { settings: { base_url: fake.url, setup_version: 2 } });
  await app.resizeWindow(860, 560);
  await app.signIn();
});
after(async () => {
  await app?.stop();
  await fake?.stop();
});

const seen = () =>
  app.run(`
    const text = (el) => el ? el.textContent.replace(/\\s+/g, ' ').trim() : null;
    return {
      listError: text(document.querySelector('aside .error-box')),
      column: text(document.querySelector('.body .content')),
      servers: [...document.querySelectorAll('aside button.server .name')].map(text),
      page: text(document.getElementById('app')),
    };`);

test("a server list the community's server answers with an error: plain words, Retry, and no \"Pick a server.\"", async () => {
  const s = await waitFor(async () => {
    const now = await seen();
    return now.listError && now;
  }, 'the failed server list', 60000);
  assert.equal(s.listError, "The community's server answered with an error, so the server list didn't load. Retry Details");
  assert.equal(s.column, "No servers to show: the server list didn't load.");
  assert.ok(!s.page.includes('Pick a server.'));
  assert.ok(!s.page.includes('HTTP 503'), 'the launcher text waits behind Details');
  await app.screenshot('servers-503');
  // Retry and Details have one size, the theme's small text, as on the offline notice.
  const sizes = await app.run(
    'return [...document.querySelectorAll("aside .error-box button")].map((b) => [b.textContent, getComputedStyle(b).fontSize]);',
  );
  assert.deepEqual(sizes, [
    ['Retry', '12px'],
    ['Details', '12px'],
  ]);

  await app.clickButton('Details', '//aside');
  assert.equal(await app.textOf('aside .error-box .cause'), 'loading the server list failed: HTTP 503 scripted failure');
  assert.ok(
    app.log().split('\n').some((l) => / ERROR loading the server list failed: HTTP 503 /.test(l)),
    'and in the log',
  );

  await fake.command('clear');
  await app.clickButton('Retry', '//aside');
  await app.waitForText('Demo Operations');
  await waitFor(async () => (await seen()).listError === null, 'the error gone');
  await waitFor(async () => (await app.textOf('.hero h1')) === 'Demo Operations', 'the server view');
});

// The scrolling area of the Settings tab, and where the visible section's
// first heading stands in it.
const settingsScroll = () =>
  app.run(`
    const area = document.querySelector('.scroll');
    const pane = [...document.querySelectorAll('.panes > .pane')].find((p) => !p.hidden);
    const heading = pane.querySelector('h2').getBoundingClientRect();
    const box = area.getBoundingClientRect();
    return { top: area.scrollTop, overflow: area.scrollHeight - area.clientHeight,
             headingInView: heading.top >= box.top && heading.bottom <= box.bottom };`);

test('each Settings section opens at its top, and Community fits the window', async () => {
  await app.clickButton('Settings', '//header');
  await waitFor(async () => (await settingsScroll()).overflow > 0, 'the Game section, taller than the window');
  await app.run('const area = document.querySelector(".scroll"); area.scrollTop = area.scrollHeight; return null;');
  assert.ok((await settingsScroll()).top > 0);

  for (const section of ['Mods and downloads', 'TeamSpeak', 'Sessions and tools', 'Community']) {
    await app.run('const area = document.querySelector(".scroll"); area.scrollTop = area.scrollHeight; return null;');
    await app.clickButton(section, '//nav[@aria-label="Settings sections"]');
    const s = await settingsScroll();
    assert.equal(s.top, 0, `${section} opens at its top`);
    assert.ok(s.headingInView, `${section}: its first heading in view`);
  }
  const community = await settingsScroll();
  assert.ok(community.overflow <= 0, `the Community section needs no scrolling (${community.overflow} px more)`);
  await app.screenshot('settings-community');
});
