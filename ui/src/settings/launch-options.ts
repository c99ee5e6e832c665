// The launch options form: what its controls hold, the record it sends, and
// how many advanced options are set.

import type { LaunchOptions } from '../lib/types';

// A number field's value reaches the page as a number, or as text, or empty.
export type NumberField = number | string | null | undefined;

export interface LaunchForm {
  skip_logos: boolean;
  window: boolean;
  empty_world: boolean;
  show_script_errors: boolean;
  no_pause: boolean;
  unit: string;
  enable_ht: boolean;
  huge_pages: boolean;
  check_signatures: boolean;
  file_patching: boolean;
  no_logs: boolean;
  cpu_count: NumberField;
  max_mem: NumberField;
  max_vram: NumberField;
  malloc: string;
  ex_threads_on: boolean;
  ex_file_ops: boolean;
  ex_textures: boolean;
  ex_geometry: boolean;
  par_file: string;
  profiles_dir: string;
  extra: string;
}

const exBits = { ex_file_ops: 1, ex_textures: 2, ex_geometry: 4 } as const;

export function formFromOptions(o: LaunchOptions): LaunchForm {
  const ex = o.ex_threads ?? 0;
  return {
    skip_logos: o.skip_logos,
    window: o.window,
    empty_world: o.empty_world,
    show_script_errors: o.show_script_errors,
    no_pause: o.no_pause,
    unit: o.unit ?? '',
    enable_ht: o.enable_ht,
    huge_pages: o.huge_pages,
    check_signatures: o.check_signatures,
    file_patching: o.file_patching,
    no_logs: o.no_logs,
    cpu_count: o.cpu_count,
    max_mem: o.max_mem,
    max_vram: o.max_vram,
    malloc: o.malloc ?? '',
    ex_threads_on: o.ex_threads !== null,
    ex_file_ops: (ex & exBits.ex_file_ops) !== 0,
    ex_textures: (ex & exBits.ex_textures) !== 0,
    ex_geometry: (ex & exBits.ex_geometry) !== 0,
    par_file: o.par_file ?? '',
    profiles_dir: o.profiles_dir ?? '',
    extra: o.extra,
  };
}

// Empty, not finite or below 1 sends nothing; otherwise the whole part.
export function wholeNumber(value: NumberField): number | null {
  if (value === null || value === undefined || value === '') return null;
  const n = Number(value);
  return Number.isFinite(n) && n >= 1 ? Math.floor(n) : null;
}

// The number fields, with the largest value the launcher stores for each.
export type NumberKey = 'cpu_count' | 'max_mem' | 'max_vram';

export const numberFields: Record<NumberKey, { caption: string; name: string; max: number; unit: string }> = {
  cpu_count: { caption: 'CPU count', name: 'CPU count', max: 65535, unit: '' },
  max_mem: { caption: 'System memory limit (MB)', name: 'System memory limit', max: 4294967295, unit: ' MB' },
  max_vram: { caption: 'Video memory limit (MB)', name: 'Video memory limit', max: 4294967295, unit: ' MB' },
};

// What is wrong with a number field's value, in words, or null when it can be
// sent. Only a value above the field's range is wrong: an empty field, 0 and
// negative values all stand for Automatic.
export function rangeProblem(key: NumberKey, value: NumberField): string | null {
  const n = wholeNumber(value);
  const { name, max, unit } = numberFields[key];
  return n !== null && n > max ? `${name} can be 1 to ${max}${unit}, or empty for Automatic.` : null;
}

function optionalText(value: string): string | null {
  const trimmed = value.trim();
  return trimmed === '' ? null : trimmed;
}

function exThreads(f: LaunchForm): number | null {
  if (!f.ex_threads_on) return null;
  return (Object.keys(exBits) as (keyof typeof exBits)[]).reduce((sum, key) => sum + (f[key] ? exBits[key] : 0), 0);
}

// All nineteen fields, in the record's own order.
export function optionsFromForm(f: LaunchForm): LaunchOptions {
  return {
    skip_logos: f.skip_logos,
    window: f.window,
    empty_world: f.empty_world,
    show_script_errors: f.show_script_errors,
    no_pause: f.no_pause,
    unit: optionalText(f.unit),
    par_file: optionalText(f.par_file),
    check_signatures: f.check_signatures,
    cpu_count: wholeNumber(f.cpu_count),
    ex_threads: exThreads(f),
    enable_ht: f.enable_ht,
    malloc: optionalText(f.malloc),
    huge_pages: f.huge_pages,
    max_mem: wholeNumber(f.max_mem),
    max_vram: wholeNumber(f.max_vram),
    file_patching: f.file_patching,
    no_logs: f.no_logs,
    profiles_dir: optionalText(f.profiles_dir),
    extra: f.extra.trim(),
  };
}

export function optionsDiffer(a: LaunchOptions, b: LaunchOptions): boolean {
  return (Object.keys(a) as (keyof LaunchOptions)[]).some((key) => (a[key] ?? null) !== (b[key] ?? null));
}

// How many of the options under "Advanced" the stored record sets.
export function advancedCount(o: LaunchOptions): number {
  const set = [
    Boolean(o.par_file),
    o.check_signatures,
    Boolean(o.cpu_count),
    o.ex_threads !== null,
    o.enable_ht,
    Boolean(o.malloc),
    o.huge_pages,
    Boolean(o.max_mem),
    Boolean(o.max_vram),
    o.file_patching,
    o.no_logs,
    Boolean(o.profiles_dir),
    Boolean(o.extra),
  ];
  return set.filter(Boolean).length;
}
