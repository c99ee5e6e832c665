// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import SettingsView from './SettingsView.svelte';
import { FakeLauncher, type Answer } from '../test/fake-launcher';
import { removeFakeWebkit } from '../test/fake-webkit';
import { communityUrl, snapshot } from '../test/records';
import type { AppSnapshot } from '../lib/types';

function show(app: AppSnapshot, answers: Record<string, Answer> = {}) {
  const launcher = new FakeLauncher(answers);
  const callbacks = { onChanged: vi.fn(async () => {}), onChangeCommunity: vi.fn(), onRunSetup: vi.fn() };
  const view = render(SettingsView, { app, ...callbacks });
  return { launcher, view, ...callbacks };
}

function text(element: Element | null): string {
  return (element?.textContent ?? '').replace(/\s+/g, ' ').trim();
}

function panes(): HTMLElement[] {
  return [...document.querySelectorAll<HTMLElement>('.panes > .pane')];
}

function headings(pane: HTMLElement): string[] {
  return [...pane.querySelectorAll('h2')].map((h) => text(h));
}

async function openCommunity() {
  await fireEvent.click(screen.getByRole('button', { name: 'Community' }));
}

afterEach(removeFakeWebkit);

describe('rail', () => {
  it('starts at Game and only shows and hides sections', async () => {
    show(snapshot());
    const rail = screen.getByRole('navigation', { name: 'Settings sections' });
    const buttons = [...rail.querySelectorAll('button')];
    expect(buttons.map((b) => text(b))).toEqual([
      'Game',
      'Mods and downloads',
      'TeamSpeak',
      'Sessions and tools',
      'Community',
    ]);
    expect(buttons.map((b) => b.classList.contains('active'))).toEqual([true, false, false, false, false]);
    expect(panes().map((p) => p.hidden)).toEqual([false, true, true, true, true]);
    const before = panes();

    await fireEvent.click(buttons[3]);
    expect(buttons[3].classList.contains('active')).toBe(true);
    expect(panes().map((p) => p.hidden)).toEqual([true, true, true, false, true]);
    expect(panes()).toEqual(before);
    expect(text(rail.querySelector('p.version'))).toBe('Tavro Launcher v1.0.0');
  });

  it.each([
    ['linux', true, ['Folders', 'Proton', 'Arma profile', 'Launch options'], ['Session missions', 'Eden editor']],
    ['windows', false, ['Folders', 'Arma profile', 'Launch options'], ['Session missions']],
  ])('on %s with the Eden bridge %s builds its panes in order', async (platform, eden, game, extras) => {
    show(snapshot({ platform, eden_available: eden }), { ts_link_status: () => ({ available: true, link: null }) });
    await waitFor(() => expect(headings(panes()[2])).toHaveLength(2));
    const [gamePane, mods, teamspeak, extrasPane, community] = panes();
    expect(headings(gamePane)).toEqual(game);
    expect(headings(mods)).toEqual(['Other mod folders', 'Download speed']);
    expect(headings(teamspeak)).toEqual(['TeamSpeak 3', 'Link your TeamSpeak identity']);
    expect(headings(extrasPane)).toEqual(extras);
    expect(headings(community)).toEqual(['Example Company', 'Logs', 'Setup']);
  });

  it('adds and drops the Eden pane as the snapshot changes', async () => {
    const { view } = show(snapshot({ eden_available: false }));
    expect(headings(panes()[3])).toEqual(['Session missions']);
    await view.rerender({ app: snapshot({ eden_available: true }) });
    expect(headings(panes()[3])).toEqual(['Session missions', 'Eden editor']);
  });
});

describe('community section', () => {
  it.each([
    [
      'linux',
      'Rook',
      "Your sign-in is kept in your desktop's keyring (or a private file when none is running) and lasts 30 days. Signed in as Rook.",
    ],
    ['windows', 'Rook', 'Your sign-in is kept in Windows Credential Manager and lasts 30 days. Signed in as Rook.'],
    ['windows', '', 'Your sign-in is kept in Windows Credential Manager and lasts 30 days.'],
    ['windows', null, 'Your sign-in is kept in Windows Credential Manager and lasts 30 days.'],
  ])('on %s with the player %j says where the sign-in is kept', async (platform, name, note) => {
    const player = name === null ? null : { name, avatar: null };
    show(snapshot({ platform }, { player }));
    await openCommunity();
    const card = panes()[4].querySelector('section')!;
    expect(text(card.querySelector('p.muted.small'))).toBe(note);
    expect(text(card.querySelector('span.mono.muted.selectable'))).toBe(communityUrl);
  });

  it('names the community in the heading and the log text, or falls back without a name', async () => {
    show(snapshot({}, { community: null }));
    await openCommunity();
    const [community, logs] = panes()[4].querySelectorAll('section');
    expect(text(community.querySelector('h2'))).toBe('Community');
    expect(text(logs.querySelector('p'))).toContain("to the community's staff so they can fix it.");
  });

  it('hands "Change community" and "Run setup again" to the app root', async () => {
    const { onChangeCommunity, onRunSetup } = show(snapshot());
    await openCommunity();
    await fireEvent.click(screen.getByRole('button', { name: 'Change community' }));
    expect(onChangeCommunity).toHaveBeenCalledTimes(1);
    await fireEvent.click(screen.getByRole('button', { name: 'Run setup again' }));
    expect(onRunSetup).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['a folder', '/home/rook/.config/tavro/logs', ['log_folder', 'open_folder']],
    ['null', null, ['log_folder']],
    ['an empty text', '', ['log_folder']],
  ])('opens the log folder for %s', async (_, folder, sent) => {
    const { launcher } = show(snapshot(), { log_folder: () => folder, open_folder: () => null });
    await openCommunity();
    await fireEvent.click(screen.getByRole('button', { name: 'Open log folder' }));
    await waitFor(() => expect(launcher.commands()).toContain('log_folder'));
    await new Promise((resolve) => setTimeout(resolve, 10));
    // The panes send their own commands as they start; only these two are the frame's.
    expect(launcher.commands().filter((c) => c === 'log_folder' || c === 'open_folder')).toEqual(sent);
    if (folder) expect(launcher.argsOf('open_folder')).toEqual([{ path: folder }]);
  });
});
