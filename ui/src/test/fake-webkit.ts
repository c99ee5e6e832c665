// Plays the launcher shell's side of the message handler for tests: records
// every message the page posts and answers with a scripted envelope, as the
// shell does: as the JSON text of the handler's rejection. A responder that
// fails stands for a failure of the handler itself, passed on as it is.

export interface Posted {
  cmd: string;
  args: Record<string, unknown>;
}

export type Responder = (message: Posted) => unknown;

export const ok = (value: unknown) => ({ ok: true, value });
export const fail = (error: unknown) => ({ ok: false, error });

export function installFakeWebkit(responder: Responder = () => ok(null)) {
  const posted: Posted[] = [];
  const fake = {
    posted,
    respond: responder,
  };
  (globalThis as Record<string, unknown>).webkit = {
    messageHandlers: {
      tavro: {
        postMessage: async (message: Posted) => {
          posted.push(message);
          const envelope = await fake.respond(message);
          throw new Error(JSON.stringify(envelope));
        },
      },
    },
  };
  return fake;
}

export function removeFakeWebkit() {
  delete (globalThis as Record<string, unknown>).webkit;
}

// What the shell runs for each registered listener of an emitted event.
export function shellEmits(event: string, handler: number, payload: unknown) {
  (globalThis as unknown as { __tavro_event: (m: unknown) => void }).__tavro_event({ event, handler, payload });
}
