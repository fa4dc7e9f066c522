// The drive list: the next poll starts 3 s after the previous answer, so a slow drive tool never
// has two lists on their way and an old answer cannot bring back an unplugged card.
import { api } from "../../api";
import { selectSource, setSources, state } from "../../state";
import { reconcileSelection } from "./sources";
import { toast } from "../../toast";
import type { Source } from "./context";

const POLL_MS = 3000;

export function pollDrives(source: Source): void {
  const { scope } = source;
  // The list is drawn again only when its text has changed.
  let lastText: string | null = null;
  const poll = (): void => {
    scope.when(
      api.listSources(),
      (list) => {
        scope.timeout(poll, POLL_MS);
        const text = JSON.stringify(list);
        if (text === lastText) return;
        lastText = text;
        setSources(Array.isArray(list) ? list : []);
        selectSource(reconcileSelection(state.sources, state.selectedSource));
        if (source.view === "drives") source.redraw();
        else source.drawSidebar();
      },
      (error) => {
        scope.timeout(poll, POLL_MS);
        toast(error);
      },
    );
  };
  poll();
}
