// What a sync says while it can't go on, in the smallest window (860 x 560):
// a download the server has stopped sending says that it waits for the
// server, with no made-up rate or time left, and shows them again once bytes
// flow; a file the server answers with an error fails its mod with plain
// words in the mod's row, the launcher's whole text behind Details and in
// the log.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { FakeCommunity, Launcher, waitFor } from './harness.mjs';
import { returningPlayer } from './steam.mjs';

let fake;
let app;

before(async () => {
  fake = await FakeCommunity.start();
  app = await Launcher.start('sync-feedback', returningPlayer(fake.url));
  await app.resizeWindow(860, 560);
  await app.signIn();
  await app.waitForText('Demo Operations');
});
after(async () => {
  await app?.stop();
  await fake?.stop();
});

// Scrolls what `css` selects into the window and lets it be painted there,
// for the screenshot.
const inView = (css) =>
  app.runAsync(
    `const done = arguments[arguments.length - 1];
     document.querySelector(arguments[0]).scrollIntoView({ block: 'center' });
     requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`,
    css,
  );
const summary = () => app.textOf('.sync-progress .summary');
const stripText = () => app.textOf('.strip');
const streams = '( · \\d+ streams)?';
const rated = new RegExp(`^[\\d.]+ [KM]?B of [\\d.]+ MB · [\\d.]+ [KM]?B/s · [\\d.]+ (s|min|h) left${streams}$`);

test('a stalled download says it is waiting for the server, and shows its rate again once bytes flow', async () => {
  // The large file comes at 1 MiB a second and stops after 3 MiB.
  const file = '/mods/9104/files/addons/demo_terrain_data.pbo';
  await fake.command(`stall ${file} 3145728 1048576`);
  await app.selectServer('Demo Training');
  await app.clickButton('Sync mods');

  await waitFor(async () => rated.test(await summary()), 'a rate and a time left while bytes flow');
  const waiting = await waitFor(async () => {
    const text = await summary();
    return text?.includes('waiting') && text;
  }, 'the stalled download to say it waits');
  assert.match(waiting, new RegExp(`^3\\.0 MB of 9\\.0 MB · waiting for the server${streams}$`));
  assert.equal(await app.textOf('.sync-progress b'), 'Downloading');
  await inView('.sync-progress');
  await app.screenshot('sync-waiting');

  await fake.command('release');
  const again = await waitFor(async () => {
    const text = await summary();
    return rated.test(text) && text;
  }, 'the rate and the time left once bytes flow again');
  assert.doesNotMatch(again, /waiting/);
  await waitFor(async () => /Up to date$/.test(await app.modRow('Demo Terrain Data')), 'the mod in place', 30000);
});

test("a file the server answers with an error: the row says so in the player's words, the whole text behind Details", async () => {
  // Whatever the test before left held goes on.
  await fake.command('clear');
  await fake.command('release');
  await fake.command('fail /mods/9102/files/addons/demo_maps_altis.pbo 500');
  await app.selectServer('Demo Operations');
  await app.clickButton('Sync mods');
  await waitFor(async () => (await stripText())?.startsWith('Sync finished with errors'), 'the failed sync', 30000);

  const row = await app.modRow('Demo Maps');
  assert.equal(
    row,
    "2 Demo Maps @demo_maps Couldn't download addons/demo_maps_altis.pbo: the community's server answered with an " +
      'error. Sync again to retry it. Details 9.3 KB Failed',
  );

  await app.clickWhere('//div[contains(@class, "item")][.//span[.="Demo Maps"]]//button[.="Details"]', 'Details');
  const whole = await app.textOf('.item .cause');
  await inView('.item .cause');
  await app.screenshot('sync-failed-mod-details');
  assert.equal(
    whole,
    'downloading addons/demo_maps_altis.pbo: loading addons/demo_maps_altis.pbo failed: HTTP 500 scripted failure',
  );
  assert.ok(app.log().includes(whole), 'the whole text is in the log');
});
