// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { fireEvent, screen } from '@testing-library/svelte';
import EdenEditorPane from './EdenEditorPane.svelte';
import type { AppSnapshot, Settings } from '../lib/types';
import { FakeLauncher, settle } from '../test/fake-launcher';
import { removeFakeWebkit } from '../test/fake-webkit';
import { showPane } from '../test/show-pane';
import * as records from '../test/records';

afterEach(removeFakeWebkit);

const text = (el: Element | null) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim();
const app = (settings: Partial<Settings> = {}, over: Partial<AppSnapshot> = {}) =>
  records.snapshot({ eden_available: true, ...over }, settings);
const box = (name: string) => screen.getByRole('checkbox', { name }) as HTMLInputElement;
const toolsBox = () => box("Let the community's AI mission tools work in the Eden editor");
const reviewsBox = () => box('Guided reviews from the website');
const lines = () => [...document.querySelectorAll('p')].map(text);
const connecting = 'The editor connects once you start the game with Play without connecting.';

describe('Eden editor', () => {
  it('shows both switches with what they do, and where the bold words are', () => {
    new FakeLauncher();
    showPane(EdenEditorPane, app({ eden_bridge: false, eden_reviews: true }));
    expect(text(document.querySelector('.eyebrow'))).toBe('Mission making');
    expect(text(document.querySelector('h2'))).toBe('Eden editor');
    expect(toolsBox().checked).toBe(false);
    expect(reviewsBox().checked).toBe(true);
    expect([...document.querySelectorAll('strong')].map(text)).toEqual(['Play without connecting', 'Review in Eden']);
    expect(lines()[0]).toMatch(
      /^When this is on, Play without connecting loads a small editor addon, .* Nothing is loaded when you join a server\.$/,
    );
    expect(lines()[1]).toMatch(/^For mission reviewers\. .* only the review's own commands get through\.$/);
  });

  it.each([
    [false, false, false, null],
    [true, false, false, connecting],
    [false, true, false, connecting],
    [true, true, true, 'The editor is connected.'],
  ])('tools %s, reviews %s, connected %s: the connection line is %s', (bridge, reviews, connected, line) => {
    new FakeLauncher();
    showPane(EdenEditorPane, app({ eden_bridge: bridge, eden_reviews: reviews }, { eden_connected: connected }));
    expect(lines().length).toBe(line === null ? 2 : 3);
    if (line !== null) expect(lines()[2]).toBe(line);
  });

  it('stores a change, then reloads the snapshot; both boxes wait meanwhile', async () => {
    const fake = new FakeLauncher().reply('set_eden_reviews', null);
    const held = fake.hold('set_eden_bridge');
    const pane = showPane(EdenEditorPane, app({ eden_bridge: false }));
    pane.reloadsTo(app({ eden_bridge: true }, { eden_connected: true }));
    await fireEvent.click(toolsBox());
    await settle();
    expect(fake.argsOf('set_eden_bridge')).toEqual([{ enabled: true }]);
    expect(toolsBox().disabled).toBe(true);
    expect(reviewsBox().disabled).toBe(true);
    held.resolve(null);
    await settle();
    expect(pane.onChanged).toHaveBeenCalledTimes(1);
    expect(toolsBox().disabled).toBe(false);
    expect(toolsBox().checked).toBe(true);
    expect(lines()[2]).toBe('The editor is connected.');

    await fireEvent.click(reviewsBox());
    await settle();
    expect(fake.argsOf('set_eden_reviews')).toEqual([{ enabled: false }]);
    expect(fake.commands()).toEqual(['set_eden_bridge', 'set_eden_reviews']);
  });

  it('says why a change failed and leaves the box as the setting is', async () => {
    const refusal = { kind: 'error', message: "this launcher build doesn't include the Eden bridge" };
    new FakeLauncher().refuse('set_eden_bridge', refusal);
    const pane = showPane(EdenEditorPane, app({ eden_bridge: false }));
    await fireEvent.click(toolsBox());
    await settle();
    expect(text(document.querySelector('.error-box'))).toBe("this launcher build doesn't include the Eden bridge");
    expect(toolsBox().checked).toBe(false);
    expect(toolsBox().disabled).toBe(false);
    expect(pane.onChanged).not.toHaveBeenCalled();
  });

  it('counts a failed reload as a failed change', async () => {
    new FakeLauncher().reply('set_eden_reviews', null);
    const pane = showPane(EdenEditorPane, app({ eden_reviews: true }));
    pane.onChanged.mockRejectedValueOnce({ kind: 'error', message: 'the launcher stopped answering' });
    await fireEvent.click(reviewsBox());
    await settle();
    expect(text(document.querySelector('.error-box'))).toBe('the launcher stopped answering');
    expect(reviewsBox().checked).toBe(false); // stored; only the reload failed
  });

  it('empties its error box at the next change', async () => {
    const fake = new FakeLauncher().refuse('set_eden_reviews', { kind: 'error', message: 'disk full' });
    showPane(EdenEditorPane, app());
    await fireEvent.click(reviewsBox());
    await settle();
    expect(document.querySelector('.error-box')).not.toBeNull();
    fake.reply('set_eden_reviews', null);
    await fireEvent.click(reviewsBox());
    await settle();
    expect(document.querySelector('.error-box')).toBeNull();
  });
});
