import { describe, expect, it } from 'vitest';
import { radioGuess, timeLeft } from './server-view';
import * as records from '../test/records';

describe('radioGuess', () => {
  it.each([
    [['ACRE 2', '@acre'], 'ACRE2'],
    [['CBA_A3', '@ACRE2'], 'ACRE2'],
    [['Task Force Arrowhead Radio', '@task_force_radio'], 'TFAR'],
    [['TaskForce', '@tf'], 'TFAR'],
    [['Radio', '@tfar_beta'], 'TFAR'],
    [['ACRE', '@acre'], null],
    [['Task  Force', '@tf'], null],
  ])('%j gives %s', ([name, folder], expected) => {
    expect(radioGuess([records.mod(1, { name, folder })])).toBe(expected);
  });

  it('prefers ACRE2 when a server carries both', () => {
    expect(radioGuess([records.mod(1, { name: 'TFAR' }), records.mod(2, { name: 'ACRE2' })])).toBe('ACRE2');
  });
});

describe('timeLeft', () => {
  const sync = records.syncProgress(7, 'downloading', { bytes_total: 1000, bytes_done: 400 });

  it('is unknown without a rate or a sync, and never negative', () => {
    expect(timeLeft(sync, 0)).toBeNull();
    expect(timeLeft(null, 10)).toBeNull();
    expect(timeLeft(sync, 10)).toBe(60);
    expect(timeLeft({ ...sync, bytes_done: 1200 }, 10)).toBe(0);
  });
});
