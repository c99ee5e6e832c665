import { afterEach, describe, expect, it, vi } from 'vitest';
import { listenEvent, pickPath } from './shell';
import {
  onJoinLink,
  onMissionsCached,
  onRadioTranscripts,
  onSpeedtestProgress,
  onSyncEvents,
  onTeamspeakProgress,
  onUpdateProgress,
} from './events';
import { fail, installFakeWebkit, ok, removeFakeWebkit, shellEmits, type Posted } from '../test/fake-webkit';

afterEach(removeFakeWebkit);

// A shell that hands out listener ids 100, 101, … and remembers which page
// handler each one belongs to.
function fakeEventShell() {
  let nextEventId = 100;
  const handlerOf = new Map<number, number>();
  const shell = installFakeWebkit((m: Posted) => {
    if (m.cmd === 'plugin:event|listen') {
      const id = nextEventId++;
      handlerOf.set(id, m.args.handler as number);
      return ok(id);
    }
    return ok(null);
  });
  const listens = () => shell.posted.filter((m) => m.cmd === 'plugin:event|listen');
  const handlerFor = (event: string) => listens().find((m) => m.args.event === event)!.args.handler as number;
  return { shell, listens, handlerFor };
}

describe('listenEvent', () => {
  it('registers with the shell and delivers the event record to its callback', async () => {
    const { shell, handlerFor } = fakeEventShell();
    const seen: unknown[] = [];
    await listenEvent('sync-progress', (e) => seen.push(e));

    expect(shell.posted).toEqual([
      { cmd: 'plugin:event|listen', args: { event: 'sync-progress', handler: expect.any(Number) } },
    ]);
    shellEmits('sync-progress', handlerFor('sync-progress'), { phase: 'checking' });
    expect(seen).toEqual([{ event: 'sync-progress', id: 100, payload: { phase: 'checking' } }]);
  });

  it('gives each listener its own handler id and ignores unknown handlers', async () => {
    const { listens } = fakeEventShell();
    const a = vi.fn();
    const b = vi.fn();
    await listenEvent('join-link', a);
    await listenEvent('join-link', b);
    const [ha, hb] = listens().map((m) => m.args.handler as number);
    expect(ha).not.toBe(hb);

    shellEmits('join-link', hb, 'second');
    shellEmits('join-link', 9999, 'nobody');
    expect(a).not.toHaveBeenCalled();
    expect(b).toHaveBeenCalledTimes(1);
    expect(b.mock.calls[0][0].payload).toBe('second');
  });

  it('drops events that arrive before the shell confirmed the listener', async () => {
    let confirm!: (v: unknown) => void;
    const shell = installFakeWebkit(() => new Promise((resolve) => (confirm = resolve)));
    const callback = vi.fn();
    const listening = listenEvent('update-progress', callback);
    await vi.waitFor(() => expect(shell.posted).toHaveLength(1));
    const handler = shell.posted[0].args.handler as number;

    shellEmits('update-progress', handler, { done: 1, total: 2 });
    expect(callback).not.toHaveBeenCalled();

    confirm(ok(7));
    await listening;
    shellEmits('update-progress', handler, { done: 2, total: 2 });
    expect(callback).toHaveBeenCalledWith({ event: 'update-progress', id: 7, payload: { done: 2, total: 2 } });
  });

  it('stops delivery first, then asks the shell to drop the listener by name and id', async () => {
    const { shell, handlerFor } = fakeEventShell();
    const callback = vi.fn();
    const stop = await listenEvent('missions-cached', callback);
    const handler = handlerFor('missions-cached');

    await stop();
    shellEmits('missions-cached', handler, ['a.pbo']);
    expect(callback).not.toHaveBeenCalled();
    expect(shell.posted.at(-1)).toEqual({
      cmd: 'plugin:event|unlisten',
      args: { event: 'missions-cached', eventId: 100 },
    });

    await stop();
    expect(shell.posted.filter((m) => m.cmd === 'plugin:event|unlisten')).toHaveLength(1);
  });

  it('passes a refused listen on and leaves nothing registered', async () => {
    const shell = installFakeWebkit(() => fail('plugin:event|listen not allowed'));
    const callback = vi.fn();
    await expect(listenEvent('join-link', callback)).rejects.toBe('plugin:event|listen not allowed');
    shellEmits('join-link', shell.posted[0].args.handler as number, null);
    expect(callback).not.toHaveBeenCalled();
  });

  it('rethrows a callback failure outside the shell call so page error reporting sees it', async () => {
    const { handlerFor } = fakeEventShell();
    await listenEvent('join-link', () => {
      throw new Error('screen broke');
    });
    const queued: (() => void)[] = [];
    const spy = vi.spyOn(globalThis, 'queueMicrotask').mockImplementation((task) => queued.push(task));
    try {
      expect(() => shellEmits('join-link', handlerFor('join-link'), null)).not.toThrow();
    } finally {
      spy.mockRestore();
    }
    expect(queued).toHaveLength(1);
    expect(queued[0]).toThrow('screen broke');
  });
});

describe('event subscriptions', () => {
  it.each([
    ['join-link', onJoinLink, { session: null, server: '3', community: null }],
    ['missions-cached', onMissionsCached, { fetched: ['m.pbo'], sessions: [] }],
    ['teamspeak-progress', onTeamspeakProgress, { done: 5, total: 10 }],
    ['update-progress', onUpdateProgress, { done: 1, total: 4 }],
    ['radio-transcripts', onRadioTranscripts, { available: true, sent: 2 }],
    ['speedtest-progress', onSpeedtestProgress, { streams: 3, rate: 1024 }],
  ] as const)('%s hands its callback only the payload', async (event, subscribe, payload) => {
    const { handlerFor } = fakeEventShell();
    const callback = vi.fn();
    await (subscribe as (cb: (p: unknown) => void) => Promise<unknown>)(callback);
    shellEmits(event, handlerFor(event), payload);
    expect(callback).toHaveBeenCalledWith(payload);
  });

  it('routes the three sync events to their own members and stops all three', async () => {
    const { shell, handlerFor } = fakeEventShell();
    const handlers = { progress: vi.fn(), finished: vi.fn(), error: vi.fn() };
    const stops = await onSyncEvents(handlers);

    shellEmits('sync-progress', handlerFor('sync-progress'), { phase: 'downloading' });
    shellEmits('sync-finished', handlerFor('sync-finished'), { phase: 'done' });
    shellEmits('sync-error', handlerFor('sync-error'), { kind: 'error', message: 'no server' });
    expect(handlers.progress).toHaveBeenCalledWith({ phase: 'downloading' });
    expect(handlers.finished).toHaveBeenCalledWith({ phase: 'done' });
    expect(handlers.error).toHaveBeenCalledWith({ kind: 'error', message: 'no server' });

    await Promise.all(stops.map((stop) => stop()));
    const dropped = shell.posted.filter((m) => m.cmd === 'plugin:event|unlisten').map((m) => m.args.event);
    expect(dropped.sort()).toEqual(['sync-error', 'sync-finished', 'sync-progress']);
  });

  it('ends the sync subscriptions that started when one of them is refused', async () => {
    let nextId = 1;
    const shell = installFakeWebkit((m) => {
      if (m.cmd === 'plugin:event|listen') return m.args.event === 'sync-error' ? fail('refused') : ok(nextId++);
      return ok(null);
    });
    await expect(onSyncEvents({ progress: vi.fn(), finished: vi.fn(), error: vi.fn() })).rejects.toBe('refused');
    const dropped = shell.posted.filter((m) => m.cmd === 'plugin:event|unlisten').map((m) => m.args.event);
    expect(dropped.sort()).toEqual(['sync-finished', 'sync-progress']);
  });
});

describe('pickPath', () => {
  it('sends a frozen options record and resolves to the chosen path', async () => {
    const shell = installFakeWebkit(() => ok('/home/p/arma3_x64.exe'));
    const filters = [{ name: 'Arma 3', extensions: ['exe'] }];
    await expect(pickPath({ title: 'Find arma3_x64.exe', filters, defaultPath: '/home/p' })).resolves.toBe(
      '/home/p/arma3_x64.exe',
    );
    const sent = shell.posted[0];
    expect(sent).toEqual({
      cmd: 'plugin:dialog|open',
      args: { options: { title: 'Find arma3_x64.exe', filters, defaultPath: '/home/p' } },
    });
    expect(Object.isFrozen(sent.args.options)).toBe(true);
  });

  it.each([[''], [null], [undefined]])('leaves out a default path of %j', async (defaultPath) => {
    const shell = installFakeWebkit(() => ok(null));
    await pickPath({ directory: true, title: 'Folder for mods', defaultPath });
    expect(shell.posted[0].args.options).toEqual({ directory: true, title: 'Folder for mods' });
  });

  it.each([[null], [['/a', '/b']], [{ path: '/a' }]])('resolves to null when the dialog answers %j', async (answer) => {
    installFakeWebkit(() => ok(answer));
    await expect(pickPath({ title: 'Profile folder', directory: true })).resolves.toBeNull();
  });
});
