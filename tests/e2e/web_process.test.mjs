// WebKit's web process ending under the page (a crash, a kill, the system
// short of memory): the window loads its page again, a few times a minute at
// most; a page that keeps ending leaves a plain message in the window.
// WebDriver gives up its session with the first ended page, so the page is
// seen coming back by what it does at its start: it asks the community for
// the signed-in player.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { FakeCommunity, Launcher, waitFor } from './harness.mjs';

let fake;
let app;
before(async () => {
  fake = await FakeCommunity.start();
  app = await Launcher.start('web-process', { settings: { base_url: fake.url, setup_version: 2 } });
  await app.signIn();
  await app.waitForText('Demo Operations');
});
after(async () => {
  await app?.stop();
  await fake?.stop();
});

const reloaded = /^\S+ \S+ WARN +the page's web process ended \(it crashed\); loading the page again$/;
const gaveUp =
  /^\S+ \S+ ERROR +the page's web process ended \(it crashed\) \d+ times within a minute; the window shows a message instead of the page$/;
const lines = (pattern) => app.log().split('\n').filter((l) => pattern.test(l));
// How many lines of the log match `pattern`, a repeat the log folded into a
// note counted as the lines it stands for.
function count(pattern) {
  let n = 0;
  let last = false;
  for (const line of app.log().split('\n')) {
    const folded = /^\S+ \S+ INFO +\(the line before came (\d+) more times?\)$/.exec(line);
    if (folded) {
      if (last) n += Number(folded[1]);
      continue;
    }
    last = pattern.test(line);
    if (last) n += 1;
  }
  return n;
}
// How many times a page asked the community for the player: once at each start.
const pageStarts = async () => (await fake.requests('/me')).filter((r) => r.method === 'GET' && r.route === '/me').length;

// Ends the page's web process as a crash would.
function crashWebProcess() {
  const pids = app.webProcesses();
  assert.ok(pids.length > 0, 'the launcher runs a web process');
  for (const pid of pids) process.kill(pid, 'SIGKILL');
}

test('a web process that ends is replaced and the page comes back', async () => {
  const started = await waitFor(pageStarts, 'the page to ask for the player');
  crashWebProcess();
  await waitFor(() => count(reloaded) === 1, 'the WARN line of the ended web process');
  await waitFor(async () => (await pageStarts()) > started, 'the page to start again', 30000);
  await app.screenshot('page-back');
});

test('a page that keeps ending leaves a plain message in the window', async () => {
  // Each page is ended once it has started (an end while WebKit is still
  // starting its process ends the launcher through WebKit's own fatal error,
  // which the launcher can't prevent), until the launcher stops loading it:
  // well within a minute on any machine.
  for (let round = 0; lines(gaveUp).length === 0; round++) {
    assert.ok(round < 10, 'the launcher stops loading the page');
    const started = await pageStarts();
    crashWebProcess();
    await waitFor(async () => lines(gaveUp).length > 0 || (await pageStarts()) > started, 'the page again or the message', 30000);
  }
  assert.ok(count(reloaded) >= 3, 'the page came back a few times first');
  assert.deepEqual(app.webProcesses(), [], 'no page is loaded any more');
  await app.screenshot('page-stopped');
});
