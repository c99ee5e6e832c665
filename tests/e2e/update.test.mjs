// A community that serves a newer launcher: once the player has signed in,
// the page offers it with its download page, and nothing is logged as an
// error. The Linux build only points to the download page.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { FakeCommunity, Launcher, waitFor } from './harness.mjs';

let fake;
let app;
before(async () => {
  fake = await FakeCommunity.start();
  await fake.command('launcher-release 1.2.0');
  // A returning player whose setup is done and who is signed out.
  app = await Launcher.start('update', { settings: { base_url: fake.url, setup_version: 2 } });
});
after(async () => {
  await app?.stop();
  await fake?.stop();
});

const notBuilt = "this part of the launcher isn't built yet";

const banner = () => app.textOf('.update');

test('after sign-in the banner offers the newer launcher and its download page', async () => {
  await app.waitForText('Sign in to the demo');
  await app.recordPageCommands({ answerNull: ['open_url'] });
  await app.signIn();
  await app.waitForText('Demo Operations');
  await waitFor(async () => (await banner())?.startsWith('Update available:'), 'the update banner');
  const text = await banner();
  assert.ok(text.startsWith('Update available: Tavro Launcher 1.2.0 (you have 1.0.0).'), text);
  assert.ok(!text.includes('Update and restart'), 'this build does not install by itself');
  const [check] = await app.pageCommands('check_update');
  assert.deepEqual(check.reply, { ok: true, value: { version: '1.2.0', url: `${fake.url}/download`, auto: false } });
  assert.equal((await fake.requests('/info')).at(-1).authorization, '', 'the check sends no token');

  await app.clickButton('Download');
  const opened = await waitFor(async () => {
    const calls = await app.pageCommands('open_url');
    return calls.length > 0 && calls;
  }, 'the download page to be opened');
  assert.deepEqual(opened.map((c) => c.args), [{ url: `${fake.url}/download` }]);
  await app.screenshot('update-banner');

  // A command whose part of the launcher is still being built says so at
  // INFO only; nothing has logged an error since the start.
  const all = await app.pageCommands();
  const unbuilt = all.filter((c) => c.reply && !c.reply.ok && c.reply.error?.message === notBuilt);
  assert.ok(!unbuilt.some((c) => c.cmd.includes('update')), 'the update commands are built');
  const errors = app.log().split('\n').filter((line) => / ERROR /.test(line));
  assert.deepEqual(errors, [], `nothing is logged as an error (unbuilt: ${unbuilt.map((c) => c.cmd).join(', ')})`);

  await app.clickWhere('//div[contains(@class, "update")]//button[normalize-space()="Later"]', 'the Later button');
  await waitFor(async () => (await banner()) === null, 'the banner to go');
});
