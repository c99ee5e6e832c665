// The community's getting-started checklist as the page reads it. The
// launcher passes the service's value through untouched, so every key is
// read for what it is and anything of another type counts as missing.

export interface ChecklistItem {
  key: string;
  label: string;
  done: boolean;
  url: string | null;
}

export interface Checklist {
  recruit: boolean;
  graduated: boolean;
  items: ChecklistItem[];
  start_here_url: string | null;
  sessions: { attended: number; needed: number } | null;
}

type Loose = Record<string, unknown>;

const isObject = (value: unknown): value is Loose => typeof value === 'object' && value !== null && !Array.isArray(value);
const text = (value: unknown): string | null => (typeof value === 'string' ? value : null);

function item(value: unknown): ChecklistItem | null {
  if (!isObject(value)) return null;
  return { key: text(value.key) ?? '', label: text(value.label) ?? '', done: value.done === true, url: text(value.url) };
}

export function readChecklist(value: unknown): Checklist | null {
  if (!isObject(value)) return null;
  const items = Array.isArray(value.items) ? value.items.map(item).filter((i) => i !== null) : [];
  const sessions = isObject(value.sessions) ? value.sessions : null;
  return {
    recruit: value.recruit === true,
    graduated: value.graduated === true,
    items,
    start_here_url: text(value.start_here_url),
    sessions:
      sessions && typeof sessions.attended === 'number' && typeof sessions.needed === 'number'
        ? { attended: sessions.attended, needed: sessions.needed }
        : null,
  };
}
