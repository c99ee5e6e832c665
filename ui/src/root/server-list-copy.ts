// The one thing the page keeps between runs: the last server list, so the
// list shows at start before the launcher answers. It is only ever used for
// the community address it was saved for.

import type { Server } from '../lib/types';

export const listCopyKey = 'tavro.lastServers';

export interface ServerListCopy {
  base: string;
  community: string;
  helpUrl: string | null;
  servers: Server[];
}

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    // Reading `localStorage` itself throws where storage is turned off.
    return null;
  }
}

export function saveListCopy(copy: ServerListCopy): void {
  try {
    storage()?.setItem(listCopyKey, JSON.stringify(copy));
  } catch {
    // A full or refused storage only costs the quick start.
  }
}

export function dropListCopy(): void {
  try {
    storage()?.removeItem(listCopyKey);
  } catch {
    // Nothing to do: the copy is checked against the address before use.
  }
}

// The stored copy for `base`, or null. A copy that isn't JSON is removed.
export function readListCopy(base: string | null): ServerListCopy | null {
  let text: string | null;
  try {
    text = storage()?.getItem(listCopyKey) ?? null;
  } catch {
    return null;
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(text ?? 'null');
  } catch {
    dropListCopy();
    return null;
  }
  if (typeof parsed !== 'object' || parsed === null) return null;
  const copy = parsed as Partial<Record<keyof ServerListCopy, unknown>>;
  if (typeof copy.base !== 'string' || copy.base !== base || !Array.isArray(copy.servers)) return null;
  return {
    base: copy.base,
    community: typeof copy.community === 'string' ? copy.community : '',
    helpUrl: typeof copy.helpUrl === 'string' ? copy.helpUrl : null,
    servers: copy.servers as Server[],
  };
}
