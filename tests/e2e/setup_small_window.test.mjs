// A new player on a machine without Steam, in the smallest window (860 x 560):
// the setup says that Arma 3 wasn't found as guidance, not as an error, and
// every step fits the window's width and can be left both ways, its buttons
// scrolled to as a player would; then the getting-started checklist reads as
// rows of text, only the done ones muted.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { FakeCommunity, Launcher, waitFor } from './harness.mjs';

let fake;
let app;
let armaExe;

before(async () => {
  fake = await FakeCommunity.start();
  app = await Launcher.start('setup-small', {
    prepare: (l) => {
      // Arma 3 copied by hand, outside any Steam library.
      const folder = join(l.env.HOME, 'Games/Arma 3');
      mkdirSync(folder, { recursive: true });
      armaExe = join(folder, 'arma3_x64.exe');
      writeFileSync(armaExe, 'MZ');
    },
    settings: () => ({ base_url: fake.url }),
  });
  await app.resizeWindow(860, 560);
  await app.signIn();
  await app.waitForText('Step 1 of 7');
});
after(async () => {
  await app?.stop();
  await fake?.stop();
});

const steps = ['Arma 3', 'Proton', 'Mods you already have', 'Arma profile', 'TeamSpeak', 'Download speed', 'All set'];
const heading = () => app.run('return document.querySelector(".wizard .main h1")?.textContent ?? null');
const footButton = (caption) =>
  `//div[contains(@class, "foot")]/button[normalize-space()="${caption}" and not(@disabled)]`;

// How the step lies in the window, with the foot's button `caption` scrolled
// into view as a player would scroll to it.
const layout = (caption) =>
  app.run(
    `const wizard = document.querySelector('.wizard');
     const card = wizard.querySelector('.panel').getBoundingClientRect();
     const button = [...wizard.querySelectorAll('.foot button')].find((b) => b.textContent.trim() === arguments[0]);
     button.scrollIntoView({ block: 'nearest' });
     const r = button.getBoundingClientRect();
     const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
     return { width: innerWidth, height: innerHeight, scrollWidth: wizard.scrollWidth, clientWidth: wizard.clientWidth,
              page: document.documentElement.scrollWidth, card: { left: card.left, right: card.right },
              button: { top: r.top, bottom: r.bottom, left: r.left, right: r.right }, reached: button.contains(hit) };`,
    caption,
  );

async function assertFits(step, caption) {
  const l = await layout(caption);
  const where = `${step}, "${caption}"`;
  assert.deepEqual([l.width, l.height], [860, 560]);
  assert.ok(l.scrollWidth <= l.clientWidth, `${where}: nothing runs past the window's width (${l.scrollWidth} in ${l.clientWidth})`);
  assert.ok(l.page <= l.width, `${where}: the page doesn't scroll sideways`);
  assert.ok(l.card.left >= 0 && l.card.right <= l.width, `${where}: the card lies within the window (${l.card.left} to ${l.card.right})`);
  // Scroll offsets are whole pixels; the layout is not.
  const b = l.button;
  const inside = b.top >= -1 && b.bottom <= l.height + 1 && b.left >= -1 && b.right <= l.width + 1;
  assert.ok(inside, `${where}: the button scrolls into the window (${JSON.stringify(b)})`);
  assert.ok(l.reached, `${where}: the button is what a click there reaches`);
}

async function press(step, caption, expected) {
  await assertFits(step, caption);
  await app.clickWhere(footButton(caption), `"${caption}" on ${step}`);
  await waitFor(async () => (await heading()) === expected, `the step "${expected}"`);
}

test('without Steam, the first step says Arma 3 was not found as guidance', async () => {
  const miss = "Couldn't find Arma 3 in Steam's libraries. Browse to arma3_x64.exe instead.";
  await app.waitForText(miss);
  const shown = await app.run(`
    const box = [...document.querySelectorAll('.wizard .body div')].find((d) => d.textContent.trim() === arguments[0]);
    return { classes: [...box.classList], colour: getComputedStyle(box).color, errors: document.querySelectorAll('.error-box').length };`,
  miss);
  assert.deepEqual(shown, { classes: ['warn-box'], colour: 'rgb(251, 191, 36)', errors: 0 });
  await app.screenshot('arma-not-found');
});

test('at 860 x 560 every step fits, and Back and Next work on each to the end', async () => {
  await app.type('#arma-exe', armaExe);
  await app.type('#mods-dir', join(app.env.HOME, 'ArmaMods'));
  for (const [i, step] of steps.entries()) {
    assert.equal(await heading(), step);
    if (i > 0) {
      await press(step, 'Back', steps[i - 1]);
      const caption = steps[i - 1] === 'Download speed' ? 'Skip' : 'Next';
      await press(steps[i - 1], caption, step);
    }
    await app.screenshot(`step-${i + 1}`);
    if (i < steps.length - 1) await press(step, step === 'Download speed' ? 'Skip' : 'Next', steps[i + 1]);
  }
  await assertFits('All set', 'Start');
  await app.clickWhere(footButton('Start'), '"Start"');
  await app.waitForText('Demo Operations');
  const settings = app.settings();
  assert.equal(settings.setup_version, 2);
  assert.equal(settings.arma_exe, armaExe);
});

test('the getting-started checklist is rows of text, only the done ones muted', async () => {
  // The report after the setup tells the community Arma 3 is set.
  await waitFor(
    async () => /^Getting started · 1 of 5 done$/i.test(await app.findText('section.getting-started .eyebrow')),
    'the checklist with the report',
  );
  const rows = await app.run(`
    return [...document.querySelectorAll('section.getting-started .items li')].map((li) => {
      const s = getComputedStyle(li.querySelector('.label'));
      return { done: li.classList.contains('done'), size: s.fontSize, transform: s.textTransform,
               spacing: s.letterSpacing, family: s.fontFamily, colour: s.color };
    });`);
  assert.equal(rows.length, 5);
  assert.equal(rows.filter((r) => r.done).length, 1);
  for (const r of rows) {
    assert.equal(r.size, '13px');
    assert.equal(r.transform, 'none');
    assert.equal(r.spacing, 'normal');
    assert.match(r.family, /^"DM Sans Variable"/);
    assert.equal(r.colour, r.done ? 'rgb(113, 113, 122)' : 'rgb(244, 244, 245)', `a ${r.done ? 'done' : 'waiting'} row`);
  }
  await app.screenshot('checklist');
});
