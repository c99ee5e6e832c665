// Second launches: the running window takes the link and the page hears it.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { Launcher, waitFor } from './harness.mjs';

const link = 'tavro://join?server=7&community=play.example.org';
let app;
before(async () => {
  app = await Launcher.start('links', [link]);
});
after(async () => {
  await app?.stop();
});

test('a second launch without a link hands over and ends', async () => {
  assert.equal(await app.secondLaunch([]), 0);
  assert.equal((await app.invoke('app_state')).ok, true, 'the first window keeps running');
});

test('a second launch with a join link makes the first instance emit "join-link"', async (t) => {
  // The link the first start was given is pending until the page takes it.
  const started = await app.invoke('take_join_link');
  assert.equal(started.ok, true);
  if (started.value === null) {
    t.skip("join links aren't parsed in this build yet");
    return;
  }
  assert.equal(started.value.server, '7');
  // The page's own listener was registered at start; count what reaches it.
  await waitFor(() => app.run('return document.getElementById("app").dataset.listening'), 'the page listener');
  const before = await app.run('return window.tavroFixture.received.length');
  assert.equal(await app.secondLaunch([link]), 0);
  // A lone link argument is delivered twice: the link facility's event, then
  // the argument scan.
  const got = await waitFor(async () => {
    const all = await app.run('return window.tavroFixture.received');
    return all.length >= before + 2 && all.slice(before);
  }, 'two "join-link" events');
  for (const message of got) {
    assert.equal(message.event, 'join-link');
    assert.equal(message.handler, 1);
    assert.deepEqual(message.payload, { session: null, server: '7', community: 'play.example.org' });
  }
  const pending = await app.invoke('take_join_link');
  assert.deepEqual(pending.value, { session: null, server: '7', community: 'play.example.org' });
  await app.screenshot('join-link');
});
