// The "more" area under the grid: the next page by button or by itself as the end of the grid
// nears, and the empty messages.
import { el, Keyed, setText } from "../../dom";
import { moreText, PAGE } from "./review";
import type { Results } from "./context";

export interface Paging {
  readonly host: HTMLElement;
  draw(): void;
}

// `scroll` is the grid's scrolling area.
export function paging(results: Results, scroll: HTMLElement): Paging {
  const { scope, scan, review } = results;
  const more = new Keyed(el("div", { class: "more" }));

  // The watch is set again a frame later, so a list that is still short of the view keeps
  // growing.
  let rearm = (): void => {};
  const watch = scope.intersections(
    (entries) => {
      const near = entries.some((e) => e.isIntersecting);
      if (!near || review.shown >= results.filtered.length) return;
      review.shown += PAGE;
      results.redraw();
      watch.unobserve(more.host);
      rearm();
      rearm = scope.frame(() => watch.observe(more.host));
    },
    { root: scroll, rootMargin: "600px 0px" },
  );
  watch.observe(more.host);

  // The same button every time, so a keyboard user can press it page after page.
  const button = el("button", {
    class: "btn",
    type: "button",
    onclick: () => {
      review.shown += PAGE;
      results.redraw();
    },
  });

  function draw(): void {
    const { filtered, shownFiles } = results;
    const text = moreText(filtered.length, shownFiles.length);
    if (text !== null) {
      more.update("more", () => button);
      setText(button, text);
      return;
    }
    if (filtered.length > 0) {
      more.update("", () => null);
      return;
    }
    const [head, line] =
      scan.files.size > 0
        ? ["Nothing matches these filters", "Change the filters on the left or clear the search."]
        : ["No files found yet", "Files appear here as the scan finds them."];
    more.update(`empty|${head}`, () =>
      el("div", { class: "empty-state" }, [el("h2", null, [head]), el("p", null, [line])]),
    );
  }

  return { host: more.host, draw };
}
