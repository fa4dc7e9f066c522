// The search box over the grid. The box shows each key at once; the files are filtered when
// the typing settles, so a long list never holds a key back.
import { el } from "../../dom";
import type { Results } from "./context";

// A pause in the typing this long applies the search.
const SEARCH_SETTLE_MS = 200;

export function searchBox(results: Results): HTMLInputElement {
  const { scope, review } = results;
  const search = el("input", {
    type: "search",
    placeholder: "Search",
    "aria-label": "Search found files",
    spellcheck: "false",
    autocomplete: "off",
  });
  search.value = review.query;
  let settling: (() => void) | null = null;
  const apply = (): void => {
    settling?.();
    settling = null;
    if (review.query !== search.value) results.refilter(() => (review.query = search.value));
  };
  scope.listen(search, "input", () => {
    settling?.();
    settling = scope.timeout(apply, SEARCH_SETTLE_MS);
  });
  scope.listen(search, "keydown", (e) => {
    if ((e as KeyboardEvent).key === "Enter") apply();
  });
  return search;
}
