// Props for mounting a component the way a parent component passes them:
// every value is its own reactive cell, so changing one re-runs only what
// reads it, and a component that writes a bindable prop writes its cell.

export function liveProps<T extends Record<string, unknown>>(initial: T): T {
  const props = {} as T;
  for (const key of Object.keys(initial) as (keyof T)[]) {
    let value = $state.raw(initial[key]);
    Object.defineProperty(props, key, {
      enumerable: true,
      get: () => value,
      set: (next: T[keyof T]) => {
        value = next;
      },
    });
  }
  return props;
}
