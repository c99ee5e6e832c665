// Sync mods while the community doesn't answer, in the smallest window
// (860 x 560), after the server's mods were synced once: the sync that ends
// with errors carries no success mark, and the screen says once, in the
// offline notice, that the community can't be reached. Once the community
// answers again, nothing of that failure is left but the sync's outcome.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { FakeCommunity, Launcher, waitFor } from './harness.mjs';

let fake;
let app;
// The launcher's sign-in, for the community when it answers again.
let token;

before(async () => {
  fake = await FakeCommunity.start();
  app = await Launcher.start('offline-sync', {
    settings: (l) => ({ base_url: fake.url, setup_version: 2, mods_dir: join(l.env.HOME, 'ArmaMods') }),
  });
  await app.resizeWindow(860, 560);
  await app.signIn();
  await app.waitForText('Demo Operations');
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
      stripChecking: !!strip.querySelector('.spin'),
      successMark: !!strip.querySelector('.check') || strip.classList.contains('good'),
      notices: [...document.querySelectorAll('.offline')].map(text),
      errors: [...document.querySelectorAll('.error-box')].map(text),
      listBusy: document.querySelector('button[aria-label="Refresh servers"]').disabled,
      eyebrow: text(document.querySelector('.hero .eyebrow')),
      page: text(document.getElementById('app')),
    };`);

test('synced while the community answers, the server is ready to play', async () => {
  await app.clickButton('Sync mods');
  await app.waitForText('Ready to play', 60000);
  const s = await seen();
  assert.equal(s.successMark, true, 'the success mark where all is well');
  token = (await fake.requests('/servers')).at(-1).authorization.replace(/^Bearer /, '');
});

test('Sync mods while the community is silent: no success mark, and one notice', async () => {
  await fake.stop();
  // The launcher keeps the list it fetched for a few seconds; Sync mods is
  // pressed until a sync asks the community and ends for want of a reply.
  await waitFor(
    async () => {
      const s = await seen();
      if (s.strip?.startsWith('Sync finished with errors') && !s.stripChecking && !s.listBusy) return true;
      await app.run('[...document.querySelectorAll(".server-page button.sync:not([disabled])")].forEach((b) => b.click()); return null;');
      return false;
    },
    'a sync that could not reach the community',
    60000,
  );
  const s = await seen();
  assert.equal(s.successMark, false, 'a sync that ended with errors has no success mark');
  assert.equal(s.notices.length, 1, `one offline notice: ${JSON.stringify(s.notices)}`);
  assert.match(s.notices[0], /^Can't reach Tavro Demo Community Check your internet connection/);
  assert.deepEqual(s.errors, [], 'no error box beside it');
  assert.ok(!s.page.includes("couldn't reach"), 'the transport text waits behind Details');
  await app.screenshot('sync-offline');

  // Its Details is a link button like every other, in the theme's link colour.
  const details = await app.run(
    'const b = [...document.querySelectorAll(".offline button")].find((e) => e.textContent === "Details");' +
      'return getComputedStyle(b).color;',
  );
  const link = await app.run(
    'const b = document.createElement("button"); b.className = "link"; document.body.append(b);' +
      'const c = getComputedStyle(b).color; b.remove(); return c;',
  );
  assert.equal(details, link);
  assert.equal(link, 'rgb(56, 189, 248)');
});

test('once the community answers again, the failure that only said so is gone', async () => {
  fake = await FakeCommunity.start(['--port', new URL(fake.url).port, '--token', token]);
  await app.clickWhere('//button[@aria-label="Refresh servers" and not(@disabled)]', 'the list refresh');
  await waitFor(async () => {
    const s = await seen();
    return s.notices.length === 0 && s.eyebrow === 'Online' && !s.listBusy && !s.stripChecking;
  }, 'the community back');
  await app.clickButton('Re-check');
  await waitFor(async () => !(await seen()).stripChecking, 'the check');
  const s = await seen();
  assert.deepEqual(s.errors, [], 'no error box is left');
  assert.deepEqual(s.notices, []);
  assert.equal(s.successMark, false, 'the sync still ended with errors');
  await app.screenshot('sync-back-online');
});
