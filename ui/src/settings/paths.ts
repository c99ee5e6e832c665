// Path helpers of the Folders pane.

// The Arma 3 path looks like an executable.
export function armaPathGiven(armaField: string): boolean {
  return armaField.trim().toLowerCase().endsWith('.exe');
}

// That, and a mods folder is named.
export function foldersReady(armaField: string, modsField: string): boolean {
  return armaPathGiven(armaField) && modsField.trim() !== '';
}

// A "!Tavro" folder beside the Arma 3 executable, joined with the platform's
// separator. A field without a file name after its last separator is used whole.
export function folderNextToArma(armaField: string, separator: '/' | '\\'): string {
  const cut = Math.max(armaField.lastIndexOf('/'), armaField.lastIndexOf('\\'));
  const folder = cut >= 0 && cut < armaField.length - 1 ? armaField.slice(0, cut) : armaField;
  return `${folder}${separator}!Tavro`;
}

export const platformSeparator = (platform: string): '/' | '\\' => (platform === 'linux' ? '/' : '\\');
