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

// Records every command the page sends from now on, with its reply.
function recordPageCommands() {
  return app.run(`
    // On the prototype: the handler object itself may be collected and made
    // anew between two calls.
    const proto = Object.getPrototypeOf(window.webkit.messageHandlers.tavro);
    const send = proto.postMessage;
    window.__e2eCommands = [];
    proto.postMessage = function (message) {
      const entry = { cmd: message.cmd };
      window.__e2eCommands.push(entry);
      return send.call(this, message).then((reply) => { entry.reply = reply; return reply; });
    };
    return null;`);
}

const answered = (cmd) => app.run('return window.__e2eCommands.filter((c) => c.cmd === arguments[0] && c.reply)', cmd);

test('a second launch without a link hands over and ends', async () => {
  assert.equal(await app.secondLaunch([]), 0);
  assert.equal((await app.invoke('app_state')).ok, true, 'the first window keeps running');
});

test('a second launch with a join link makes the first instance emit "join-link"', async () => {
  await recordPageCommands();
  assert.equal(await app.secondLaunch([link]), 0);
  // The page answers every "join-link" event by taking the pending link; a
  // lone link argument is delivered twice (the link facility's event, then
  // the argument scan).
  const takes = await waitFor(async () => {
    const done = await answered('take_join_link');
    return done.length >= 2 && done;
  }, 'the page to take the link after two "join-link" events').catch(async (err) => {
    const sent = await app.run('return window.__e2eCommands');
    const pending = await app.invoke('take_join_link');
    throw new Error(`${err.message}; the page sent ${JSON.stringify(sent)}; pending ${JSON.stringify(pending)}`);
  });
  assert.equal(takes.length, 2);
  assert.deepEqual(takes[0].reply, { ok: true, value: parsed });
  assert.equal(takes[1].reply.ok, true);
  assert.deepEqual((await app.invoke('take_join_link')).value, null, 'nothing left pending');
  await app.screenshot('join-link');
});
