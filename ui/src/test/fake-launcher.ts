// An in-memory launcher behind the page's real transport: screens under test
// call through shell.ts and the command table as in the window, and this fake
// answers each command by name, keeps event listeners, and emits events the
// way the shell does. A command without an answer fails like an unknown one.

import { tick } from 'svelte';
import { fail, installFakeWebkit, ok, shellEmits, type Posted } from './fake-webkit';

// Returns the reply, or throws what the command fails with.
export type Answer = (args: Record<string, unknown>) => unknown;

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

interface Listener {
  event: string;
  handler: number;
  eventId: number;
}

export class FakeLauncher {
  readonly posted: Posted[];
  private readonly answers = new Map<string, Answer>();
  private readonly listeners = new Map<number, Listener>();
  private nextEventId = 1;

  constructor(answers: Record<string, Answer> = {}) {
    for (const [cmd, answer] of Object.entries(answers)) this.answers.set(cmd, answer);
    this.posted = installFakeWebkit((m) => this.respond(m)).posted;
  }

  answer(cmd: string, answer: Answer): this {
    this.answers.set(cmd, answer);
    return this;
  }

  reply(cmd: string, value: unknown): this {
    return this.answer(cmd, () => value);
  }

  refuse(cmd: string, error: unknown): this {
    return this.answer(cmd, () => {
      throw error;
    });
  }

  // The next call of `cmd` waits until the test settles the returned deferred;
  // later calls get the previous answer again.
  hold<T = unknown>(cmd: string): Deferred<T> {
    const gate = deferred<T>();
    const previous = this.answers.get(cmd);
    this.answers.set(cmd, () => {
      if (previous) this.answers.set(cmd, previous);
      else this.answers.delete(cmd);
      return gate.promise;
    });
    return gate;
  }

  // Launcher commands in the order the page sent them (the shell's own
  // event commands left out).
  commands(): string[] {
    return this.posted.filter((m) => !m.cmd.startsWith('plugin:')).map((m) => m.cmd);
  }

  argsOf(cmd: string): Record<string, unknown>[] {
    return this.posted.filter((m) => m.cmd === cmd).map((m) => m.args);
  }

  listenerCount(event: string): number {
    return this.listenedEvents().filter((e) => e === event).length;
  }

  listenedEvents(): string[] {
    return [...this.listeners.values()].map((l) => l.event);
  }

  emit(event: string, payload: unknown): void {
    for (const l of [...this.listeners.values()]) {
      if (l.event === event) shellEmits(event, l.handler, payload);
    }
  }

  private async respond(m: Posted): Promise<unknown> {
    if (m.cmd === 'plugin:event|listen') {
      const eventId = this.nextEventId++;
      this.listeners.set(eventId, { event: m.args.event as string, handler: m.args.handler as number, eventId });
      return ok(eventId);
    }
    if (m.cmd === 'plugin:event|unlisten') {
      this.listeners.delete(m.args.eventId as number);
      return ok(null);
    }
    const answer = this.answers.get(m.cmd);
    if (!answer) return fail(`Command ${m.cmd} not found`);
    try {
      return ok(await answer(m.args));
    } catch (error) {
      return fail(error);
    }
  }
}

// Lets pending replies, the promise chains after them and the screen updates
// they cause all run, without waiting on any clock.
export async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) {
    await Promise.resolve();
    await tick();
  }
}
