// Second launches: the running window takes the link and the page hears it.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { Launcher, waitFor } from './harness.mjs';

const link = 'tavro://join?server=7&community=play.example.org';
const parsed = { session: null, server: '7', community: 'play.example.org' };
let app;
before(async () => {
  app = await Launcher.start('links');
});
after(async () => {
  await app?.stop();
});

const answered = async (cmd) => (await app.pageCommands(cmd)).filter((c) => c.reply);

test('a second launch without a link hands over and ends', async () => {
  assert.equal(await app.secondLaunch([]), 0);
  assert.equal((await app.invoke('app_state')).ok, true, 'the first window keeps running');
});

test('a second launch with a join link makes the first instance emit "join-link"', async () => {
  await app.recordPageCommands();
  assert.equal(await app.secondLaunch([link]), 0);
  // The page answers every "join-link" event by taking the pending link; a
  // lone link argument is delivered twice (the link facility's event, then
  // the argument scan).
  const takes = await waitFor(async () => {
    const done = await answered('take_join_link');
    return done.length >= 2 && done;
  }, 'the page to take the link after two "join-link" events').catch(async (err) => {
    const sent = await app.pageCommands();
    const pending = await app.invoke('take_join_link');
    throw new Error(`${err.message}; the page sent ${JSON.stringify(sent)}; pending ${JSON.stringify(pending)}`);
  });
  assert.equal(takes.length, 2);
  assert.deepEqual(takes[0].reply, { ok: true, value: parsed });
  assert.equal(takes[1].reply.ok, true);
  assert.deepEqual((await app.invoke('take_join_link')).value, null, 'nothing left pending');
  await app.screenshot('join-link');
});

test("a second launch with GTK's own option hands over; one with an unknown option is refused and hands nothing over", async () => {
  assert.equal(await app.secondLaunch(['--class=Tavro']), 0);
  assert.equal(await app.secondLaunch(['--no-such-option', link]), 2);
  assert.deepEqual((await app.invoke('take_join_link')).value, null, 'no link was handed over');
  assert.equal((await app.invoke('app_state')).ok, true, 'the first window keeps running');
});
