// The search box over the grid. Every key filters and redraws at once, so the count, the grid
// and whatever the user does next ("Select all", a tick, the arrow keys) always follow the
// text in the box.
import { el } from "../../dom";
import type { Results } from "./context";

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
  scope.listen(search, "input", () => {
    if (review.query !== search.value) results.refilter(() => (review.query = search.value));
  });
  return search;
}
