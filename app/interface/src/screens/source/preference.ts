// Whether the internal drives are hidden: the one choice the interface remembers between runs.
// Read once when the script loads; not being able to read or write it must not stop the screen.
const PREF_KEY = "tsn.hideInternal";

function read(): boolean {
  try {
    return window.localStorage.getItem(PREF_KEY) === "1";
  } catch {
    return false;
  }
}

let hidden = read();

export function hideInternal(): boolean {
  return hidden;
}

export function setHideInternal(hide: boolean): void {
  hidden = hide;
  try {
    window.localStorage.setItem(PREF_KEY, hide ? "1" : "0");
  } catch {
    // Not being able to remember the choice must not stop the screen.
  }
}
