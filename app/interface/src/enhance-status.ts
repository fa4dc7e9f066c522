// Whether photos can be enhanced here. Asked once for the life of the page: the answer does
// not change while the program runs, and a failed request counts as no answer from then on.
import { api, type EnhanceStatus } from "./api";

let asked: Promise<EnhanceStatus | null> | null = null;

export function enhanceStatusOnce(): Promise<EnhanceStatus | null> {
  asked ??= api.enhanceStatus().then(
    (status) => (status !== null && typeof status === "object" ? status : null),
    () => null,
  );
  return asked;
}
