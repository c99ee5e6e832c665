// Small shared constants and lookups.

import type { RadioMod } from './types';

export const radioNames: Record<RadioMod, string> = {
  acre2: 'ACRE2',
  tfar: 'TFAR',
};

export interface WorldClock {
  label: string;
  zone: string;
}

export const worldClocks: readonly WorldClock[] = [
  { label: 'Finland', zone: 'Europe/Helsinki' },
  { label: 'UK', zone: 'Europe/London' },
  { label: 'New York', zone: 'America/New_York' },
  { label: 'Texas', zone: 'America/Chicago' },
  { label: 'California', zone: 'America/Los_Angeles' },
];

export function userAgentIsLinux(userAgent: string | undefined): boolean {
  return userAgent !== undefined && userAgent.includes('Linux');
}

// Computed once at start; panes that need the platform read the snapshot's `platform`.
export const isLinux: boolean = userAgentIsLinux(globalThis.navigator?.userAgent);

export function steamStoreLink(item: { app_id?: number | null }): string | null {
  return item.app_id ? `https://store.steampowered.com/app/${item.app_id}` : null;
}
