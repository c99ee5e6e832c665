// An in-memory launcher behind the page's real transport: screens run their
// real command table and event subscriptions against it. Each command answers
// from a handler the test sets (a thrown value becomes the command's failure),
// a reply can be held back until the test releases it, and events go to every
// listener the page registered, the way the shell delivers them.

import { tick } from 'svelte';
import { fail, installFakeWebkit, ok, type Posted } from './fake-webkit';

type Handler = (args: Record<string, unknown>) => unknown;

export interface Held {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

export interface CommandFake {
  // Every launcher command the page sent, in order (event plumbing left out).
  calls: Posted[];
  on(cmd: string, handler: Handler): CommandFake;
  reply(cmd: string, value: unknown): CommandFake;
  failWith(cmd: string, error: unknown): CommandFake;
  // The next calls of cmd wait until the test settles them, oldest first.
  hold(cmd: string): Held[];
  callsOf(cmd: string): Record<string, unknown>[];
  emit(event: string, payload: unknown): void;
  listening(event: string): number;
}

interface Listener {
  event: string;
  handler: number;
  eventId: number;
}

export function installCommandFake(): CommandFake {
  const handlers = new Map<string, Handler>();
  const held = new Map<string, Held[]>();
  const listeners: Listener[] = [];
  const calls: Posted[] = [];
  let nextEventId = 1;

  function shellCommand(message: Posted): unknown {
    const { event, handler, eventId } = message.args as { event: string; handler: number; eventId: number };
    if (message.cmd === 'plugin:event|listen') {
      listeners.push({ event, handler, eventId: nextEventId });
      return ok(nextEventId++);
    }
    const index = listeners.findIndex((l) => l.event === event && l.eventId === eventId);
    if (index >= 0) listeners.splice(index, 1);
    return ok(null);
  }

  async function respond(message: Posted): Promise<unknown> {
    if (message.cmd.startsWith('plugin:event|')) return shellCommand(message);
    calls.push(message);
    const queue = held.get(message.cmd);
    if (queue) {
      return new Promise((resolve) => {
        queue.push({ resolve: (value) => resolve(ok(value)), reject: (error) => resolve(fail(error)) });
      });
    }
    const handler = handlers.get(message.cmd);
    if (!handler) return fail(`Command ${message.cmd} not found`);
    try {
      return ok(await handler(message.args));
    } catch (error) {
      return fail(error);
    }
  }

  installFakeWebkit(respond);

  const fake: CommandFake = {
    calls,
    on(cmd, handler) {
      handlers.set(cmd, handler);
      return fake;
    },
    reply: (cmd, value) => fake.on(cmd, () => value),
    failWith: (cmd, error) =>
      fake.on(cmd, () => {
        throw error;
      }),
    hold(cmd) {
      const queue: Held[] = [];
      held.set(cmd, queue);
      return queue;
    },
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    emit(event, payload) {
      const deliver = (globalThis as unknown as { __tavro_event: (m: unknown) => void }).__tavro_event;
      for (const l of listeners.filter((x) => x.event === event)) deliver({ event, handler: l.handler, payload });
    },
    listening: (event) => listeners.filter((l) => l.event === event).length,
  };
  return fake;
}

// Lets every pending reply, promise chain and screen update run.
export async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) {
    await Promise.resolve();
    await tick();
  }
}
