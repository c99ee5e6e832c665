// The download speed test in Settings: its rows fill while it measures the
// community's large mod file, and the count it found fastest is stored for
// later syncs and offered as the automatic choice. It can't be started while
// a sync runs.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { FakeCommunity, Launcher, waitFor } from './harness.mjs';

let fake;
let app;

before(async () => {
  fake = await FakeCommunity.start();
  app = await Launcher.start('speed-test', {
    prepare: (l) => mkdirSync(join(l.env.HOME, 'ArmaMods')),
    settings: (l) => ({ base_url: fake.url, setup_version: 2, mods_dir: join(l.env.HOME, 'ArmaMods') }),
  });
  await app.signIn();
  await app.waitForText('Demo Operations');
});
after(async () => {
  await app?.stop();
  await fake?.stop();
});

const results = () =>
  app.run(
    'return [...document.querySelectorAll(".results .result")].map((r) => ({' +
      'count: r.querySelector(".count").textContent, rate: r.querySelector(".rate").textContent,' +
      'best: r.classList.contains("best")}));',
  );
const automaticChoice = () => app.run('return document.querySelector("#download-streams option").textContent');

test('the speed test fills its rows and stores the count it found fastest', async () => {
  await app.clickButton('Settings', '//header');
  await app.clickButton('Mods and downloads');
  assert.equal(await automaticChoice(), 'Automatic', 'nothing learned yet');
  await app.clickButton('Run speed test', Launcher.pane('Download speed'));

  // The first window's row shows while the test still measures.
  await waitFor(async () => (await results()).length > 0 && (await app.text()).includes('Measuring…'), 'a first row');
  await app.screenshot('speed-test-running');
  const first = (await results())[0];
  assert.equal(first.count, '1 file');
  assert.match(first.rate, /^\d+(\.\d)? (B|KB|MB|GB)\/s$/);

  const done = await waitFor(
    async () => /Fastest at (\d+) files? at once\./.exec(await app.text()),
    'the outcome',
    45000,
  );
  const best = Number(done[1]);
  await app.screenshot('speed-test-done');
  const rows = await results();
  for (const row of rows) assert.match(row.count, /^\d+ files?$/);
  const bestLabel = best === 1 ? '1 file' : `${best} files`;
  const marked = rows.filter((r) => r.best);
  assert.ok(marked.length > 0, 'a measured row is marked best');
  assert.ok(marked.every((r) => r.count === bestLabel), `only rows of ${bestLabel} are marked`);
  const again = `boolean(${Launcher.pane('Download speed')}//button[normalize-space()="Test again"])`;
  assert.equal(await app.run('return document.evaluate(arguments[0], document).booleanValue', again), true);

  assert.deepEqual(app.settings().learned_streams, { [fake.url]: best });
  await waitFor(async () => (await automaticChoice()) === `Automatic (${best} last time)`, 'the learned count offered');
  const measured = await fake.requests('/mods/9104/files/*');
  assert.ok(measured.length > 0, 'the community’s large file was downloaded');
  assert.ok(
    (await fake.requests('/mods/*')).every((r) => !r.route.includes('/files/') || r.route.startsWith('/mods/9104/')),
    'files too small to measure with are left alone',
  );
});

test('the speed test is off while a sync runs that started after the settings were read', async () => {
  // The last mod's files are held, so the sync stays on until they are let go.
  await fake.command('stall /mods/9103/files/* 0');
  await app.clickButton('Servers', '//header');
  await app.waitForText('3 mods to download');
  await app.clickButton('Sync mods');
  await waitFor(() => app.run('return document.querySelector(".sync-progress") !== null'), 'the sync running');

  await app.clickButton('Settings', '//header');
  await app.clickButton('Mods and downloads');
  const runButton = `${Launcher.pane('Download speed')}//button[normalize-space()="Run speed test"]`;
  const disabled = () =>
    app.run('return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue?.disabled ?? null', runButton);
  assert.equal(await disabled(), true, 'off while the sync runs');
  await app.screenshot('speed-test-during-sync');

  await fake.command('clear');
  await fake.command('release');
  await waitFor(async () => (await disabled()) === false, 'the button on once the sync has finished', 30000);
  assert.ok(!(await app.text()).includes('wait for the mod sync to finish first'));
});
