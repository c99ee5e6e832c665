// @vitest-environment jsdom
import { afterEach, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/svelte';
import ServerPage from './ServerPage.svelte';
import { FakeLauncher, settle } from '../test/fake-launcher';
import { removeFakeWebkit } from '../test/fake-webkit';
import * as records from '../test/records';

// The page runs inside the Linux launcher.
vi.mock('../lib/constants', async (original) => ({ ...(await original<object>()), isLinux: true }));

afterEach(removeFakeWebkit);

it('installs TeamSpeak into the Proton prefix and looks for it again afterwards', async () => {
  const fake = new FakeLauncher().reply('server_status', records.serverStatus(7, []));
  fake.reply('radio_status', { radio: 'acre2', teamspeak: null, mod_path: '/mods/@acre2', plugin: null, error: null });
  render(ServerPage, {
    server: records.server(7),
    settings: records.settings({ mods_dir: '/home/rook/ArmaMods', arma_exe: '/home/rook/Arma 3/arma3_x64.exe' }),
    sync: null,
    syncError: '',
    onUnauthorized: String,
    onOpenSettings: () => {},
  });
  await settle();
  const box = () => document.querySelector('.teamspeak')!;
  const line = () => (box().querySelector('p.small')?.textContent ?? '').trim();

  await fireEvent.click(screen.getByRole('button', { name: 'Install TeamSpeak 3' }));
  expect(line()).toMatch(/^The launcher will download the official Windows TeamSpeak 3 client \(about 110 MB\)/);
  expect(line()).toContain("install it into Arma's Proton prefix, where ACRE2 can reach it.");

  const held = fake.hold('install_teamspeak');
  await fireEvent.click(screen.getByRole('button', { name: 'Download and install' }));
  await settle();
  fake.emit('teamspeak-progress', { done: 40, total: 100 });
  await settle();
  expect(line()).toBe('Downloading TeamSpeak 3 · 40 B of 100 B');
  fake.emit('teamspeak-progress', { done: 100, total: 100 });
  await settle();
  expect(line()).toBe("Installing TeamSpeak 3 into Arma's Proton prefix…");

  fake.reply('radio_status', {
    radio: 'acre2',
    teamspeak: '/prefix/drive_c/Program Files/TeamSpeak 3 Client/ts3client_win64.exe',
    mod_path: '/mods/@acre2',
    plugin: 'installed',
    error: null,
  });
  held.resolve(null);
  await settle();
  expect(fake.argsOf('radio_status')).toHaveLength(2);
  expect(document.querySelector('.teamspeak')).toBeNull();
  expect(fake.listenerCount('teamspeak-progress')).toBe(0);
});
