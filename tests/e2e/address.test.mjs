// Community addresses that can't be used: the community step says why,
// stays where it is and saves nothing; an address that isn't one and an
// address where nothing answers are said in plain words first (the latter in
// the smallest window, 860 x 560), the launcher's text behind Details; a good
// address then goes on.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { FakeCommunity, Launcher, waitFor } from './harness.mjs';

let fake;
let app;
before(async () => {
  fake = await FakeCommunity.start();
  app = await Launcher.start('address');
});
after(async () => {
  await app?.stop();
  await fake?.stop();
});

const errorBox = () => app.run('return document.querySelector(".error-box")?.textContent ?? null');

// The text of an error box shown since the last call, once the check has ended.
async function newError(what) {
  return waitFor(
    () =>
      app.run(
        'const box = document.querySelector(".error-box:not([data-seen])");' +
          'if (!box || document.querySelector("button[type=submit]").disabled) return null;' +
          'box.dataset.seen = "1"; return box.textContent;',
      ),
    what,
  );
}

async function submit(address) {
  await app.type('#community-address', address);
  await app.clickButton('Continue');
}

test('an unusable address shows why and saves nothing', async () => {
  await app.waitForText('Choose your community');
  const cases = [
    // A web server that is no community.
    [`${fake.url}/not-a-community`, 'the community info isn\'t available (the launcher may be turned off on this server)'],
    // Plain http only on this computer.
    ['http://example.org', 'the address must start with https://'],
    ['http://localhost.example.org', 'the address must start with https://'],
    ['ftp://127.0.0.1', 'the address must start with https://'],
    [' / ', 'enter your community\'s Tavro address'],
    ['https://[::1', "That isn't a valid web address. Check it for typing mistakes. Details"],
  ];
  for (const [address, expected] of cases) {
    await submit(address);
    const shown = await newError(`the error for ${address}`);
    if (expected instanceof RegExp) assert.match(shown, expected, address);
    else assert.equal(shown, expected, address);
    assert.equal(await app.run('return document.getElementById("community-address").value'), address);
  }
  assert.equal(app.settings()?.base_url ?? null, null, 'no address was saved');
  const asked = (await fake.requests()).map((r) => r.target);
  assert.deepEqual(asked, ['/not-a-community/api/launcher/v1/info'], 'only the first address reached the fake');
});

test("an address that isn't one leads with a plain sentence, the parser's words behind Details", async () => {
  await submit('play.exa mple.org');
  assert.equal(await newError('the error'), "That isn't a valid web address. Check it for typing mistakes. Details");
  await app.clickButton('Details', '//div[contains(@class, "error-box")]');
  const cause = "that isn't a valid web address: invalid domain character";
  assert.equal(await app.textOf('.error-box .cause'), cause);
  assert.ok(app.log().includes(` ERROR ${cause}`), 'and in the log');
  await app.screenshot('address-invalid');
});

test('an address where nothing answers leads with plain words, the cause behind Details', async () => {
  await app.resizeWindow(860, 560);
  await submit('http://127.0.0.1:1');
  const notice = () => app.textOf('.panel .offline');
  const plain = await waitFor(
    async () => !(await app.run('return document.querySelector("button[type=submit]").disabled')) && (await notice()),
    'the notice',
  );
  assert.equal(plain, "Can't reach http://127.0.0.1:1 Check your internet connection and the address, then press Continue. Details");
  assert.equal(await errorBox(), null, 'no error box');
  assert.ok(!(await app.text()).includes("couldn't reach"), 'the transport text waits');
  await app.screenshot('address-unreachable');
  await app.clickButton('Details', '//div[contains(@class, "offline")]');
  assert.match(await app.textOf('.panel .offline .cause'), /^couldn't reach http:\/\/127\.0\.0\.1:1: ./);
  assert.ok(app.log().split('\n').some((l) => / ERROR couldn't reach http:\/\/127\.0\.0\.1:1: /.test(l)), 'and in the log');
  assert.equal(app.settings()?.base_url ?? null, null, 'nothing was saved');
});

test('after an error a good address goes on to the sign-in step', async () => {
  await submit(`  ${fake.url}/ `);
  await app.waitForText('Tavro Demo Community');
  await app.waitForText('Sign in to the demo');
  assert.equal(await errorBox(), null);
  assert.equal(app.settings().base_url, fake.url);
});
