// The check boxes that a settings pane stores the moment they change.

import { errorText } from '../lib/errors';

// Sends the box's new state with `send`, then reloads the snapshot. The box
// is drawn from the stored setting, and a refused change leaves that setting
// as it was without redrawing the box, so the box is turned back here. Once
// the launcher has stored the change the box keeps it, also when only the
// reload fails. Resolves to the failure's text, or "" when all went through.
export async function sendSwitch(
  box: HTMLInputElement,
  send: (enabled: boolean) => Promise<unknown>,
  onChanged: () => Promise<void>,
): Promise<string> {
  const enabled = box.checked;
  try {
    await send(enabled);
  } catch (err) {
    box.checked = !enabled;
    return errorText(err);
  }
  try {
    await onChanged();
    return '';
  } catch (err) {
    return errorText(err);
  }
}
