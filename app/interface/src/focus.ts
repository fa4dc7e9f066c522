// The keyboard across redraws and dialogs. A control that a redraw may build anew carries a
// focus key (the attribute data-focus) naming it across rebuilds, so the keyboard goes back to
// the control that took the old one's place instead of falling to the page, where Tab starts
// again at the top.

const ATTR = "data-focus";

function withKey(within: ParentNode, key: string): HTMLElement | null {
  return within.querySelector<HTMLElement>(`[${ATTR}="${CSS.escape(key)}"]`);
}

function keyOf(node: Element | null): string | null {
  return node instanceof HTMLElement ? node.getAttribute(ATTR) : null;
}

// Runs a rebuild of `within`; when it took away the focused control, the control with the same
// key gets the focus.
export function keepingFocus<T>(within: Element, rebuild: () => T): T {
  const active = document.activeElement;
  const key = active !== null && within.contains(active) ? keyOf(active) : null;
  const result = rebuild();
  if (key !== null && active !== null && !active.isConnected) withKey(within, key)?.focus({ preventScroll: true });
  return result;
}

// Gives the keyboard back to the control that opened a dialog once the dialog closes, however
// it closes (chosen, cancelled, failed); a redraw meanwhile may have put a new control with the
// same key in its place.
export function returningFocus<T>(dialog: Promise<T>): Promise<T> {
  const opener = document.activeElement;
  const key = keyOf(opener);
  return dialog.finally(() => {
    const target = opener instanceof HTMLElement && opener.isConnected ? opener : key === null ? null : withKey(document, key);
    if (target !== null && target !== document.body) target.focus({ preventScroll: true });
  });
}
