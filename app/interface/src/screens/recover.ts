// The recover sheet: what is being recovered, where to, and the recovery itself.
export function recoverScreen(_host: HTMLElement): () => void {
  return () => {};
}
