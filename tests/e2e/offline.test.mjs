// The community stops answering. The screen shows one offline state with
// Retry, in the server list, instead of the transport's text, which waits
// behind Details and in the log; the server view, whose checks fail the same
// way, adds no second one. A list kept from before, or restored at start,
// claims no server is online. Once the community answers again, Retry brings
// it all back.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { FakeCommunity, Launcher, waitFor } from './harness.mjs';

const okColour = 'rgb(52, 211, 153)';
let fake;
let app;
// The launcher's sign-in, for the community when it answers again.
let token;

before(async () => {
  fake = await FakeCommunity.start();
  app = await Launcher.start('offline', { settings: { base_url: fake.url, setup_version: 2 } });
  await app.signIn();
  await app.waitForText('Demo Operations');
  // The column beside the list is drawn once what comes with the first
  // refresh is in, or after a short wait.
  await waitFor(async () => (await seen()).eyebrow !== null, 'the server view');
});
after(async () => {
  await app?.stop();
  await fake?.stop();
});

// What the player sees of the list and the view, as the engine drew it.
const seen = () =>
  app.run(`
    const text = (el) => el ? el.textContent.replace(/\\s+/g, ' ').trim() : null;
    const dots = [...document.querySelectorAll('aside button.server')].map((b) => ({
      name: text(b.querySelector('.name')), title: b.querySelector('.dot').title,
      colour: getComputedStyle(b.querySelector('.dot')).backgroundColor }));
    return {
      dots,
      listNotice: text(document.querySelector('aside .offline')),
      listErrors: document.querySelectorAll('aside .error-box').length,
      viewNotice: text(document.querySelector('.server-page .offline')),
      viewErrors: [...document.querySelectorAll('.server-page .error-box')].map(text),
      viewChecking: text(document.querySelector('.server-page .strip'))?.includes('Checking your mods') ?? true,
      eyebrow: text(document.querySelector('.hero .eyebrow')),
      eyebrowDot: (() => {
        const dot = document.querySelector('.hero .eyebrow .dot');
        return dot ? getComputedStyle(dot).backgroundColor : null;
      })(),
      page: text(document.getElementById('app')),
    };`);

function assertOffline(s, where) {
  assert.match(s.listNotice ?? '', /^Can't reach Tavro Demo Community Check your internet connection/, where);
  assert.equal(s.listErrors, 0, `${where}: no raw error box in the list`);
  assert.equal(s.viewNotice, null, `${where}: the server view adds no second offline notice`);
  assert.deepEqual(s.viewErrors, [], `${where}: nor an error box`);
  assert.ok(!s.page.includes("couldn't reach"), `${where}: the transport's text is not shown`);
  assert.ok(s.dots.length > 0);
  for (const dot of s.dots) {
    assert.notEqual(dot.colour, okColour, `${where}: ${dot.name} shows no green dot`);
    assert.match(dot.title, /^Last known: /, `${where}: ${dot.name}`);
  }
}

test('a community that stops answering shows the offline state once, in the list', async () => {
  const current = await seen();
  assert.equal(current.dots.find((d) => d.name === 'Demo Operations').colour, okColour, 'online while current');
  token = (await fake.requests('/servers')).at(-1).authorization.replace(/^Bearer /, '');
  await fake.stop();

  // A refresh within two seconds of the last one is answered from the
  // launcher's cache; press until one goes out.
  await waitFor(async () => {
    if ((await seen()).listNotice) return true;
    await app.run('document.querySelector("button[aria-label=\\"Refresh servers\\"]:not([disabled])")?.click(); return null;');
    return false;
  }, 'the offline state in the list');
  // The server view's check uses a list the launcher keeps for ten seconds:
  // checked again until the community's silence reaches it too.
  await app.recordPageCommands();
  const unreached = async () =>
    (await app.pageCommands('server_status')).some((c) => c.reply && !c.reply.ok && JSON.stringify(c.reply.error).includes("couldn't reach "));
  await waitFor(
    async () => {
      if ((await unreached()) && !(await seen()).viewChecking) return true;
      await app.run('[...document.querySelectorAll(".strip button:not([disabled])")].find((b) => b.textContent === "Re-check")?.click(); return null;');
      return false;
    },
    'the server view to find the community silent',
    30000,
  );
  const s = await seen();
  assertOffline(s, 'after a failed refresh');
  assert.equal(s.eyebrow, 'Last known: Online');
  assert.notEqual(s.eyebrowDot, okColour);
  await app.screenshot('offline');

  await app.clickButton('Details', '//aside');
  const cause = await app.run('return document.querySelector("aside .offline .cause").textContent');
  assert.match(cause, new RegExp(`^couldn't reach ${fake.url.replace(/[.]/g, '\\.')}: `));
  assert.ok(
    app.log().split('\n').some((l) => / ERROR couldn't reach /.test(l)),
    'the cause is in the launcher log',
  );
});

test('started while the community is down, the restored list is not current', async () => {
  await app.restart();
  await app.waitForText('Demo Operations');
  await waitFor(async () => {
    const s = await seen();
    return s.listNotice && !s.viewChecking;
  }, 'the offline state after the start, with the server view checked');
  const s = await seen();
  assertOffline(s, 'after a start');
  assert.equal(s.eyebrow, 'Last known: Online');
  await app.screenshot('offline-start');
});

test('Retry in the list brings the list and the server view back once the community answers', async () => {
  fake = await FakeCommunity.start(['--port', new URL(fake.url).port, '--token', token]);

  await app.clickButton('Retry', '//aside');
  await waitFor(async () => {
    const s = await seen();
    return !s.listNotice && !s.viewNotice && s.eyebrow === 'Online';
  }, 'the list and the view back');
  const s = await seen();
  assert.equal(s.dots.find((d) => d.name === 'Demo Operations').colour, okColour);
  assert.equal(s.dots.find((d) => d.name === 'Demo Operations').title, 'Online');
  assert.equal(s.eyebrowDot, okColour);
  assert.ok((await fake.requests('/servers')).length > 0, 'the list came from the community');
  await app.screenshot('back-online');
});
