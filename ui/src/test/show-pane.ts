// Mounts a settings pane the way Settings and the setup do: its props are
// live, and the reload it awaits after a change replaces the snapshot.

import { render } from '@testing-library/svelte';
import type { Component } from 'svelte';
import { vi } from 'vitest';
import type { AppSnapshot } from '../lib/types';
import { liveProps } from './live-props.svelte';

type AnyPane<Exports extends Record<string, unknown>> = Component<any, Exports, any>;

export function showPane<Exports extends Record<string, unknown>>(
  component: AnyPane<Exports>,
  app: AppSnapshot,
  extra: Record<string, unknown> = {},
) {
  let next: AppSnapshot = app;
  const onChanged = vi.fn(async () => {
    props.app = next;
  });
  const props = liveProps<Record<string, unknown>>({ app, onChanged, ...extra });
  const result = render(component, { props });
  const reloadsTo = (snapshot: AppSnapshot) => (next = snapshot);
  return { ...result, props, onChanged, reloadsTo };
}
