// The community's server answers the server list with an error at sign-in,
// in the smallest window (860 x 560): the list leads with a plain sentence and
// Retry, the launcher's text behind Details and in the log, and the column
// beside it says why there is nothing to pick.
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
