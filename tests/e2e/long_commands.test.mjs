// Commands that take longer than WebKit keeps its script context for the
// page's messages. WebKit makes that context for the first message, drops it
// after 10 s without one and makes a new one for the next; an answer made in
// the context its message came in, once that was dropped, was read by WebKit
// through the new one, and the launcher crashed (in WebKit's script engine,
// on the window's thread). Here each round's commands are held by the
// community well past those 10 s with no other message meanwhile, and every
// answer must still arrive, right, with the launcher alive. Every round met
// that fault, but the corruption it left crashed a launcher in about six runs
// of ten, so three launchers run the rounds side by side.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { FakeCommunity, Launcher, waitFor } from './harness.mjs';

// Past WebKit's 10 s, with room for its timer coming late on a busy machine,
// and within the 20 s the launcher gives the community's /info.
const HOLD_MS = 15000;
const LAUNCHERS = 3;
const ROUNDS = 3;
const PER_ROUND = 10;

let fake;
const apps = [];
before(async () => {
  fake = await FakeCommunity.start();
  const settings = { base_url: fake.url, setup_version: 2 };
  const started = await Promise.allSettled(
    Array.from({ length: LAUNCHERS }, (_, i) => Launcher.start(`long-commands-${i}`, { settings })),
  );
  for (const s of started) if (s.status === 'fulfilled') apps.push(s.value);
  const failed = started.find((s) => s.status === 'rejected');
  if (failed) throw failed.reason;
  await Promise.all(apps.map((app) => app.waitForText('Sign in to the demo')));
});
after(async () => {
  await Promise.all(apps.map((app) => app.stop()));
  await fake?.stop();
});

const crashed = (app) => app.log().includes('the launcher crashed');
const doneRoute = (i) => `/rounds-done-${i}/api/launcher/v1/info`;

test('answers that come after the engine dropped its context reach the page, and the launcher lives', async () => {
  await fake.command(`delay /info ${HOLD_MS}`);
  // Each page sends a round's commands at once and the next round once all
  // are answered, then one last command to an address of its own, whose
  // arrival at the community says its rounds are over. Nothing else may reach
  // the launcher's page channel meanwhile (the test waits on the community,
  // not on the pages), or the context would never sit idle.
  await Promise.all(
    apps.map((app, i) =>
      app.run(
        `const [url, rounds, perRound, done] = arguments;
         const post = (cmd, args) => window.webkit.messageHandlers.tavro.postMessage({ cmd, args })
           .then((r) => r, (e) => { try { return JSON.parse(e.message); } catch { return { rejected: String(e) }; } });
         window.__answers = [];
         const round = async (n) => {
           const answers = await Promise.all(Array.from({ length: perRound }, () => post('check_url', { url })));
           window.__answers.push(...answers);
           if (n + 1 < rounds) return round(n + 1);
           post('check_url', { url: done });
         };
         round(0);
         return null;`,
        fake.url,
        ROUNDS,
        PER_ROUND,
        `${fake.url}/rounds-done-${i}`,
      ),
    ),
  );
  const over = async (app, i) => crashed(app) || Number(await fake.command(`count ${doneRoute(i)}`)) > 0;
  await waitFor(
    async () => (await Promise.all(apps.map(over))).every(Boolean),
    'the rounds of held commands',
    ROUNDS * HOLD_MS * 3,
  );
  for (const app of apps) assert.ok(!crashed(app), `${app.name} crashed:\n${app.log()}`);
  await fake.command('clear');
  await fake.command('release');
  for (const app of apps) {
    const answers = await app.run('return window.__answers');
    assert.equal(answers.length, ROUNDS * PER_ROUND);
    for (const answer of answers) {
      assert.equal(answer.ok, true, JSON.stringify(answer));
      assert.equal(answer.value.base_url, fake.url);
      assert.equal(answer.value.info.name, 'Tavro Demo Community');
    }
    // The launcher still answers at once.
    assert.equal((await app.invoke('app_state')).ok, true);
    assert.ok(!crashed(app), `${app.name} crashed:\n${app.log()}`);
  }
});
