import { describe, expect, it } from 'vitest';
import { folderNextToArma, foldersReady } from './paths';

describe('folderNextToArma', () => {
  it.each<[string, '/' | '\\', string]>([
    ['C:\\Games\\Arma 3\\arma3_x64.exe', '\\', 'C:\\Games\\Arma 3\\!Tavro'],
    ['/home/rook/.steam/steamapps/common/Arma 3/arma3_x64.exe', '/', '/home/rook/.steam/steamapps/common/Arma 3/!Tavro'],
    ['arma3_x64.exe', '/', 'arma3_x64.exe/!Tavro'],
    ['/games/Arma 3/', '/', '/games/Arma 3//!Tavro'],
    ['D:/Arma 3\\arma3_x64.exe', '\\', 'D:/Arma 3\\!Tavro'],
  ])('%s gives %s', (arma, separator, mods) => {
    expect(folderNextToArma(arma, separator)).toBe(mods);
  });
});

describe('foldersReady', () => {
  it.each([
    ['C:\\A3\\arma3_x64.EXE', 'D:\\Mods', true],
    ['/a3/arma3_x64.exe ', ' ~/Mods ', true],
    ['/a3/arma3_x64', '/mods', false],
    ['/a3/arma3_x64.exe', '   ', false],
    ['', '', false],
  ])('%j and %j: %s', (arma, mods, ready) => {
    expect(foldersReady(arma, mods)).toBe(ready);
  });
});
