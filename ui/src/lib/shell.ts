// The page's one door to the desktop shell. Commands go out through the
// WebKit message handler "tavro"; the shell answers each with the JSON text of
// an envelope, which reaches the page as the handler's rejection (an Error
// whose message is that text). A script value made for an answer would have
// to live in WebKit's own script context for the page's messages, which
// WebKit replaces after some seconds without one; a value from a replaced
// context crashed the launcher, and text has no context. Events come back
// through `__tavro_event`, which the shell calls with JSON it built itself.
// Nothing else in the page touches `webkit`.

export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type Unlisten = () => Promise<void>;

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface PickOptions {
  directory?: boolean;
  title?: string;
  defaultPath?: string | null;
  filters?: DialogFilter[];
}

interface MessageHandler {
  postMessage(message: { cmd: string; args: object }): Promise<unknown>;
}

interface ShellGlobal {
  webkit?: { messageHandlers?: { tavro?: MessageHandler } };
}

type Envelope = { ok: true; value: unknown } | { ok: false; error: unknown };

function isEnvelope(reply: unknown): reply is Envelope {
  return typeof reply === 'object' && reply !== null && typeof (reply as Envelope).ok === 'boolean';
}

function messageHandler(): MessageHandler {
  const handler = (globalThis as ShellGlobal).webkit?.messageHandlers?.tavro;
  if (!handler) throw new Error("this page isn't running inside the Tavro launcher");
  return handler;
}

// The shell's answer to one message: the value its rejection's text holds.
// A rejection without JSON text is a failure of the handler itself (WebKit's)
// and is passed on as it is; what the handler resolves with (WebKit resolves
// with nothing when a message goes unanswered) is checked like an answer.
async function post(message: { cmd: string; args: object }): Promise<unknown> {
  const handler = messageHandler();
  try {
    return await handler.postMessage(message);
  } catch (err) {
    if (!(err instanceof Error)) throw err;
    try {
      return JSON.parse(err.message);
    } catch {
      throw err;
    }
  }
}

// Resolves with the command's reply; rejects with exactly what the shell put
// in `error` (a UiError object or a plain text), so callers can tell kinds apart.
export async function invoke<T>(cmd: string, args: object = {}): Promise<T> {
  const reply = await post({ cmd, args });
  if (!isEnvelope(reply)) throw new Error(`the launcher sent a malformed reply to ${cmd}`);
  if (reply.ok) return reply.value as T;
  throw reply.error;
}

interface Listener {
  event: string;
  // Set once the shell has confirmed the listener; events before that are dropped.
  eventId: number | null;
  callback: (event: ShellEvent<never>) => void;
}

const listeners = new Map<number, Listener>();
let nextHandlerId = 1;

function deliver(message: unknown): void {
  if (typeof message !== 'object' || message === null) return;
  const { event, handler, payload } = message as { event?: unknown; handler?: unknown; payload?: unknown };
  if (typeof handler !== 'number') return;
  const listener = listeners.get(handler);
  if (!listener || listener.eventId === null || listener.event !== event) return;
  try {
    listener.callback({ event: listener.event, id: listener.eventId, payload: payload as never });
  } catch (err) {
    // The shell's evaluate call would swallow this; rethrow where the page's
    // error reporting sees it.
    queueMicrotask(() => {
      throw err;
    });
  }
}

Object.defineProperty(globalThis, '__tavro_event', {
  value: deliver,
  writable: false,
  enumerable: false,
  configurable: false,
});

// Subscribes to a launcher event from any emitter. Resolves once the shell has
// registered the listener, with a function that ends the subscription.
export async function listenEvent<T>(event: string, callback: (event: ShellEvent<T>) => void): Promise<Unlisten> {
  const handlerId = nextHandlerId++;
  const listener: Listener = { event, eventId: null, callback: callback as Listener['callback'] };
  listeners.set(handlerId, listener);
  let eventId: number;
  try {
    eventId = await invoke<number>('plugin:event|listen', { event, handler: handlerId });
  } catch (err) {
    listeners.delete(handlerId);
    throw err;
  }
  listener.eventId = eventId;
  let stopped = false;
  return async () => {
    if (stopped) return;
    stopped = true;
    listeners.delete(handlerId);
    await invoke<null>('plugin:event|unlisten', { event, eventId });
  };
}

// The native open dialog. Resolves to the chosen path, or null when the
// player cancelled (or the dialog answered anything but a text).
export async function pickPath(options: PickOptions): Promise<string | null> {
  const { defaultPath, ...rest } = options;
  const sent = Object.freeze(defaultPath ? { ...rest, defaultPath } : rest);
  const chosen = await invoke<unknown>('plugin:dialog|open', { options: sent });
  return typeof chosen === 'string' ? chosen : null;
}
