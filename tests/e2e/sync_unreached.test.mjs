// The community goes away just before a sync asks it for anything and in the
// middle of a download, in the smallest window (860 x 560): the sync ends
// with errors, the server list says at once that the community can't be
// reached, and each failed mod's row says in one plain sentence what couldn't
// be fetched and that syncing again resumes it, the launcher's text (each
// failure said once) behind Details and in the log. Once the community
// answers again, the rows are clean, and syncing again finishes the job.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { FakeCommunity, Launcher, waitFor } from './harness.mjs';

let fake;
let app;
// The launcher's sign-in and the community's port, for the community when it
// answers again.
let token;
let port;

before(async () => {
  fake = await FakeCommunity.start();
  port = new URL(fake.url).port;
  app = await Launcher.start('sync-unreached', {
    settings: (l) => ({ base_url: fake.url, setup_version: 2, mods_dir: join(l.env.HOME, 'ArmaMods') }),
  });
  await app.resizeWindow(860, 560);
  await app.signIn();
  await app.waitForText('Demo Operations');
  token = (await fake.requests('/servers')).at(-1).authorization.replace(/^Bearer /, '');
});
after(async () => {
  await app?.stop();
  await fake?.stop();
});

const seen = () =>
  app.run(`
    const text = (el) => el ? el.textContent.replace(/\\s+/g, ' ').trim() : null;
    const strip = document.querySelector('.server-page .strip');
    return {
      strip: text(strip),
      checking: !strip || !!strip.querySelector('.spin'),
      rows: Object.fromEntries([...document.querySelectorAll('.item:not(.dlc)')].map((r) =>
        [r.querySelector('.modname').textContent, text(r)])),
      mods: text([...document.querySelectorAll('.list .group')].find((g) => g.querySelector('h3').textContent === 'Mods')
        ?.querySelector('.muted')),
      notices: [...document.querySelectorAll('.offline')].map(text),
      errors: [...document.querySelectorAll('.error-box')].map(text),
      listBusy: document.querySelector('button[aria-label="Refresh servers"]').disabled,
      eyebrow: text(document.querySelector('.hero .eyebrow')),
      name: text(document.querySelector('.hero h1')),
      page: text(document.getElementById('app')),
    };`);

// Scrolls the mod list into the window and lets it be painted there.
const listInView = () =>
  app.runAsync(`
    const done = arguments[arguments.length - 1];
    document.querySelector('.list').scrollIntoView({ block: 'start' });
    requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`);

const gone = "the community couldn't be reached. Sync again to resume it.";

// The row of a mod that failed for want of a reply: one plain sentence, then
// Details, its size and "Failed", and none of the launcher's words.
function assertUnreachedRow(row, sentence) {
  assert.ok(row.includes(`${sentence} Details `), row);
  assert.match(row, / Failed$/);
  assert.equal(row.split("couldn't be reached").length, 2, `said once: ${row}`);
  assert.ok(!row.includes("couldn't reach"), row);
}

// What the launcher wrote about the failure says each thing once.
function assertSaidOnce(cause) {
  assert.match(cause, new RegExp(`couldn't reach http://127\\.0\\.0\\.1:${port}: \\S`));
  const layers = cause.split(': ');
  assert.equal(new Set(layers).size, layers.length, `a layer repeats: ${cause}`);
}

async function detailsOf(name) {
  return app.run(
    `const row = [...document.querySelectorAll('.item')].find((r) => r.querySelector('.modname')?.textContent === arguments[0]);
     [...row.querySelectorAll('button')].find((b) => b.textContent === 'Details').click();
     return new Promise((resolve) => requestAnimationFrame(() => resolve(row.querySelector('.cause').textContent)));`,
    name,
  );
}

async function finishedWithErrors() {
  await waitFor(
    async () => {
      const s = await seen();
      return s.strip?.startsWith('Sync finished with errors') && !s.checking;
    },
    'the sync to end with errors',
    60000,
  );
  // The list asks the community at once, not at its next 30-s refresh.
  return waitFor(
    async () => {
      const s = await seen();
      return s.notices.length === 1 && !s.listBusy && s;
    },
    'the offline notice',
    20000,
  );
}

// The community answers again and the player presses the offline notice's
// Retry: pressed until the list is current again, as the page's own refresh
// may reach the community first and take the notice away, and a press while
// a refresh runs finds Retry off.
async function answersAgain() {
  fake = await FakeCommunity.start(['--port', port, '--token', token]);
  return waitFor(
    async () => {
      const s = await seen();
      // The list is current again: the view's eyebrow says the server's state, not "Last known".
      if (s.notices.length === 0 && !s.eyebrow?.startsWith('Last known') && !s.listBusy && !s.checking) return s;
      await app.run(`[...document.querySelectorAll('aside .offline button:not([disabled])')]
        .find((b) => b.textContent.trim() === 'Retry')?.click(); return null;`);
      return false;
    },
    'the community back',
    30000,
  );
}

function assertClean(s) {
  assert.deepEqual(s.errors, []);
  for (const row of Object.values(s.rows)) {
    assert.ok(!row.includes("couldn't"), row);
    assert.ok(!row.endsWith('Failed'), row);
  }
}

test('stopped just before a sync: the list says it at once, each row in one plain sentence', async () => {
  await waitFor(async () => (await seen()).strip?.includes('mods to download'), 'the first check');
  // Every request of a mod waits: the sync has its server list, then the
  // community goes while it asks for the mods' file lists.
  await fake.command('delay /mods/* 600000');
  await app.clickButton('Sync mods');
  await waitFor(async () => (await fake.requests('/mods/*')).length > 0, 'the sync asking for a file list');
  await fake.kill();

  const s = await finishedWithErrors();
  assert.match(s.notices[0], /^Can't reach Tavro Demo Community Check your internet connection/);
  assert.deepEqual(s.errors, [], 'no error box beside it');
  for (const name of ['Demo Core', 'Demo Maps', 'ACRE2 (demo)']) {
    assertUnreachedRow(s.rows[name], `Couldn't load this mod's file list: ${gone}`);
  }
  assert.ok(!s.page.includes("couldn't reach"), 'the launcher text waits behind Details');
  assert.match(s.mods, /^3 in load order · [\d.]+ KB to download$/, 'what is left to fetch');
  await listInView();
  await app.screenshot('rows-stopped-before');

  assertSaidOnce(await detailsOf('Demo Core'));
  const logged = app.log().split('\n').find((l) => l.includes('INFO  sync finished:'));
  assert.ok(logged?.includes(`couldn't reach http://127.0.0.1:${port}`), 'the sync and its failures are in the log');
});

test('once the community answers again, the rows are clean', async () => {
  const s = await answersAgain();
  assert.equal(s.eyebrow, 'Online');
  assertClean(s);
  assert.match(s.rows['Demo Core'], / Download [\d.]+ KB$/);
  assert.equal(s.strip, 'Sync finished with errors Re-check', 'the sync still ended with errors');
});

test('stopped during a download: the file, that the community could not be reached, and Sync resumes it', async () => {
  await app.selectServer('Demo Training');
  await waitFor(async () => {
    const s = await seen();
    return s.name === 'Demo Training' && !s.checking;
  }, 'the server view of Demo Training');
  // The large file stops coming after 3 MiB, then the community goes.
  await fake.command('stall /mods/9104/files/addons/demo_terrain_data.pbo 3145728');
  await app.clickButton('Sync mods');
  await waitFor(async () => (await seen()).rows['Demo Terrain Data']?.includes('3.0 MB / 9.0 MB'), 'the download under way', 60000);
  await fake.kill();

  const s = await finishedWithErrors();
  assertUnreachedRow(s.rows['Demo Terrain Data'], `Couldn't download addons/demo_terrain_data.pbo: ${gone}`);
  assert.deepEqual(s.errors, []);
  assert.ok(!s.mods.includes('0 B'), s.mods);
  await listInView();
  await app.screenshot('rows-stopped-during');
  const cause = await detailsOf('Demo Terrain Data');
  assert.ok(cause.startsWith('downloading addons/demo_terrain_data.pbo: '), cause);
  assertSaidOnce(cause);

  const back = await answersAgain();
  assertClean(back);
  await listInView();
  await app.screenshot('rows-back');
  await app.clickButton('Sync mods');
  await waitFor(async () => / Up to date$/.test((await seen()).rows['Demo Terrain Data']), 'the file in place', 60000);
});
