import { describe, expect, it } from 'vitest';
import { advancedCount, formFromOptions, optionsDiffer, optionsFromForm, wholeNumber } from './launch-options';
import { launchOptions } from '../test/records';

describe('wholeNumber', () => {
  it.each([
    [null, null],
    [undefined, null],
    ['', null],
    [0, null],
    [0.5, null],
    [-3, null],
    [Number.NaN, null],
    [Number.POSITIVE_INFINITY, null],
    ['abc', null],
    [1, 1],
    [2.9, 2],
    ['2.9', 2],
    ['1e3', 1000],
    [65536, 65536],
  ])('%s sends %s', (value, sent) => {
    expect(wholeNumber(value)).toBe(sent);
  });
});

describe('launch options form', () => {
  it('gives back the stored record unchanged', () => {
    const stored = launchOptions({
      unit: '12345',
      par_file: '/home/rook/par.txt',
      cpu_count: 6,
      ex_threads: 5,
      malloc: 'mimalloc_v206_LockPages',
      max_mem: 16384,
      max_vram: 8192,
      profiles_dir: '/home/rook/profiles',
      extra: '-noSound',
    });
    const form = formFromOptions(stored);
    expect(form).toMatchObject({ ex_threads_on: true, ex_file_ops: true, ex_textures: false, ex_geometry: true });
    expect(optionsFromForm(form)).toEqual(stored);
    expect(optionsDiffer(optionsFromForm(form), stored)).toBe(false);
  });

  it('turns blank texts into nothing and trims the rest', () => {
    const form = {
      ...formFromOptions(launchOptions()),
      unit: '  ',
      malloc: ' system ',
      par_file: '\t',
      profiles_dir: ' /p ',
      extra: '  -noSound  ',
    };
    expect(optionsFromForm(form)).toMatchObject({
      unit: null,
      malloc: 'system',
      par_file: null,
      profiles_dir: '/p',
      extra: '-noSound',
    });
    // Only what changes the sent record counts as a change.
    expect(optionsDiffer(optionsFromForm({ ...form, malloc: '', profiles_dir: '', extra: ' ' }), launchOptions())).toBe(
      false,
    );
  });

  it.each([
    [{ ex_threads_on: false, ex_file_ops: true, ex_textures: true, ex_geometry: true }, null],
    [{ ex_threads_on: true, ex_file_ops: false, ex_textures: false, ex_geometry: false }, 0],
    [{ ex_threads_on: true, ex_file_ops: false, ex_textures: true, ex_geometry: true }, 6],
    [{ ex_threads_on: true, ex_file_ops: true, ex_textures: true, ex_geometry: true }, 7],
  ])('extra threads %j send %s', (boxes, sent) => {
    expect(optionsFromForm({ ...formFromOptions(launchOptions()), ...boxes }).ex_threads).toBe(sent);
  });

  it('sends all nineteen fields in the record order', () => {
    expect(Object.keys(optionsFromForm(formFromOptions(launchOptions())))).toEqual(Object.keys(launchOptions()));
  });
});

describe('advancedCount', () => {
  it.each([
    [{}, 0],
    [{ unit: '12', window: true, skip_logos: false }, 0],
    [{ extra: '-noSound' }, 1],
    [{ ex_threads: 0 }, 1],
    [{ cpu_count: 0, max_mem: 0 }, 0],
    [
      {
        par_file: 'p',
        check_signatures: true,
        cpu_count: 4,
        ex_threads: 7,
        enable_ht: true,
        malloc: 'm',
        huge_pages: true,
        max_mem: 1,
        max_vram: 1,
        file_patching: true,
        no_logs: true,
        profiles_dir: 'd',
        extra: 'x',
      },
      13,
    ],
  ])('%j counts %i', (over, count) => {
    expect(advancedCount(launchOptions(over))).toBe(count);
  });
});
