// The done screen: what came back and where it is.
export function doneScreen(_host: HTMLElement): () => void {
  return () => {};
}
